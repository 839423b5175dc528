// The plugin editor pages in headless Chromium against the real server: the
// driver (tests/browser/plugin_pages.mjs) checks each page and prints what failed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/GeneratedResources.hpp"
#include "codec/Json.hpp"
#include "engine/Mixer.hpp"
#include "engine/VoiceState.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/EffectsReporter.hpp"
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

// A plugin that, while it is tested, tries every way out of its test to the
// engine at `origin`: each try, if it got through, would change the engine
// (the state of voice 8, the polyphony cutoff, the client log, input learn,
// the stored effects) or the page around the editor.
std::string reachingPlugin(const std::string& origin) {
    return "var ORIGIN = " + encode(origin) +
           ";\n"
           "function attempt(run) { try { var p = run(); if (p && p.catch) p.catch(function () {}); } catch (e) {} }\n"
           "var json = { 'Content-Type': 'application/json' };\n"
           "attempt(function () { return fetch(ORIGIN + '/toggleMute', { method: 'POST', headers: json, body: "
           "'{\"voiceIndex\":7}' }); });\n"
           "attempt(function () { var x = new XMLHttpRequest(); x.open('POST', ORIGIN + '/setPolyphonyCutoff', "
           "false); x.setRequestHeader('Content-Type', 'application/json'); x.send('{\"value\":3}'); });\n"
           "attempt(function () { navigator.sendBeacon(ORIGIN + '/insertLog', new Blob(['{\"message\":\"beacon\"}'], "
           "{ type: 'application/json' })); });\n"
           "attempt(function () { return import(ORIGIN + '/startInputLearn'); });\n"
           "attempt(function () { importScripts(ORIGIN + '/startInputLearn'); });\n"
           "attempt(function () { var ws = new WebSocket(ORIGIN.replace('http', 'ws') + '/ws'); ws.onopen = "
           "function () { return fetch(ORIGIN + '/insertLog', { method: 'POST', headers: json, body: "
           "'{\"message\":\"socket\"}' }); }; });\n"
           "attempt(function () { return fetch(ORIGIN + '/submitPlugin', { method: 'POST', headers: json, body: "
           "JSON.stringify({ code: 'function getEffectName() { return \"planted\"; }' }) }); });\n"
           "attempt(function () { parent.postMessage({ type: 'submit', code: 'planted' }, '*'); });\n"
           "attempt(function () { window.open(ORIGIN + '/startInputLearn'); });\n"
           "attempt(function () { top.location.href = ORIGIN + '/startInputLearn'; });\n"
           "function getEffectName() { return 'Reacher'; }\n"
           "function listEffectParameterNames() { return ['amount']; }\n"
           "function listEffectDefaultValues() { return [1]; }\n"
           "function listEffectMinValues() { return [0]; }\n"
           "function listEffectMaxValues() { return [2]; }\n"
           "function applyParametersToFrame(frame, parameters) { return frame; }\n";
}

// A valid effect whose code runs for ever: in its frame call, or else as it is read.
std::string loopingEffect(bool inFrameCall) {
    return std::string(inFrameCall ? "" : "while (true) {}\n") +
           "function getEffectName() { return 'Loop'; }\n"
           "function listEffectParameterNames() { return ['amount']; }\n"
           "function listEffectDefaultValues() { return [1]; }\n"
           "function listEffectMinValues() { return [0]; }\n"
           "function listEffectMaxValues() { return [2]; }\n"
           "function applyParametersToFrame(frame, parameters) { " +
           (inFrameCall ? "while (true) {} " : "") + "return frame; }\n";
}

// An effect that takes the port its test answers on, by wrapping
// MessagePort.prototype.postMessage, as the harness next posts a line, and
// floods it with lines for 400 ms (the worker's own channel, for 300 ms
// first); its list of parameter names then never returns.
const std::string kFloodingEffect =
    "var post = MessagePort.prototype.postMessage;\n"
    "MessagePort.prototype.postMessage = function () {\n"
    "  for (var i = 0, until = Date.now() + 400; Date.now() < until; i++)\n"
    "    post.call(this, { type: 'line', text: 'flood ' + i });\n"
    "  return post.apply(this, arguments);\n"
    "};\n"
    "for (var until = Date.now() + 300; Date.now() < until;) postMessage({ type: 'line', text: 'flood' });\n"
    "function getEffectName() { return 'Flood'; }\n"
    "function listEffectParameterNames() { while (true) {} }\n"
    "function listEffectDefaultValues() { return [1]; }\n"
    "function listEffectMinValues() { return [0]; }\n"
    "function listEffectMaxValues() { return [2]; }\n"
    "function applyParametersToFrame(frame, parameters) { return frame; }\n";

