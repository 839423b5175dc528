// Plugin submission through the real server on a loopback port, on a storage
// root of its own, with the process's JavaScript engine and a "/ws" client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "api/SharedModels/PluginMessages.hpp"
#include "api/SharedModels/PreviewMessages.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "platform/PlatformSpecifics.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "support/LiveVoicesServer.hpp"

namespace {

using reporters::EffectsReporter;
using reporters::TransformationsReporter;

// Lower-case hex in groups of 8-4-4-4-12. It is used with regex_match, which must cover the whole
// string, so a display name such as "My Gain" used as a key would fail.
const std::regex UUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
// Compared as text with the whole reply body, so the field order and the explicit null are part of
// what the tests hold fixed.
const std::string SUCCESS = R"({"isSuccessful":true,"error":null})";

// An effect "My Gain" with one parameter "amount" (1, 0, 2); the extra text
// makes a distinct code of the same plugin.
std::string gainPlugin(const std::string& extra = "") {
    // The counter lives in the script's own globals. The typeof guard starts it at 0, so the first
    // evaluation leaves 1 and an evaluation repeated in the same scope would leave 2.
    return "var gainEvaluations = (typeof gainEvaluations === 'number' ? gainEvaluations : 0) + 1;" + extra +
           "function applyParametersToFrame(f, p) { return Array.from(f, x => x * p[0]); }\n"
           "function getEffectName() { return \"My Gain\"; }\n"
           "function listEffectParameterNames() { return ['amount']; }\n"
           "function listEffectDefaultValues() { return [1]; }\n"
           "function listEffectMinValues() { return [0]; }\n"
           "function listEffectMaxValues() { return [2]; }";
}

// Goes through the codec because plugin code holds quotes and newlines, which must be escaped to
// form valid JSON.
std::string body(const std::string& code) { return codec::json::encode(api::SubmitPluginRequest{code}); }

// Binary mode keeps the bytes as they were written. A file that can't be opened gives an empty
// string, not an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The part of a pushed tree these tests look at. The names in fields() must match the JSON keys of
// the frame, since the codec fills the members through them.
struct CatalogueProbe {
    api::tree::EffectsCatalogue effectsCatalogue;
    api::tree::TransformationsCatalogue transformationsCatalogue;
    static constexpr auto fields() {
        using codec::json::field;
        return std::tuple{field("effectsCatalogue", &CatalogueProbe::effectsCatalogue),
                          field("transformationsCatalogue", &CatalogueProbe::transformationsCatalogue)};
    }
};

// Ties the three views of a submission together: the HTTP reply with the printed text, the newest
// tree pushed to the client, and the state of the JavaScript engine.
class Plugins : public testsupport::LiveVoicesServer {
protected:
    // The answer's body and what the process printed meanwhile.
    std::pair<testsupport::HttpReply, std::string> submit(const std::string& path, const std::string& code) {
        ::testing::internal::CaptureStdout();
        // The capture spans the whole request, so output printed before the reply belongs to it.
        // It works because the server runs in the test's own process; gtest allows one stdout
        // capture at a time, so submit must not be called inside another.
        testsupport::HttpReply reply = post(path, body(code));
        return {reply, ::testing::internal::GetCapturedStdout()};
    }
    // Decodes the newest frame afresh on each call, so two calls may see different trees. At least
    // one frame must have arrived, because back() needs one.
    CatalogueProbe lastTree() { return codec::json::decode<CatalogueProbe>(frames().back()); }
    // Waits for the push that holds the effect named so; its key.
    std::string pushedEffectKey(const std::string& name) {
        // Filled by the polling lambda, which reads the newest tree again on each try. The "user"
        // icon keeps a built-in of the same display name from matching. On a timeout the
        // expectation fails but the test goes on with an empty key.
        std::string key;
        EXPECT_TRUE(testsupport::waitUntil([&] {
            for (const auto& [k, row] : lastTree().effectsCatalogue)
                if (row.displayName == name && row.iconKey == "user") key = k;
            return !key.empty();
        }));
        return key;
    }
    // Reads a global of the process-wide engine as text, which is how a test can see what a
    // submission did inside it.
    static std::string evalRaw(const std::string& script) {
        return platform::PlatformSpecifics::instance().jsEngine.get().evalRaw(script);
    }
};

TEST_F(Plugins, AnEffectIsStoredUnderOneKeyAndResubmittedCodeIsNotEvaluatedAgain) {
    // The engine is the process's and keeps what it evaluated: a code no
    // earlier run submitted, counted in a scope of its own.
    static int runs = 0;
    const std::string code = gainPlugin("/* run " + std::to_string(++runs) + " */");
    const auto [reply, printed] = submit("/submitPlugin", code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, SUCCESS);
    // The first line echoes the code, the second reports what was probed, with whole floats
    // printed as "1.0". The key quoted there is the display name; the key in the catalogue is the
    // UUID checked next.
    EXPECT_EQ(printed, "code: " + code +
                           "\nPlugin stashed on server with key 'My Gain' (components=[amount], defaults=[1.0], "
                           "mins=[0.0], maxs=[2.0]).\n");
    const std::string key = pushedEffectKey("My Gain");
    EXPECT_TRUE(std::regex_match(key, UUID)) << key;
    // Copies the row. lastTree() returns a temporary, so a reference into it would dangle after
    // this statement.
    const auto row = *lastTree().effectsCatalogue.find(key);
    EXPECT_EQ(row.componentNames, std::vector<std::string>{"amount"});
    EXPECT_EQ(row.defaultValues, std::vector<float>{1.0f});

    // Saved after the debounce, as stored.
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(library.file("user_effects")); }));
    // Decodes the file into the reporter's own map type. Looking the row up by the pushed key then
    // shows that the client and the disk agree on the key.
    const auto saved = codec::json::decode<EffectsReporter::EffectMap>(readFile(library.file("user_effects")));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(*saved.find(key),
              (reporters::InMemoryUserDefinedEffect{key, "My Gain", {"amount"}, {1.0f}, {0.0f}, {2.0f}, code}));

    // The same code: the same key, no second evaluation.
    EXPECT_EQ(submit("/submitPlugin", code).first.body, SUCCESS);
    // Two submissions have been answered by now. A second evaluation would have raised the counter
    // to 2.
    EXPECT_EQ(evalRaw("gainEvaluations"), "1");
    // A changed code of the same name: the same key, the new code.
    const std::string changed = gainPlugin("var changed = true;");
    EXPECT_EQ(submit("/submitPlugin", changed).first.body, SUCCESS);
    // Read without waiting, so the store must be updated before the reply is sent. The push to the
    // client and the file on disk come later and are polled for.
    const auto effects = engine.stores().effects.ensureLoaded();
    ASSERT_EQ(effects->size(), 1u);
    EXPECT_EQ(effects->find(key)->rawCode, changed);
}

