// The plugin editor pages in headless Chromium against the real server: the
// driver (tests/browser/plugin_pages.mjs) checks each page and prints what failed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/GeneratedResources.hpp"
#include "codec/Json.hpp"
#include "support/BrowserDriver.hpp"
#include "support/BuildPaths.hpp"
#include "support/ChildProcess.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/UserEffect.hpp"

namespace {

namespace fs = std::filesystem;
using codec::json::encode;

const std::string kEffectCode =
    "// Gain with \"quotes\", a \\backslash\\ and\ta tab: </script> <!--<script>\n"
    "function getEffectName() { return \"Quote \\\"</script>\\\" \\\\ Gain\"; }\n"
    "function listEffectParameterNames() { return ['amount']; }\n"
    "function listEffectDefaultValues() { return [1]; }\n"
    "function listEffectMinValues() { return [0]; }\n"
    "function listEffectMaxValues() { return [2]; }\n"
    "function applyParametersToFrame(frame, parameters) {\n"
    "\tvar tag = '<!--<script>';\n"
    "\treturn frame.map(function (s) { return s * parameters[0]; });\n"
    "}\n";

const std::string kTransformationCode =
    "// Blend with \"quotes\", a \\backslash\\ and\ta tab: </script> <!--<script>\n"
    "function getTransformationName() { return '</script>\\'s blend'; }\n"
    "function listTransformationParameterNames() { return [\"mix\"]; }\n"
    "function listTransformationDefaultValues() { return [0.5]; }\n"
    "function listTransformationMinValues() { return [0]; }\n"
    "function listTransformationMaxValues() { return [1]; }\n"
    "function applyTransformation(frames, parameters) {\n"
    "\treturn frames[0].map(function (s, i) { return lerp(s, frames[1][i], parameters[0]); });\n"
    "}\n";

std::string noParameterCode(const std::string& prefix, const std::string& apply) {
    return "function get" + prefix + "Name() { return 'none'; }\n" + "function list" + prefix +
           "ParameterNames() { return []; }\n" + "function list" + prefix + "DefaultValues() { return []; }\n" +
           "function list" + prefix + "MinValues() { return []; }\n" + "function list" + prefix +
           "MaxValues() { return []; }\n" + apply + "\n";
}

const std::string kParameterRule =
    " must expose at least one parameter \u2014 every audio transformation has a degree, amount, or intensity "
    "that belongs in the Slideable system";

std::string starterCode(std::string_view file) {
    const api::Bytes* bytes = api::GeneratedResources::file(file);
    const std::string page(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    constexpr std::string_view marker = "var initialCode = ";
    const auto at = page.find(marker) + marker.size();
    return codec::json::decode<std::string>(std::string_view(page).substr(at, page.find(";\n", at) - at));
}

class PluginPagesInChromium : public testsupport::LiveTreeServer {};

TEST_F(PluginPagesInChromium, ShowTestSubmitAndStayOnTheirOrigin) {
    if (!testsupport::browserAtHand()) GTEST_SKIP() << testsupport::kBrowserMissing;
    const fs::path clientDir = testsupport::clientSourceDir();
    const auto chromium = testsupport::findProgram("chromium");
    const auto node = testsupport::findProgram("node");

    engine.stores().effects.add(testsupport::userEffect("fx-quoted", kEffectCode, {0}, {2}));
    engine.stores().transformations.add(
        reporters::InMemoryUserDefinedTransformation{"tx-quoted", "", {}, {}, {}, {}, kTransformationCode});

    const std::string effectNone = noParameterCode("Effect", "function applyParametersToFrame(f, p) { return f; }");
    const std::string transformationNone =
        noParameterCode("Transformation", "function applyTransformation(f, p) { return f[0]; }");
    struct Case {
        std::string path, code, submitType, noParameterCode, noParameterError;
    };
    const Case cases[] = {
        {"/editPlugin?pluginType=effect&pluginId=fx-quoted", kEffectCode, "submit", effectNone,
         "Effects" + kParameterRule},
        {"/editPlugin?pluginType=transformation&pluginId=tx-quoted", kTransformationCode, "submit_transformation",
         transformationNone, "Transformations" + kParameterRule},
        {"/effect-plugin", starterCode("EffectPlugin.html"), "submit", effectNone, "Effects" + kParameterRule},
        {"/transformation-plugin", starterCode("TransformationPlugin.html"), "submit_transformation",
         transformationNone, "Transformations" + kParameterRule},
    };
    std::string json = "{\"origin\":" + encode("http://127.0.0.1:" + std::to_string(server.port())) + ",\"cases\":[";
    for (const auto& c : cases) {
        if (json.back() == '}') json += ',';
        json += "{\"path\":" + encode(c.path) + ",\"code\":" + encode(c.code) +
                ",\"submitType\":" + encode(c.submitType) + ",\"noParameterCode\":" + encode(c.noParameterCode) +
                ",\"noParameterError\":" + encode(c.noParameterError) + "}";
    }
    json += "]}";
    const fs::path casesFile = library.root() / "browser-cases.json";
    std::ofstream(casesFile) << json;
    const fs::path report = library.root() / "browser-report.txt";

    testsupport::ChildProcess driver(
        {node->string(), (testsupport::sourceDir() / "tests/browser/plugin_pages.mjs").string(), clientDir.string(),
         chromium->string(), casesFile.string()},
        testsupport::ChildOptions{{}, report, report});
    ASSERT_TRUE(driver.started());
    const auto status = driver.waitForExit(std::chrono::minutes(4));
    ASSERT_TRUE(status.has_value()) << "the browser driver did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testsupport::readFile(report);
}

}  // namespace
