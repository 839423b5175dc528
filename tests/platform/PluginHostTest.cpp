// The plugin host: the engine's calls answered by a helper process (this test
// binary in its plugin-host mode), which the supervisor replaces when it ends.
#include "platform/PluginHost.hpp"

#include "support/ProcessEnded.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Frame = std::vector<float>;
using Kind = JsEngine::PluginKind;
using Failure = JsEngine::PluginFailure;

Frame ramp(float scale = 1.0f) {
    Frame frame(JsEngine::FRAME_SIZE);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(i) * scale;
    return frame;
}

const std::string GAIN_PLUGIN = "function applyParametersToFrame(f, p) { return f.map(x => x * p[0]); }";

// The CPU time the process has used, in clock ticks (user and system).
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stol(field);
        if (index == 15) system = std::stol(field);
    }
    return user + system;
}

TEST(PluginHost, AnswersEachCallAsTheEngineDoes) {
    PluginHost host;
    EXPECT_EQ(host.helperPid(), 0);
    EXPECT_EQ(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
    EXPECT_NE(host.helperPid(), 0);

    const std::string second = "function applyTransformation(frames, p) { return frames[1].map(x => x + p[0]); }";
    const std::vector<Frame> two = {ramp(), ramp(3.0f)};
    Frame expected = ramp(3.0f);
    for (float& x : expected) x += 0.5f;
    EXPECT_EQ(host.evalTransformationFrameByFrame(second, std::vector<float>{0.5f}, two), expected);
    EXPECT_TRUE(host.evalTransformationFrameByFrame(second, {}, std::vector<Frame>(9, ramp())).empty());
    EXPECT_TRUE(host.eval("function applyParametersToFrame(f) { return 1; }", {}, ramp()).empty());

    const std::string probed = "function getEffectName() { return 'Gain'; }"
                               "function listEffectParameterNames() { return ['level', 'pan']; }"
                               "function listEffectDefaultValues() { return [1, 0.5]; }"
                               "function listEffectMaxValues() { return [1e-7]; }";
    const ProbedPlugin meta = host.probe(probed, Kind::Effect);
    EXPECT_EQ(meta.failure, Failure::None);
    EXPECT_EQ(meta.meta, (JsEngine::PluginMeta{pluginCodeHash(probed), "Gain", {"level", "pan"}, {1.0f, 0.5f}, {},
                                               {1e-7f}}))
        << meta.meta.toString();

    // What the engine prints comes out here, in order with the answer.
    testing::internal::CaptureStdout();
    EXPECT_EQ(host.probe("function getEffectName() { return 'x'; } )", Kind::Effect).failure, Failure::Compilation);
    const std::string answer = host.evalRaw("missingName.x");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answer.starts_with("JS Error: ReferenceError")) << answer;
    EXPECT_TRUE(printed.starts_with("[JsEngine] evalPlugin ERROR: SyntaxError")) << printed;
    EXPECT_TRUE(printed.ends_with("[JsEngine] evalRaw EXCEPTION: " + answer + "\n")) << printed;

    // Codes, parameters and answers larger than the shared memory's first size.
    const std::string longCode = "/*" + std::string(std::size_t{3} << 20, 'x') + "*/" + GAIN_PLUGIN;
    std::vector<float> manyParameters(300000, 1.0f);
    manyParameters[0] = 3.0f;
    EXPECT_EQ(host.eval(longCode, manyParameters, ramp()), ramp(3.0f));
    const ProbedPlugin longName = host.probe("function getEffectName() { return 'n'.repeat(1 << 21); }", Kind::Effect);
    EXPECT_EQ(longName.meta.name, std::string(std::size_t{1} << 21, 'n'));
    EXPECT_EQ(host.evalRaw("'a'.repeat(1 << 22).length"), "4194304");

    EXPECT_EQ(host.helperStarts(), 1u);
}

// A helper killed, or aborting (as JavaScriptCore does on an internal fault),
// during a call: that call fails as a plugin failure, with a line saying so,
// and the next call starts a new helper.
TEST(PluginHost, AHelperThatEndsDuringACallFailsThatCallOnly) {
    PluginHost host;
    ASSERT_EQ(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
    for (const int signal : {SIGKILL, SIGABRT}) {
        SCOPED_TRACE(signal);
        const pid_t helper = host.helperPid();
        ASSERT_NE(helper, 0);
        std::string answer;
        testing::internal::CaptureStdout();
        // Runs until the helper ends: its own limit is far away. The helper
        // idles between calls, so its CPU time growing means the call runs.
        const long idle = cpuTicks(helper);
        std::thread caller([&] { answer = host.evalRaw("for (;;) {}", std::chrono::seconds(60)); });
        while (cpuTicks(helper) < idle + 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(helper, signal);
        caller.join();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, "JS Error: the plugin host ended");
        EXPECT_NE(printed.find("[PluginHost] the plugin host "), std::string::npos) << printed;
        EXPECT_EQ(host.helperPid(), 0);

        EXPECT_EQ(host.eval(GAIN_PLUGIN, Frame{3.0f}, ramp()), ramp(3.0f));
        EXPECT_NE(host.helperPid(), helper);
    }
    EXPECT_EQ(host.helperStarts(), 3u);

    // One that ended between calls is replaced for the next call.
    const pid_t idle = host.helperPid();
    ASSERT_NE(idle, 0);
    ::kill(idle, SIGKILL);
    while (!testsupport::processEnded(idle)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testing::internal::CaptureStdout();
    EXPECT_EQ(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.helperStarts(), 4u);
}

// A helper that stops answering is killed once the call's deadline and the
// margin have passed; the call fails and the stopped code fails at once for
// the rest of the render.
TEST(PluginHost, AHelperThatStopsAnsweringIsKilledAtTheDeadline) {
    PluginHost host;
    ASSERT_EQ(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
    ASSERT_NE(host.helperPid(), 0);  // kill() would take 0 for our group
    ::kill(host.helperPid(), SIGSTOP);
    while (!testsupport::processStopped(host.helperPid())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testing::internal::CaptureStdout();
    const JsEngine::StoppedPluginScope render;
    EXPECT_TRUE(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()).empty());
    EXPECT_TRUE(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()).empty());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[PluginHost] the plugin host overran a call's deadline and was stopped"), std::string::npos)
        << printed;
    EXPECT_EQ(host.helperStarts(), 1u);
    EXPECT_EQ(host.eval("function applyParametersToFrame(f) { return f; }", {}, ramp()), ramp());
    EXPECT_EQ(host.helperStarts(), 2u);
}

}  // namespace
}  // namespace platform