TEST_F(Plugins, ParameterListsAreStoredAsProbed) {
    // A stored effect without a display name is found by its key.
    engine.stores().effects.add({"keyed", "", {}, {}, {}, {}, "old"});
    // Its name equals the key of the row added above, whose display name is empty. The submission
    // must therefore overwrite that row, replacing "old" and filling in the display name, instead
    // of adding another.
    const std::string keyed = "function getEffectName() { return 'keyed'; }";
    const std::string listless = "function getEffectName() { return 'Listless'; }";
    // The entry that is not a number is dropped and the rest close up: [1, 'w', 2] is stored as
    // {1.0, 2.0}.
    const std::string worded =
        "function getEffectName() { return 'Worded'; }"
        "function listEffectDefaultValues() { return [1, 'w', 2]; }";
    // Defines no parameter functions. For a transformation the four parameter fields then stay
    // nullopt, whereas an effect without them gets empty lists.
    const std::string transformation =
        "function getTransformationName() { return 'Plain'; }"
        "function applyTransformation(frames) { return frames[0]; }";
    for (const std::string* code : {&keyed, &listless, &worded})
        EXPECT_EQ(submit("/submitPlugin", *code).first.body, SUCCESS);
    EXPECT_EQ(submit("/submitTransformationPlugin", transformation).first.body, SUCCESS);

    const auto effects = engine.stores().effects.ensureLoaded();
    // One row was there already and is reused, and two are new: 3, not 4.
    ASSERT_EQ(effects->size(), 3u);
    EXPECT_EQ(*effects->find("keyed"), (reporters::InMemoryUserDefinedEffect{"keyed", "keyed", {}, {}, {}, {}, keyed}));
    // Finds a row by display name because its key is generated and can't be known beforehand. The
    // name must be stored, as the result is dereferenced without a check for the end. It returns a
    // copy of the pair.
    const auto named = [&](const std::string& name) {
        return *std::find_if(effects->begin(), effects->end(),
                             [&](const auto& e) { return e.second.displayName == name; });
    };
    // A row repeats its own key as a field, so the key found here goes into the expected value.
    const auto [listlessKey, listlessEffect] = named("Listless");
    EXPECT_EQ(listlessEffect,
              (reporters::InMemoryUserDefinedEffect{listlessKey, "Listless", {}, {}, {}, {}, listless}));
    EXPECT_EQ(named("Worded").second.defaultValues, (std::vector<float>{1.0f, 2.0f}));

    const auto transformations = engine.stores().transformations.ensureLoaded();
    ASSERT_EQ(transformations->size(), 1u);
    // The size assertion above makes begin() valid and the entry unambiguous.
    const auto& [plainKey, plain] = *transformations->begin();
    EXPECT_TRUE(std::regex_match(plainKey, UUID));
    EXPECT_EQ(plain, (reporters::InMemoryUserDefinedTransformation{plainKey, "Plain", std::nullopt, std::nullopt,
                                                                   std::nullopt, std::nullopt, transformation}));
    // The push arrives apart from the reply, so the newest tree is polled until it holds the key.
    EXPECT_TRUE(testsupport::waitUntil([&] { return lastTree().transformationsCatalogue.find(plainKey) != nullptr; }));
}

