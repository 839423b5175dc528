/*
 * Checks the plugin editor pages and the static client files, first through the functions that
 * build them and then through requests to a running server. The function tests fix how plugin code
 * is quoted into a script, that the bundled editor pages match what the page builder produces, and
 * that the editor script's tables agree with the engine's. The server tests build on them: one
 * fixture stores plugins before the requests and compares the replies with the page builder's
 * output, the other places files in the cache directory and also compares what the server prints
 * for each request.
 */
#include "api/Pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/GeneratedResources.hpp"
#include "api/TextBounds.hpp"
#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/UserEffect.hpp"

namespace {

using testsupport::httpRequest;

// The fallback text keeps a missing resource from crashing the test. It is neither a page nor
// valid JSON, so the checks that use it fail instead.
std::string bundled(std::string_view key) {
    const api::Bytes* bytes = api::GeneratedResources::file(key);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string("<missing>");
}

// A plugin text that tries every way out of a script string literal.
const std::string kTrickyCode =
    "// \"quoted\" and 'single' \\ back\\slash\n\tfunction getEffectName() { return \"</script><b>x</b>\"; }\r\n"
    "var s = '<!--<script>'; var t = \"</SCRIPT>\"; // caf\xC3\xA9 \xE2\x9C\x93\n";

TEST(SafeJsString, IsAScriptSafeLiteralOfTheSameText) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\tline\nend\r", R"("tab\tline\nend\r")"},
        {"</script>", R"("<\/script>")"},
        {"<!--<script>", R"("<\u0021--<script>")"},
        {"<</<!-<!--", R"("<<\/<!-<\u0021--")"},
        {"a < b / c", R"("a < b / c")"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
    };
    for (const auto& [text, literal] : cases) {
        const std::string out = api::safeJsString(text);
        EXPECT_EQ(out, literal) << text;
        EXPECT_EQ(codec::json::decode<std::string>(out), text) << text;
    }
    const std::string tricky = api::safeJsString(kTrickyCode);
    // Looking for the two characters alone covers closing tags in either letter case, such as the
    // </SCRIPT> in the sample.
    EXPECT_EQ(tricky.find("</"), std::string::npos);
    EXPECT_EQ(tricky.find("<!--"), std::string::npos);
    EXPECT_EQ(codec::json::decode<std::string>(tricky), kTrickyCode);
}

TEST(PluginEditorPage, BundledPagesAreTheEditorAroundTheirStarterCode) {
    for (const char* kind : {"effect", "transformation"}) {
        const std::string file = std::string(kind) == "effect" ? "EffectPlugin.html" : "TransformationPlugin.html";
        const std::string page = bundled(file);
        constexpr std::string_view marker = "var initialCode = ";
        const auto at = page.find(marker);
        ASSERT_NE(at, std::string::npos) << kind;
        // A second marker would make it unclear which literal holds the code, so exactly one is
        // allowed.
        EXPECT_EQ(page.find(marker, at + 1), std::string::npos) << kind;
        // The first semicolon followed by a real newline ends the statement. Line breaks inside
        // the code are written as escapes in the literal, so they cannot end it early.
        const auto end = page.find(";\n", at);
        const std::string starter = codec::json::decode<std::string>(
            std::string_view(page).substr(at + marker.size(), end - at - marker.size()));
        // Guards against a starter that decodes to empty or trivial text, for which the round trip
        // below would prove little.
        EXPECT_NE(starter.find("function "), std::string::npos) << kind;
        // One source: the editor page of the starter code is the bundled page itself.
        EXPECT_EQ(api::pluginEditorPage(kind, starter), page) << kind;
    }
}