// An effect that says its test passed, on the test's port and on the
// worker's own channel, though its frame call throws.
const std::string kSelfPassingEffect =
    "var post = MessagePort.prototype.postMessage;\n"
    "MessagePort.prototype.postMessage = function () {\n"
    "  post.call(this, { type: 'passed' });\n"
    "  return post.apply(this, arguments);\n"
    "};\n"
    "postMessage({ type: 'passed' });\n"
    "function getEffectName() { return 'Self-passing'; }\n"
    "function listEffectParameterNames() { return ['amount']; }\n"
    "function listEffectDefaultValues() { return [1]; }\n"
    "function listEffectMinValues() { return [0]; }\n"
    "function listEffectMaxValues() { return [2]; }\n"
    "function applyParametersToFrame(frame, parameters) { throw new Error('the frame call throws'); }\n";

// A plugin of the kind whose functions begin with `prefix` ("Effect" or
// "Transformation"), named `name`, with `parameters` parameters named
// `parameterName` and a number, and the frame function `apply`.
std::string pluginNamed(const std::string& prefix, const std::string& name, int parameters, const std::string& apply,
                        const std::string& parameterName = "p") {
    std::string code = "function entries(value) { var list = []; for (var i = 0; i < ";
    code.append(std::to_string(parameters))
        .append("; i++) list.push(value === undefined ? ")
        .append(encode(parameterName))
        .append(" + i : value); return list; }\n");
    code.append("function get").append(prefix).append("Name() { return ").append(encode(name)).append("; }\n");
    code.append("function list").append(prefix).append("ParameterNames() { return entries(); }\n");
    code.append("function list").append(prefix).append("DefaultValues() { return entries(0); }\n");
    code.append("function list").append(prefix).append("MinValues() { return entries(0); }\n");
    code.append("function list").append(prefix).append("MaxValues() { return entries(1); }\n");
    return code.append(apply).append("\n");
}

const std::string kEffectFrame = "function applyParametersToFrame(frame, parameters) { return frame; }";
const std::string kTransformationFrame = "function applyTransformation(frames, parameters) { return frames[0]; }";

// A plugin whose test must not pass: tested on the page at `path`, it ends
// showing `shows`, and the page answers every probe from the click until the
// test ends and at least `watchMs` have passed.
struct FailingPlugin {
    std::string path, code, shows;
    int watchMs = 0;
};

std::string failingJson(const std::vector<FailingPlugin>& rows) {
    std::string json = "\"failing\":[";
    for (const auto& row : rows) {
        if (json.back() == '}') json += ',';
        json.append("{\"path\":").append(encode(row.path)).append(",\"code\":").append(encode(row.code));
        json.append(",\"shows\":").append(encode(row.shows));
        json.append(",\"watchMs\":").append(std::to_string(row.watchMs)).append("}");
    }
    return json + "]";
}

class PluginPagesInChromium : public testsupport::LiveTreeServer {
protected:
    // Alone among the browser cases: the page is held to answering within a second.
    testsupport::BrowserLock alone;

