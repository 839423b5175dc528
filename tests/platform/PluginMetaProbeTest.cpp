/*
 * Probes plugin codes on a JavaScript engine and compares the metadata read from them with exact
 * expectations. A code is evaluated in a scope of its own, its getter functions are called, and
 * the answers become a record stamped with the code's hash. The engine keeps one record for each
 * kind, so the order of probes within a test decides whether a call is answered from the cache or
 * runs the getters again. Some tests therefore read the scope with evalRaw, since the returned
 * metadata looks the same either way.
 */
#include "platform/PluginMetaProbe.hpp"

#include <gtest/gtest.h>

#include "support/PluginApiScript.hpp"

#include <string>
#include <vector>

namespace platform {
namespace {

using Kind = JsEngine::PluginKind;
using Meta = JsEngine::PluginMeta;

TEST(PluginCodeHash, IsThe31HashOfTheUtf16Units) {
    struct Case {
        std::string code;
        std::int32_t hash;
    };
    // Each step is hash * 31 + unit, kept to 32 bits: "Aa" gives 65 * 31 + 97 and "BB" gives 66 *
    // 31 + 66, both 2112.
    const std::vector<Case> cases = {
        {"", 0},
        {"a", 97},
        {"Aa", 2112},
        {"BB", 2112},
        {"hello world", 1794106052},                 // wraps past 2^31
        {"\xC3\xA9", 233},                           // é is one unit
        {"\xF0\x9F\x98\x80", 0xD83D * 31 + 0xDE00},  // a surrogate pair is two
    };
    for (const auto& c : cases) EXPECT_EQ(pluginCodeHash(c.code), c.hash) << c.code;
}

// GoogleTest builds a new fixture for each test, so cached records and plugin scopes carry over
// between probes of one test but not between tests.
class PluginMetaProbeTest : public ::testing::Test {
protected:
    JsEngine engine{testsupport::pluginApiScript()};

