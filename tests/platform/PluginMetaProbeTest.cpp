#include "platform/PluginMetaProbe.hpp"

#include <gtest/gtest.h>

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
    const std::vector<Case> cases = {
        {"", 0},
        {"a", 97},
        {"Aa", 2112},
        {"BB", 2112},
        {"hello world", 1794106052},  // wraps past 2^31
        {"\xC3\xA9", 233},            // é is one unit
        {"\xF0\x9F\x98\x80", 0xD83D * 31 + 0xDE00},  // a surrogate pair is two
    };
    for (const auto& c : cases) EXPECT_EQ(pluginCodeHash(c.code), c.hash) << c.code;
}

class PluginMetaProbeTest : public ::testing::Test {
protected:
    JsEngine engine;
};

TEST_F(PluginMetaProbeTest, ReadsTheProbeFunctionsOfEachKind) {
    const std::string effect =
        "function getEffectName() { return 42; }"
        "function listEffectParameterNames() { return ['level', '', 'pan']; }"
        "function listEffectDefaultValues() { return [1, null, 'x', 2]; }"
        "function listEffectMinValues() { return new Set([0.5, 1e-7]); }"
        "function listEffectMaxValues() { return [Infinity, 3]; }";
    EXPECT_EQ(PluginMetaProbe(engine, effect, Kind::Effect),
              (Meta{pluginCodeHash(effect), "42", {"level", "pan"}, {1.0f, 2.0f}, {0.5f, 1e-7f}, {3.0f}}));

    const std::string transformation =
        "function getTransformationName() { return 'Mix'; }"
        "function listTransformationParameterNames() { return ['balance']; }"
        "function listTransformationDefaultValues() { return [0.5]; }"
        "function listTransformationMinValues() { return [0]; }"
        "function listTransformationMaxValues() { return [1]; }";
    EXPECT_EQ(PluginMetaProbe(engine, transformation, Kind::Transformation),
              (Meta{pluginCodeHash(transformation), "Mix", {"balance"}, {0.5f}, {0.0f}, {1.0f}}));
}

TEST_F(PluginMetaProbeTest, CodeWithoutProbeFunctionsGetsTheDefaults) {
    const std::string bare = "var nothingHere = 1;";
    EXPECT_EQ(PluginMetaProbe(engine, bare, Kind::Effect), (Meta{pluginCodeHash(bare), "user_plugin", {}, {}, {}, {}}));
    EXPECT_EQ(PluginMetaProbe(engine, bare, Kind::Transformation),
              (Meta{pluginCodeHash(bare), "user_transformation", {}, {}, {}, {}}));
}

TEST_F(PluginMetaProbeTest, ProbeThatThrowsGivesUserPluginForBothKinds) {
    const std::string throwing =
        "function listEffectParameterNames() { return null; }"
        "function getTransformationName() { throw new Error('no'); }";
    for (Kind kind : {Kind::Effect, Kind::Transformation}) {
        EXPECT_EQ(PluginMetaProbe(engine, throwing, kind),
                  (Meta{pluginCodeHash(throwing), "user_plugin", {}, {}, {}, {}}));
    }
}

TEST_F(PluginMetaProbeTest, CodeThatFailsToEvaluateReportsWhatTheScopeHolds) {
    PluginMetaProbe(engine, "function getEffectName() { return 'earlier'; }", Kind::Effect);
    testing::internal::CaptureStdout();
    const std::string broken = "function getEffectName() { return 'broken'; } )";
    const Meta meta = PluginMetaProbe(engine, broken, Kind::Effect);
    EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("[JsEngine] evalPlugin ERROR: SyntaxError"));
    EXPECT_EQ(meta.name, "earlier");
    EXPECT_EQ(meta.codeHash, pluginCodeHash(broken));
}

// Every probe calls getEffectName once, which counts the probes in the scope.
std::string countingPlugin(const std::string& label) {
    return "var probes = typeof probes === 'number' ? probes : 0;"
           "function getEffectName() { probes++; return '" + label + "'; }";
}

TEST_F(PluginMetaProbeTest, CacheAnswersOnlyForTheSameCodeText) {
    const std::string a = countingPlugin("A");
    const std::string b = countingPlugin("B");

    for (int i = 0; i < 5; ++i) EXPECT_EQ(PluginMetaProbe(engine, a, Kind::Effect).name, "A");
    EXPECT_EQ(engine.evalRaw("probes"), "1");

    EXPECT_EQ(PluginMetaProbe(engine, b, Kind::Effect).name, "B");
    EXPECT_EQ(PluginMetaProbe(engine, a, Kind::Effect).name, "A");
    EXPECT_EQ(engine.evalRaw("probes"), "3");

    // The kinds keep a record each.
    EXPECT_EQ(PluginMetaProbe(engine, a, Kind::Transformation).name, "user_transformation");
    EXPECT_EQ(PluginMetaProbe(engine, a, Kind::Effect).name, "A");
    EXPECT_EQ(engine.evalRaw("probes"), "3");
}

TEST_F(PluginMetaProbeTest, CodesWithEqualHashesNeverShareARecord) {
    const std::string first = "function getEffectName() { return 'Aa'; }";
    const std::string second = "function getEffectName() { return 'BB'; }";
    ASSERT_EQ(pluginCodeHash(first), pluginCodeHash(second));
    EXPECT_EQ(PluginMetaProbe(engine, first, Kind::Effect).name, "Aa");
    EXPECT_EQ(PluginMetaProbe(engine, second, Kind::Effect).name, "BB");
}

TEST_F(PluginMetaProbeTest, TheProbeAnswersFieldsJoinedWithTheSeparators) {
    ASSERT_TRUE(engine.evalPlugin("function getEffectName() { return 'Gain'; }"
                                  "function listEffectParameterNames() { return ['level', 'pan']; }"
                                  "function listEffectDefaultValues() { return [1, 0.5]; }"));
    EXPECT_EQ(engine.runMetaProbe(Kind::Effect), "Gain\x01" "level\x02" "pan\x01" "1\x02" "0.5\x01\x01");
    EXPECT_EQ(engine.runMetaProbe(Kind::Transformation), "user_transformation\x01\x01\x01\x01");
}

}  // namespace
}  // namespace platform
