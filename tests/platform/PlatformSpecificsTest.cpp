#include "platform/PlatformSpecifics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace platform {
namespace {

TEST(PlatformSpecifics, RunJsRunsTheEffectCallOnTheHeldEngine) {
    int engines = 0;
    PlatformSpecifics platform([&] {
        ++engines;
        return std::make_unique<JsEngine>();
    });
    EXPECT_FALSE(platform.jsEngine.created());
    const std::string gain = "function applyParametersToFrame(f, p) { return f.map(x => x * p[0]); }";
    const std::vector<float> frame(JsEngine::FRAME_SIZE, 0.5f);
    const std::vector<float> out = platform.runJs(gain, std::vector<float>{4.0f}, frame);
    EXPECT_EQ(out, std::vector<float>(JsEngine::FRAME_SIZE, 2.0f));

    testing::internal::CaptureStdout();
    std::vector<float> failed;
    EXPECT_NO_THROW(failed = platform.runJs("function applyParametersToFrame( {", std::vector<float>{}, frame));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(platform.runJs("function applyParametersToFrame(f) { throw 1; }", std::vector<float>{}, frame).empty());
    EXPECT_EQ(engines, 1);
}

TEST(PlatformSpecifics, EngineCreationFailureReachesTheCallerAndIsRetried) {
    int attempts = 0;
    PlatformSpecifics platform([&]() -> std::unique_ptr<JsEngine> {
        if (++attempts == 1) throw std::runtime_error("no engine");
        return std::make_unique<JsEngine>();
    });
    const std::vector<float> frame(JsEngine::FRAME_SIZE, 1.0f);
    const std::string identity = "function applyParametersToFrame(f) { return f; }";
    EXPECT_THROW(platform.runJs(identity, std::vector<float>{}, frame), std::runtime_error);
    EXPECT_EQ(platform.runJs(identity, std::vector<float>{}, frame), frame);
    EXPECT_EQ(attempts, 2);
}

TEST(PlatformSpecifics, InstanceIsOneObject) {
    EXPECT_EQ(&PlatformSpecifics::instance(), &PlatformSpecifics::instance());
}

}  // namespace
}  // namespace platform