// The editor's Test refuses what Submit would: its copy of the names of the
// built-ins and of the engine's bounds on a plugin is the engine's.
TEST(PluginEditorPage, TestsWithTheEnginesBuiltInsAndBounds) {
    const std::string script = bundled("plugin-editor.js");
    // Cuts the value of a variable out of the script as text. The newline in the marker ties the
    // match to a declaration at the start of a line, and the value runs up to the next semicolon
    // and newline. The value must therefore be plain JSON, as both callers decode it. An absent
    // name gives <missing>, which does not decode.
    const auto literal = [&script](std::string_view name) {
        std::string marker = "\nvar ";
        marker.append(name).append(" = ");
        const auto at = script.find(marker);
        if (at == std::string::npos) return std::string("<missing>");
        const auto start = at + marker.size();
        return script.substr(start, script.find(";\n", start) - start);
    };
    namespace sic = engine::StandardInstrumentConstruction;
    using Entries = std::vector<std::vector<std::string>>;
    // Pairs of display name and key in the catalogue's own order. The vectors are compared element
    // by element, so a reordered, missing or extra entry in the script fails as a changed one
    // does. A change to the built-ins has to be made in plugin-editor.js too.
    Entries effects;
    for (const auto& effect : sic::InHouseUnboundParameter::entries())
        effects.push_back({effect.displayName, effect.slideableKey});
    Entries transformations;
    for (const auto& transformation : sic::InHouseTransformation::entries())
        transformations.push_back({transformation.displayName, transformation.key});
    const auto builtIns =
        codec::json::decode<codec::json::OrderedMap<std::string, Entries>>(literal("BUILT_IN_PLUGINS"));
    // The size check catches an extra kind in the script, which the two lookups below would not
    // notice. The bounds get the same check.
    EXPECT_EQ(builtIns.size(), 2u);
    EXPECT_EQ(builtIns.at("effect"), effects);
    EXPECT_EQ(builtIns.at("transformation"), transformations);
    const auto bounds =
        codec::json::decode<codec::json::OrderedMap<std::string, std::int64_t>>(literal("PLUGIN_BOUNDS"));
    EXPECT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds.at("listEntries"), static_cast<std::int64_t>(api::PROBED_LIST_ENTRIES));
    EXPECT_EQ(bounds.at("textBytes"), static_cast<std::int64_t>(api::STORED_NAME_BYTES));
}