TEST_F(Plugins, AFailingPluginIsAnsweredAsSuchAndNothingIsStoredOrPushed) {
    // A body without usable code is refused with 400. A plugin that fails is a different matter:
    // below, it is answered with 200 and an error name in the body.
    EXPECT_EQ(post("/submitPlugin", "{}").status, 400);
    EXPECT_EQ(post("/submitPlugin", R"({"code":null})").status, 400);
    EXPECT_EQ(post("/submitTransformationPlugin", "{}").status, 400);

    const std::string compilation = R"({"isSuccessful":false,"error":"COMPILATION_ERROR"})";
    const std::string runtime = R"({"isSuccessful":false,"error":"RUNTIME_ERROR"})";
    // The last field separates failures while the code is evaluated, which the engine prints, from
    // a failure when a function of evaluated code is called, which it does not.
    struct Case {
        std::string path, code, answer;
        bool evaluationError;  // printed by the engine
    };
    // In order: a missing closing brace, a throw at top level after a valid definition, a loop
    // that ends only if the engine stops it, a name function that throws when it is probed, and a
    // stray parenthesis sent by the other route.
    const std::vector<Case> cases = {
        {"/submitPlugin", "function getEffectName() { return 'Broken'; ", compilation, true},
        {"/submitPlugin", "function getEffectName() { return 'Thrown'; } throw new Error('top');", runtime, true},
        {"/submitPlugin", "while (true) {}", runtime, true},
        {"/submitPlugin", "function getEffectName() { throw new Error('no name'); }", runtime, false},
        {"/submitTransformationPlugin", "function getTransformationName() { return 'T'; } )", compilation, true},
    };
    // Taken before the failures, so that a push caused by one of them would show in the count at
    // the end.
    const std::size_t framesBefore = frames().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Code already evaluated is skipped when it is sent again. The second attempt shows that
        // failed code is not remembered as evaluated: the same answer comes back, and the same
        // error line where there was one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto [reply, printed] = submit(c.path, c.code);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, c.answer);
            EXPECT_EQ(printed.find("Plugin stashed"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("[JsEngine] evalPlugin ERROR: ") != std::string::npos, c.evaluationError) << printed;
            if (c.path == "/submitPlugin") {
                EXPECT_TRUE(printed.starts_with("code: " + c.code + "\n")) << printed;
            }
        }
    }
    EXPECT_TRUE(engine.stores().effects.ensureLoaded()->empty());
    EXPECT_TRUE(engine.stores().transformations.ensureLoaded()->empty());

    // A good plugin then works, and its push is the only one.
    EXPECT_EQ(submit("/submitPlugin", gainPlugin("var afterFailures = 1;")).first.body, SUCCESS);
    // Waits for the push of the good plugin before counting. Frames pushed by the failures would
    // have arrived ahead of it and made the total larger.
    pushedEffectKey("My Gain");
    EXPECT_EQ(frames().size(), framesBefore + 1);
}