    // The metadata of a code that must probe without failing.
    Meta probe(const std::string& code, Kind kind) {
        const ProbedPlugin probed = PluginMetaProbe(engine, code, kind);
        // EXPECT rather than ASSERT, which can only leave a function returning void.
        EXPECT_EQ(probed.failure, JsEngine::PluginFailure::None) << code;
        return probed.meta;
    }
};

TEST_F(PluginMetaProbeTest, ReadsTheProbeFunctionsOfEachKind) {
    // The lists are filtered one by one, so positions need not match afterwards: the empty name,
    // null, 'x' and Infinity are dropped, and the maximum 3 moves to index 0. A numeric name
    // becomes text, and a Set is read like an array.
    const std::string effect =
        "function getEffectName() { return 42; }"
        "function listEffectParameterNames() { return ['level', '', 'pan']; }"
        "function listEffectDefaultValues() { return [1, null, 'x', 2]; }"
        "function listEffectMinValues() { return new Set([0.5, 1e-7]); }"
        "function listEffectMaxValues() { return [Infinity, 3]; }";
    EXPECT_EQ(probe(effect, Kind::Effect),
              (Meta{pluginCodeHash(effect), "42", {"level", "pan"}, {1.0f, 2.0f}, {0.5f, 1e-7f}, {3.0f}}));

    const std::string transformation =
        "function getTransformationName() { return 'Mix'; }"
        "function listTransformationParameterNames() { return ['balance']; }"
        "function listTransformationDefaultValues() { return [0.5]; }"
        "function listTransformationMinValues() { return [0]; }"
        "function listTransformationMaxValues() { return [1]; }";
    EXPECT_EQ(probe(transformation, Kind::Transformation),
              (Meta{pluginCodeHash(transformation), "Mix", {"balance"}, {0.5f}, {0.0f}, {1.0f}}));
}

TEST_F(PluginMetaProbeTest, CodeWithoutProbeFunctionsGetsTheDefaults) {
    const std::string bare = "var nothingHere = 1;";
    EXPECT_EQ(probe(bare, Kind::Effect), (Meta{pluginCodeHash(bare), "user_plugin", {}, {}, {}, {}}));
    EXPECT_EQ(probe(bare, Kind::Transformation), (Meta{pluginCodeHash(bare), "user_transformation", {}, {}, {}, {}}));
}

TEST_F(PluginMetaProbeTest, FailuresAreToldApartAndNeverCached) {
    using Failure = JsEngine::PluginFailure;
    struct Case {
        std::string code;
        Kind kind;
        Failure failure;
    };
    // The kind of error decides, not when it appears: JSON.parse throws a SyntaxError while
    // running and still counts as Compilation. A getter that returns null fails, while a missing
    // one gets the default.
    const std::vector<Case> cases = {
        {"function getEffectName() { return 'broken'; } )", Kind::Effect, Failure::Compilation},
        {"let twice = 1; let twice = 2;", Kind::Transformation, Failure::Compilation},
        {"function getEffectName() { return 'x'; } throw new Error('top');", Kind::Effect, Failure::Runtime},
        // A thrown SyntaxError is still thrown at run time, and a lookalike string is no SyntaxError.
        {"JSON.parse('{');", Kind::Effect, Failure::Compilation},
        {"throw 'SyntaxError: no';", Kind::Effect, Failure::Runtime},
        {"function listEffectParameterNames() { return null; }", Kind::Effect, Failure::Runtime},
        {"function getTransformationName() { throw new Error('no'); }", Kind::Transformation, Failure::Runtime},
        {"function getEffectName() { while (true) {} }", Kind::Effect, Failure::Runtime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The second attempt would show a failure that the first had left behind as a usable
        // record.
        for (int attempt = 0; attempt < 2; ++attempt) {
            testing::internal::CaptureStdout();
            EXPECT_EQ(PluginMetaProbe(engine, c.code, c.kind).failure, c.failure);
            testing::internal::GetCapturedStdout();
            EXPECT_FALSE(engine.cachedMeta(c.kind) && engine.cachedMeta(c.kind)->code == c.code);
        }
    }
    // The same engine still answers after sixteen failed probes, two of them endless loops that it
    // had to stop.
    EXPECT_EQ(probe("function getEffectName() { return 'fine'; }", Kind::Effect).name, "fine");
}

TEST_F(PluginMetaProbeTest, OnlyTheSubmittedCodesMetadataIsRead) {
    const std::string a =
        "function getEffectName() { return 'A'; }"
        "function listEffectParameterNames() { return ['a']; }";
    // Defines no getters, so any function of A's visible here would show up in the metadata.
    const std::string b = "function applyParametersToFrame(f) { return f; }";
    EXPECT_EQ(probe(a, Kind::Effect).name, "A");
    EXPECT_EQ(probe(b, Kind::Effect), (Meta{pluginCodeHash(b), "user_plugin", {}, {}, {}, {}}));
    // A probed again after B: its functions come back without a new evaluation.
    EXPECT_EQ(probe(a, Kind::Effect), (Meta{pluginCodeHash(a), "A", {"a"}, {}, {}, {}}));

    testing::internal::CaptureStdout();
    const std::string broken = "function getEffectName() { return 'broken'; } )";
    EXPECT_EQ(PluginMetaProbe(engine, broken, Kind::Effect).failure, JsEngine::PluginFailure::Compilation);
    EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("[JsEngine] evalPlugin ERROR: SyntaxError"));
    // Nothing of the broken code is left: the scope in use is still A's.
    EXPECT_EQ(engine.evalRaw("getEffectName()"), "A");
}

// Every probe calls getEffectName once, which counts the probes in the code's scope.
std::string countingPlugin(const std::string& label) {
    // Evaluating the code again in the same scope keeps the count instead of resetting it, and a
    // new scope would start at 0.
    return "var probes = typeof probes === 'number' ? probes : 0;"
           "function getEffectName() { probes++; return '" +
           label + "'; }";
}

TEST_F(PluginMetaProbeTest, CacheAnswersOnlyForTheSameCodeText) {
    const std::string a = countingPlugin("A");
    const std::string b = countingPlugin("B");

    for (int i = 0; i < 5; ++i) EXPECT_EQ(probe(a, Kind::Effect).name, "A");
    EXPECT_EQ(engine.evalRaw("probes"), "1");

    EXPECT_EQ(probe(b, Kind::Effect).name, "B");
    EXPECT_EQ(engine.evalRaw("probes"), "1");
    // B's record replaced A's, so the getter runs again; a count of 2 rather than 1 shows that A's
    // scope was kept.
    EXPECT_EQ(probe(a, Kind::Effect).name, "A");
    EXPECT_EQ(engine.evalRaw("probes"), "2");

    // The kinds keep a record each.
    EXPECT_EQ(probe(a, Kind::Transformation).name, "user_transformation");
    EXPECT_EQ(probe(a, Kind::Effect).name, "A");
    EXPECT_EQ(engine.evalRaw("probes"), "2");
}

TEST_F(PluginMetaProbeTest, CodesWithEqualHashesNeverShareARecord) {
    const std::string first = "function getEffectName() { return 'Aa'; }";
    const std::string second = "function getEffectName() { return 'BB'; }";
    // Without equal hashes the test would pass even if records were matched by hash alone.
    ASSERT_EQ(pluginCodeHash(first), pluginCodeHash(second));
    EXPECT_EQ(probe(first, Kind::Effect).name, "Aa");
    EXPECT_EQ(probe(second, Kind::Effect).name, "BB");
}

TEST_F(PluginMetaProbeTest, TheProbeAnswersFieldsJoinedWithTheSeparators) {
    ASSERT_TRUE(
        engine.evalPlugin("function getEffectName() { return 'Gain'; }"
                          "function listEffectParameterNames() { return ['level', 'pan']; }"
                          "function listEffectDefaultValues() { return [1, 0.5]; }"));
    // \x01 separates the five fields and \x02 the items of a list; the two missing lists leave the
    // trailing separators. The literal is split because a hex escape takes in all hex digits after
    // it, as in "\x011".
    EXPECT_EQ(engine.runMetaProbe(Kind::Effect),
              "Gain\x01"
              "level\x02"
              "pan\x01"
              "1\x02"
              "0.5\x01\x01");
    EXPECT_EQ(engine.runMetaProbe(Kind::Transformation), "user_transformation\x01\x01\x01\x01");
}

}  // namespace
}  // namespace platform