// The suffix needs its dot: the bare name js falls back to application/octet-stream, as do the
// empty path and a.JS. So does index.html, which is why pages meant for display set text/html on
// their own routes.
TEST(StaticContentType, FollowsTheSuffixCaseSensitively) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.js", "application/javascript"},
        {"x/y.css", "text/css"},
        {"i.png", "image/png"},
        {"i.svg", "image/svg+xml"},
        {"m.wasm", "application/wasm"},
        {"f.ttf", "font/ttf"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        {"d.xml", "text/xml"},
        {"index.html", "application/octet-stream"},
        {"a.JS", "application/octet-stream"},
        {"js", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(api::staticContentType(path), type) << path;
}

// Stores one plugin of each kind, both with code that contains a closing script tag, so the pages
// are tested with text that must be escaped.
class PluginPages : public testsupport::LiveTreeServer {
protected:
    void SetUp() override {
        // The base class sets up first, since the stores filled below belong to its engine. Both
        // plugins are in place before a test sends its first request.
        LiveTreeServer::SetUp();
        engine.stores().effects.add(testsupport::userEffect("fx-1", kTrickyCode, {0}, {1}));
        engine.stores().transformations.add(
            reporters::InMemoryUserDefinedTransformation{"tx-1", "T", {}, {}, {}, {}, "function t() {}\n</script>"});
    }
};

TEST_F(PluginPages, AnswerEachRequestAsGiven) {
    struct Case {
        const char* target;
        int status;
        std::string contentType;
        std::string body;
    };
    const std::string text = "text/plain; charset=UTF-8";
    // An absent parameter is a 400, but pluginId= with no value counts as given and ends as a 404
    // for the empty id. The kind is matched by case, so Effect is unknown. Each id is looked up
    // only among plugins of the requested kind: tx-1 exists, yet is not found as an effect. With
    // nothing stashed, /test-plugin still answers 200, with a plain text.
    const Case cases[] = {
        {"/editPlugin", 400, text, "Missing pluginType or pluginId"},
        {"/editPlugin?pluginId=fx-1", 400, text, "Missing pluginType or pluginId"},
        {"/editPlugin?pluginType=effect", 400, text, "Missing pluginType or pluginId"},
        {"/editPlugin?pluginType=Effect&pluginId=fx-1", 400, text, "Unknown pluginType 'Effect'"},
        {"/editPlugin?pluginType=effect&pluginId=", 404, text, "Effect '' not found"},
        {"/editPlugin?pluginType=effect&pluginId=SlideableSkew", 404, text, "Effect 'SlideableSkew' not found"},
        {"/editPlugin?pluginType=effect&pluginId=tx-1", 404, text, "Effect 'tx-1' not found"},
        {"/editPlugin?pluginType=transformation&pluginId=fx-1", 404, text, "Transformation 'fx-1' not found"},
        {"/editPlugin?pluginType=effect&pluginId=fx-1", 200, "text/html", api::pluginEditorPage("effect", kTrickyCode)},
        {"/editPlugin?pluginType=transformation&pluginId=tx-1", 200, "text/html",
         api::pluginEditorPage("transformation", "function t() {}\n</script>")},
        {"/test-plugin", 200, text, "No plugin stashed yet."},
        {"/effect-plugin", 200, "text/html", bundled("EffectPlugin.html")},
        {"/transformation-plugin", 200, "text/html", bundled("TransformationPlugin.html")},
    };
    for (const auto& c : cases) {
        const auto reply = httpRequest(server.port(), "GET", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), c.contentType) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    // The stored code sits in the page as one literal that cannot close the script.
    const auto page = httpRequest(server.port(), "GET", "/editPlugin?pluginType=effect&pluginId=fx-1").body;
    EXPECT_NE(page.find("var initialCode = " + api::safeJsString(kTrickyCode) + ";\n"), std::string::npos);
    // The <b> is part of the search because the page has closing script tags of its own. This
    // exact sequence can come only from stored code written without escaping.
    EXPECT_EQ(page.find("</script><b>"), std::string::npos);
    EXPECT_EQ(page.find("<!--<script>"), std::string::npos);
}

// Works on the client cache directory and pairs each reply with the lines printed while it was
// made, which tell whether the cache or the bundle answered.
class StaticFiles : public testsupport::LiveTreeServer {
protected:
    std::filesystem::path cacheDir() const { return library.root() / std::string(api::CLIENT_CACHE_DIR); }
    void writeCached(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories((cacheDir() / name).parent_path());
        // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
        // statement, so the content is on disk before the next request.
        std::ofstream(cacheDir() / name, std::ios::binary) << content;
    }
    // Standard output is captured for the whole process, so this relies on the server running
    // inside the test. The capture ends once the reply has arrived, so the server must print its
    // lines before it finishes answering. Google Test allows one capture at a time, so every start
    // needs its matching read.
    std::pair<testsupport::HttpReply, std::string> get(const std::string& target) {
        testing::internal::CaptureStdout();
        auto reply = httpRequest(server.port(), "GET", target);
        return {std::move(reply), testing::internal::GetCapturedStdout()};
    }
};

// The name plugin_api.js exists both in the cache and in the bundle, so its row shows that the
// cache wins. A served file prints two lines, its source with the byte count and then its content
// type; a refused one prints a single 404 line. The text cached script has 13 characters, hence
// the 13 bytes expected in the log.
TEST_F(StaticFiles, ServeTheCacheThenTheBundleThenNotFound) {
    writeCached("plugin_api.js", "cached script");
    writeCached("a.JS", "upper");
    writeCached("deep/dir/x.css", "p{}");
    std::filesystem::create_directories(library.root());
    // The file lies in the storage root but outside the cache directory, so it must not be
    // reachable through the file route.
    std::ofstream(library.root() / "secret.txt") << "outside";

    struct Case {
        const char* target;
        int status;
        std::string contentType;
        std::string body;
        std::string lines;
    };
    const std::string editorCss = bundled("monaco/vs/editor/editor.main.css");
    const Case cases[] = {
        {"/plugin_api.js", 200, "application/javascript", "cached script",
         "[VANTRO] static [cache] plugin_api.js (13 bytes)\n"
         "[VANTRO] static contentType=application/javascript for plugin_api.js\n"},
        {"/a.JS", 200, "application/octet-stream", "upper",
         "[VANTRO] static [cache] a.JS (5 bytes)\n[VANTRO] static contentType=application/octet-stream for a.JS\n"},
        {"/deep/dir/x.css", 200, "text/css", "p{}",
         "[VANTRO] static [cache] deep/dir/x.css (3 bytes)\n[VANTRO] static contentType=text/css for deep/dir/x.css\n"},
        {"/index.html", 200, "application/octet-stream", bundled("index.html"),
         "[VANTRO] static [generated] index.html (" + std::to_string(bundled("index.html").size()) +
             " bytes)\n[VANTRO] static contentType=application/octet-stream for index.html\n"},
        {"/monaco/vs/editor/editor.main.css", 200, "text/css", editorCss,
         "[VANTRO] static [generated] monaco/vs/editor/editor.main.css (" + std::to_string(editorCss.size()) +
             " bytes)\n[VANTRO] static contentType=text/css for monaco/vs/editor/editor.main.css\n"},
        {"/nope.js", 404, "text/plain; charset=UTF-8", "Not found: nope.js", "[VANTRO] static [404] nope.js\n"},
        {"/%2E%2E/secret.txt", 404, "text/plain; charset=UTF-8", "Not found: ../secret.txt",
         "[VANTRO] static [404] ../secret.txt\n"},
        {"/deep/..%2F..%2F..%2Fsecret.txt", 404, "text/plain; charset=UTF-8", "Not found: deep/../../../secret.txt",
         "[VANTRO] static [404] deep/../../../secret.txt\n"},
    };
    for (const auto& c : cases) {
        const auto [reply, lines] = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), c.contentType) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
        EXPECT_EQ(lines, c.lines) << c.target;
    }

    // Removing the cached copy brings the bundled one back at the next request.
    std::filesystem::remove(cacheDir() / "plugin_api.js");
    // No restart or reload comes between the removal and this request, so the server may not
    // remember that the name was cached.
    const auto [reply, lines] = get("/plugin_api.js");
    EXPECT_EQ(reply.body, bundled("plugin_api.js"));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The byte count is left out of it.
    EXPECT_EQ(lines.rfind("[VANTRO] static [generated] plugin_api.js (", 0), 0u) << lines;
}

// The file route would take these paths as file names, so the order of the routes matters. A
// missing static line in the output shows that another route answered. The content type tells too:
// / gives text/html, while /index.html through the file route gives application/octet-stream.
TEST_F(StaticFiles, EveryOtherRouteOutranksTheFileRoute) {
    const auto [index, indexLines] = get("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type"), "text/html");
    EXPECT_EQ(indexLines.find("[VANTRO] static"), std::string::npos);

    const auto [tree, treeLines] = get("/serverTree");
    EXPECT_EQ(tree.status, 200);
    // Only the opening brace is checked, enough to tell a JSON object from a Not found text.
    EXPECT_EQ(tree.body.rfind("{", 0), 0u);
    EXPECT_EQ(treeLines.find("[VANTRO] static"), std::string::npos);

    const auto [page, pageLines] = get("/test-plugin");
    EXPECT_EQ(page.body, "No plugin stashed yet.");
    EXPECT_EQ(pageLines.find("[VANTRO] static"), std::string::npos);
}

}  // namespace