// A plugin named as a built-in of its kind (by name or key, in any case) is
// kept under a key of its own, listed after the built-ins, which stay as
// they are; a later submission of the same name keeps that key.
TEST_F(Plugins, APluginNamedAsABuiltInOfItsKindIsKeptUnderAKeyOfItsOwnAfterTheBuiltIns) {
    struct Case {
        std::string path, name;
        // The route decides the kind, and with it the catalogue, the store and the script
        // functions used for the case.
        bool effect() const { return path == "/submitPlugin"; }
    };
    const std::vector<Case> cases = {
        {"/submitPlugin", "Gain"},
        {"/submitPlugin", " phase DELAY\t"},
        {"/submitPlugin", "SlideableGain"},
        {"/submitTransformationPlugin", "Sum"},
        {"/submitTransformationPlugin", "fm"},
    };
    // The JSON form of the name serves as a JavaScript string literal, with the tab of " phase
    // DELAY\t" escaped. The extra text goes in front, so it changes the code but not the name.
    const auto codeOf = [](const Case& c, const std::string& extra) {
        const std::string name = codec::json::encode(c.name);
        return extra + (c.effect() ? "function getEffectName() { return " + name +
                                         "; } function applyParametersToFrame(f) { return f; }"
                                   : "function getTransformationName() { return " + name +
                                         "; } function applyTransformation(frames) { return frames[0]; }");
    };
    // The tree before any submission. Its catalogue sizes are the first positions a user row may
    // take.
    const CatalogueProbe before = lastTree();
    // Where each user entry of the name is listed, and under which key.
    const auto listed = [](const auto& catalogue, const std::string& name) {
        // Positions are counted by iterating, as the catalogue keeps its listed order. The display
        // name must match exactly, including the space and tab of the second case, and built-ins
        // are passed over by their icon.
        std::vector<std::pair<std::size_t, std::string>> found;
        std::size_t index = 0;
        for (const auto& [key, row] : catalogue) {
            if (row.displayName == name && row.iconKey == "user") found.emplace_back(index, key);
            ++index;
        }
        return found;
    };
    std::vector<std::string> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [reply, printed] = submit(c.path, codeOf(c, ""));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, SUCCESS);
        if (c.effect()) {
            EXPECT_NE(printed.find("Plugin stashed on server with key '" + c.name +
                                   "' (components=[], defaults=[], mins=[], maxs=[]).\n"),
                      std::string::npos)
                << printed;
        }
        // The reply can overtake the push, so without this wait lastTree() could still show the
        // tree from the previous case.
        awaitNewestTree();
        const CatalogueProbe tree = lastTree();
        const auto found =
            c.effect() ? listed(tree.effectsCatalogue, c.name) : listed(tree.transformationsCatalogue, c.name);
        // Ends the test if the row is missing, since front() below needs one. It also keeps keys
        // in step with cases for the second loop.
        ASSERT_EQ(found.size(), 1u);
        const auto& [index, key] = found.front();
        EXPECT_TRUE(std::regex_match(key, UUID)) << key;
        // After the built-ins, which are all still there.
        EXPECT_GE(index, c.effect() ? before.effectsCatalogue.size() : before.transformationsCatalogue.size());
        // Both catalogues are checked whatever the kind of the case, so an effect that disturbed a
        // built-in transformation would be noticed too.
        for (const auto& [builtIn, row] : before.effectsCatalogue)
            EXPECT_EQ(tree.effectsCatalogue.find(builtIn)->displayName, row.displayName);
        for (const auto& [builtIn, row] : before.transformationsCatalogue)
            EXPECT_EQ(tree.transformationsCatalogue.find(builtIn)->displayName, row.displayName);
        keys.push_back(key);
    }

    // A changed code of the same name: the same key, the new code.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        // The number makes each text distinct, from "var resubmitted = 0;" up to 4, so none is
        // skipped as already evaluated.
        const std::string changed = codeOf(c, "var resubmitted = " + std::to_string(k) + ";");
        EXPECT_EQ(submit(c.path, changed).first.body, SUCCESS);
        if (c.effect())
            EXPECT_EQ(engine.stores().effects.ensureLoaded()->find(keys[k])->rawCode, changed);
        else
            EXPECT_EQ(engine.stores().transformations.ensureLoaded()->find(keys[k])->rawCode, changed);
    }
    // Three effect cases and two transformation cases, each submitted twice: the resubmissions
    // added no rows.
    EXPECT_EQ(engine.stores().effects.ensureLoaded()->size(), 3u);
    EXPECT_EQ(engine.stores().transformations.ensureLoaded()->size(), 2u);
}