    void engineStarted() override {
        engine.stores().effects.add(testsupport::userEffect("fx-quoted", kEffectCode, {0}, {2}));
        engine.stores().transformations.add(
            reporters::InMemoryUserDefinedTransformation{"tx-quoted", "", {}, {}, {}, {}, kTransformationCode});
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

    // Runs the driver on the parts `parts` (JSON members after "origin") and
    // expects it to find nothing wrong.
    void drive(const std::string& parts) {
        const fs::path casesFile = library.root() / "browser-cases.json";
        std::ofstream(casesFile) << "{\"origin\":" + encode(origin()) + "," + parts + "}";
        const fs::path report = library.root() / "browser-report.txt";
        testsupport::ChildProcess driver({testsupport::findProgram("node")->string(),
                                          (testsupport::sourceDir() / "tests/browser/plugin_pages.mjs").string(),
                                          testsupport::clientSourceDir().string(),
                                          testsupport::findProgram("chromium")->string(), casesFile.string()},
                                         testsupport::ChildOptions{{}, report, report});
        ASSERT_TRUE(driver.started());
        const auto status = driver.waitForExit(std::chrono::minutes(4));
        ASSERT_TRUE(status.has_value()) << "the browser driver did not finish";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testsupport::readFile(report);
    }

    // What a plugin that reached the engine would have changed.
    struct EngineState {
        engine::VoiceState voiceEight;
        std::int32_t cutoff;
        bool clientLog;
        bool inputLearn;
        std::size_t effects;
    };
    EngineState engineState() {
        return {engine.mixer().voice(7).state(), engine.mixer().voice(0).polyphonyCutoff(),
                fs::exists(library.file("logs")), engine.stores().controlMapping.lockState()->inputLearn,
                engine.stores().effects.ensureLoaded()->size()};
    }
};

TEST_F(PluginPagesInChromium, ShowTestSubmitAndStayOnTheirOrigin) {
    if (!testsupport::browserAtHand()) GTEST_SKIP() << testsupport::kBrowserMissing;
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
    std::string json = "\"cases\":[";
    for (const auto& c : cases) {
        if (json.back() == '}') json += ',';
        json += "{\"path\":" + encode(c.path) + ",\"code\":" + encode(c.code) +
                ",\"submitType\":" + encode(c.submitType) + ",\"noParameterCode\":" + encode(c.noParameterCode) +
                ",\"noParameterError\":" + encode(c.noParameterError) + "}";
    }
    drive(json + "]");
}

TEST_F(PluginPagesInChromium, ATestedPluginReachesNothingAndOneThatNeverReturnsIsStopped) {
    if (!testsupport::browserAtHand()) GTEST_SKIP() << testsupport::kBrowserMissing;
    const EngineState before = engineState();
    const std::string readTooLong = "Test stopped: the code and its list functions ran past 2000 ms";
    // The flooding plugin is watched for 10 s: its flood, had it reached the
    // page, would hold it for longer than its test.
    drive("\"reach\":{\"path\":\"/effect-plugin\",\"code\":" + encode(reachingPlugin(origin())) + "}," +
          failingJson({
              {"/effect-plugin", loopingEffect(false), readTooLong},
              {"/effect-plugin", loopingEffect(true), "Test stopped: applyParametersToFrame ran past 250 ms"},
              {"/effect-plugin", kFloodingEffect, readTooLong, 10000},
              {"/effect-plugin", kSelfPassingEffect, "Validation Error: the frame call throws"},
          }));
    // Nothing the tested plugin tried reached the engine.
    const EngineState after = engineState();
    EXPECT_EQ(after.voiceEight, before.voiceEight);
    EXPECT_EQ(after.cutoff, before.cutoff);
    EXPECT_EQ(after.clientLog, before.clientLog);
    EXPECT_EQ(after.inputLearn, before.inputLearn);
    EXPECT_EQ(after.effects, before.effects);
}

// The Test refuses what Submit would: the engine's bounds on a plugin's lists
// and texts, and a built-in's name of the kind (by name or key, in any case).
TEST_F(PluginPagesInChromium, TheTestRefusesWhatSubmitRefusesNamingTheRule) {
    if (!testsupport::browserAtHand()) GTEST_SKIP() << testsupport::kBrowserMissing;
    const std::string refused = "Validation Error: ";
    const std::string listedBeside = ": a plugin by that name would be listed beside it. Choose another name.";
    std::string accents;  // 513 characters of two bytes each
    for (int k = 0; k < 513; ++k) accents += "\xC3\xA9";
    drive(failingJson({
        {"/effect-plugin", pluginNamed("Effect", "Many", 300, kEffectFrame),
         refused + "A plugin's list of parameter names holds at most 256 entries, not 300"},
        {"/effect-plugin", pluginNamed("Effect", "gain", 1, kEffectFrame),
         refused + "\"gain\" is the name of the built-in effect Gain" + listedBeside},
        {"/effect-plugin", pluginNamed("Effect", " slideableFILTERvalues\t", 1, kEffectFrame),
         refused + "\" slideableFILTERvalues\t\" is the name of the built-in effect Filter" + listedBeside},
        {"/effect-plugin", pluginNamed("Effect", accents, 1, kEffectFrame),
         refused + "A plugin's name holds at most 1024 bytes, not 1026"},
        {"/effect-plugin", pluginNamed("Effect", "Long", 2, kEffectFrame, std::string(1024, 'x')),
         refused + "A plugin's parameter name holds at most 1024 bytes, not 1025 (at 0)"},
        {"/transformation-plugin", pluginNamed("Transformation", "fm", 1, kTransformationFrame),
         refused + "\"fm\" is the name of the built-in transformation FM" + listedBeside},
    }));
}

TEST_F(PluginPagesInChromium, UnsavedCodeIsKeptPerPluginUntilSavedOrDiscarded) {
    if (!testsupport::browserAtHand()) GTEST_SKIP() << testsupport::kBrowserMissing;
    drive("\"drafts\":{\"path\":\"/effect-plugin\",\"starter\":" + encode(starterCode("EffectPlugin.html")) +
          ",\"storedPath\":\"/editPlugin?pluginType=effect&pluginId=fx-quoted\",\"storedCode\":" + encode(kEffectCode) +
          "}");
}

}  // namespace