TEST_F(Plugins, APluginWithoutMetadataNeverTakesAnEarlierPluginsName) {
    const std::string a =
        "function getEffectName() { return 'A'; }"
        "function applyParametersToFrame(f) { return f; }";
    // Defines no getEffectName(). If the one from the plugin before it still answered, this code
    // would be taken for 'A' and replace that row, leaving one entry instead of two.
    const std::string b = "function applyParametersToFrame(f) { return Array.from(f, x => -x); }";
    EXPECT_EQ(submit("/submitPlugin", a).first.body, SUCCESS);
    EXPECT_EQ(submit("/submitPlugin", b).first.body, SUCCESS);
    const auto effects = engine.stores().effects.ensureLoaded();
    ASSERT_EQ(effects->size(), 2u);
    // Reads the rows by position, which relies on the map keeping the order of insertion. The
    // generated keys say nothing about which came first.
    const auto& [aKey, aEffect] = *effects->begin();
    const auto& [bKey, bEffect] = *std::next(effects->begin());
    EXPECT_NE(aKey, bKey);
    EXPECT_EQ(aEffect.displayName, "A");
    EXPECT_EQ(aEffect.rawCode, a);
    // The name given to an effect that does not name itself.
    EXPECT_EQ(bEffect.displayName, "user_plugin");
    EXPECT_EQ(bEffect.rawCode, b);
}

TEST_F(Plugins, StoredPluginsRenderAfterARestart) {
    const std::string effect = gainPlugin("var forRendering = 1;");
    const std::string identity =
        "function getTransformationName() { return 'Identity'; }"
        "function applyTransformation(frames) { return frames[0]; }";
    EXPECT_EQ(submit("/submitPlugin", effect).first.body, SUCCESS);
    EXPECT_EQ(submit("/submitTransformationPlugin", identity).first.body, SUCCESS);
    // The keys are copied out as strings, so they stay valid when the restart replaces the stores.
    const std::string effectKey = engine.stores().effects.ensureLoaded()->begin()->first;
    const std::string transformationKey = engine.stores().transformations.ensureLoaded()->begin()->first;
    restartEngine();

    // Renders a node given as raw JSON and returns its frames. An answer without a table gives an
    // empty list, which the callers' checks on size or content then catch.
    const auto table = [&](const std::string& node) {
        const auto reply = post("/makeWaveTable", R"({"nodeDescription":)" + node + "}");
        EXPECT_EQ(reply.status, 200) << node;
        const auto answer = codec::json::decode<api::MakeWaveTableResponse>(reply.body);
        return answer.waveTable ? answer.waveTable->waveTable : std::vector<std::vector<float>>{};
    };
    const std::string saw = R"({"primitive":{"key":"Saw"}})";
    const auto plain = table(saw);
    // The comparison needs a saw that is there and not silent; otherwise the zeros expected below
    // would prove nothing.
    ASSERT_FALSE(plain.empty());
    ASSERT_TRUE(std::any_of(plain[0].begin(), plain[0].end(), [](float x) { return x != 0.0f; }));

    // Amount 0 silences; the engine's fallback would keep the saw.
    const auto silenced =
        table(R"({"primitive":{"key":"Saw"},"effects":[{"slideableKey":")" + effectKey + R"(","values":[0]}]})");
    // Must come first: with no frames at all, the loop below would pass without checking anything.
    ASSERT_EQ(silenced.size(), plain.size());
    for (const auto& frame : silenced)
        EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](float x) { return x == 0.0f; }));
    // The identity gives the child; the fallback would give silence.
    EXPECT_EQ(table(R"({"transformation":{"key":")" + transformationKey +
                    R"(","boundParameter":{"slideableKey":"","values":[]}},"children":[)" + saw + "]}"),
              plain);
}

}  // namespace
