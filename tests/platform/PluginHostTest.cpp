// The plugin host: the engine's calls answered by a helper process (this test
// binary in its plugin-host mode), which the supervisor replaces when it ends.
#include "platform/PluginHost.hpp"

#include "support/BusyProcesses.hpp"
#include "support/ProcessEnded.hpp"
#include "support/ScriptCost.hpp"
#include "support/StorageTestEnv.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stop_token>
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

    const std::string probed =
        "function getEffectName() { return 'Gain'; }"
        "function listEffectParameterNames() { return ['level', 'pan']; }"
        "function listEffectDefaultValues() { return [1, 0.5]; }"
        "function listEffectMaxValues() { return [1e-7]; }";
    const ProbedPlugin meta = host.probe(probed, Kind::Effect);
    EXPECT_EQ(meta.failure, Failure::None);
    EXPECT_EQ(meta.meta,
              (JsEngine::PluginMeta{pluginCodeHash(probed), "Gain", {"level", "pan"}, {1.0f, 0.5f}, {}, {1e-7f}}))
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

// Waits until the helper's CPU time grows: it idles between calls, so the
// call under way runs. Answers its pid.
pid_t runningHelper(const PluginHost& host, pid_t notThis = 0) {
    pid_t helper = 0;
    while ((helper = host.helperPid()) == 0 || helper == notThis)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long idle = cpuTicks(helper);
    while (cpuTicks(helper) < idle + 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return helper;
}

// A helper killed, or aborting (as JavaScriptCore does on an internal fault),
// during a call: the call is tried once more on a new helper, so one end is
// not the plugin's failure; a second end fails it as a plugin failure, with
// a line saying so, and the next call starts a new helper.
TEST(PluginHost, AHelperThatEndsDuringACallIsReplacedOnceForThatCall) {
    PluginHost host;
    ASSERT_EQ(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
    std::uint64_t starts = 1;
    for (const int signal : {SIGKILL, SIGABRT}) {
        SCOPED_TRACE(signal);
        testing::internal::CaptureStdout();
        {
            // Ends once: the call's second helper runs the loop to its end.
            std::string answer;
            std::thread caller([&] {
                answer =
                    host.evalRaw("var n = 0; for (let i = 0; i < 1e9; i++) n += i & 1; n", std::chrono::seconds(60));
            });
            ::kill(runningHelper(host), signal);
            caller.join();
            EXPECT_EQ(answer, "500000000");
            starts += 1;
        }
        {
            // Ends in both tries: its own limit is far away.
            std::string answer;
            std::thread caller([&] { answer = host.evalRaw("for (;;) {}", std::chrono::seconds(60)); });
            const pid_t first = runningHelper(host);
            ::kill(first, signal);
            ::kill(runningHelper(host, first), signal);
            caller.join();
            EXPECT_EQ(answer, "JS Error: the plugin host ended");
            EXPECT_EQ(host.helperPid(), 0);
            starts += 1;
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("[PluginHost] the plugin host ended during a call (signal " + std::to_string(signal) +
                               "); the call is tried again on a new one\n"),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("[PluginHost] the plugin host ended during a call (signal " + std::to_string(signal) +
                               "); it starts again with the next call\n"),
                  std::string::npos)
            << printed;

        EXPECT_EQ(host.eval(GAIN_PLUGIN, Frame{3.0f}, ramp()), ramp(3.0f));
        starts += 1;
        EXPECT_EQ(host.helperStarts(), starts);
    }
}

// A stop during a call kills its helper and starts no other: the call fails
// at once, as a call asked to stop before it began does. The next call
// without a stop starts a new helper.
TEST(PluginHost, AStopDuringACallStartsNoHelper) {
    PluginHost host;
    ASSERT_EQ(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
    testing::internal::CaptureStdout();
    std::stop_source stop;
    Frame answer = ramp();
    {
        // Its own limits are far away: a top-level loop of the plugin's scope.
        std::jthread caller([&] {
            answer =
                host.eval("for (;;) {} function applyParametersToFrame(f) { return f; }", {}, ramp(), stop.get_token());
        });
        runningHelper(host);
        stop.request_stop();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(host.helperPid(), 0);
    EXPECT_EQ(host.helperStarts(), 1u);
    EXPECT_NE(printed.find("[PluginHost] the plugin host was ended by a stop during a call (signal 9); it starts "
                           "again with the next call\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp(), stop.get_token()).empty());
    EXPECT_EQ(host.helperStarts(), 1u);
    EXPECT_EQ(host.eval(GAIN_PLUGIN, Frame{3.0f}, ramp()), ramp(3.0f));
    EXPECT_EQ(host.helperStarts(), 2u);
}

// A helper killed or stopped between calls, its end or stop complete or still
// on its way: the next call, a frame or a probe, is answered as if nothing had
// happened, and the first call after the signal took effect by a new helper.
TEST(PluginHost, AHelperKilledOrStoppedBetweenCallsIsReplacedForTheNextCall) {
    struct Case {
        const char* label;
        int signal;
        bool awaited;  // the signal has taken effect before the call
    };
    const Case cases[] = {
        {"killed", SIGKILL, true},
        {"being killed", SIGKILL, false},
        {"stopped", SIGSTOP, true},
        {"being stopped", SIGSTOP, false},
    };
    const std::string named = "function getEffectName() { return 'Gain'; }" + GAIN_PLUGIN;
    PluginHost host;
    ASSERT_EQ(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
    std::uint64_t starts = 1;
    for (const Case& c : cases) {
        for (const bool probe : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (probe ? ", then a probe" : ", then a frame"));
            const pid_t helper = host.helperPid();
            ASSERT_NE(helper, 0);  // kill() would take 0 for our group
            ::kill(helper, c.signal);
            while (c.awaited &&
                   !(c.signal == SIGKILL ? testsupport::processEnded(helper) : testsupport::processStopped(helper))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            testing::internal::CaptureStdout();
            const JsEngine::StoppedPluginScope render;
            const auto call = [&] {
                if (probe) {
                    const ProbedPlugin probed = host.probe(named, Kind::Effect);
                    EXPECT_EQ(probed.failure, Failure::None);
                    EXPECT_EQ(probed.meta.name, "Gain");
                } else {
                    EXPECT_EQ(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
                }
            };
            call();
            // A signal sent just before the call may take effect only after
            // the helper answered: a stop begins on whichever of its threads
            // the kernel picks, and a busy machine may run the serving thread
            // first. Then the next call is the one that replaces it.
            if (!c.awaited && host.helperPid() == helper) {
                while (!(c.signal == SIGKILL ? testsupport::processEnded(helper) : testsupport::processStopped(helper)))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                call();
            }
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_NE(host.helperPid(), helper);
            EXPECT_EQ(host.helperStarts(), ++starts);
            EXPECT_EQ(printed.find("it starts again with the next call"), std::string::npos) << printed;
        }
    }
}

// Helpers that never serve: one that ends at once fails the call after its
// one second try, never looping; one that runs but never answers is killed
// at the backstop, and the call fails without a second try. Either way the
// stopped code fails at once for the rest of the render.
TEST(PluginHost, AHelperThatNeverServesFailsTheCallAfterOneRetryOrTheBackstop) {
    testsupport::TempDir scratch;
    const std::filesystem::path silent = scratch.path() / "silent-helper";
    {
        std::ofstream script(silent);
        script << "#!/bin/sh\nexec sleep 600\n";
    }
    std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
    struct Case {
        const char* label;
        std::string executable;
        std::uint64_t startsPerCall;
        const char* line;
    };
    const Case cases[] = {
        {"ends at once", "/bin/false", 2,
         "[PluginHost] the plugin host ended during a call; it starts again with the next call\n"},
        {"never answers", silent.string(), 1,
         "[PluginHost] the plugin host overran a call's deadline and was stopped (signal 9); it starts again with "
         "the next call\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The backstop at the calls' own limits, not ten times them.
        PluginHost host(c.executable, {}, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(host.evalRaw("6 * 7", std::chrono::milliseconds(10)), "JS Error: the plugin host ended");
        EXPECT_EQ(host.helperStarts(), c.startsPerCall);
        {
            const JsEngine::StoppedPluginScope render;
            EXPECT_TRUE(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()).empty());
            const std::uint64_t starts = host.helperStarts();
            EXPECT_TRUE(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()).empty());
            EXPECT_EQ(host.helperStarts(), starts);
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        EXPECT_EQ(host.helperPid(), 0);
    }
}

// On a machine whose every core is busy with other processes, the helper's
// thread waits for a core much of the time: the plugin's limits count only
// the CPU time it used. A plugin that fills a large buffer at its top level
// (what a quarter of its limit fills here, measured before the machine is
// loaded, at most 40 MiB) is accepted and answers; endless loops are still
// stopped at their limits.
TEST(PluginHost, OnABusyMachineLimitsCountOnlyThePluginsOwnCpuTime) {
    const std::uint64_t mib = testsupport::fillableMiB(JsEngine::PLUGIN_TIME_LIMIT / 4, 40);
    PluginHost host;
    ASSERT_EQ(host.evalRaw("6 * 7"), "42");
    const testsupport::BusyProcesses busy;
    testing::internal::CaptureStdout();
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        const std::string big = "var kept" + std::to_string(index) + " = new Float32Array(" +
                                std::to_string(mib << 18) +
                                ").fill(1);"
                                "function getEffectName() { return 'Big'; }"
                                "function applyParametersToFrame(f) { return f.map(x => kept" +
                                std::to_string(index) + "[7] > 0 ? -x : 0); }";
        EXPECT_EQ(host.probe(big, Kind::Effect).failure, Failure::None);
        EXPECT_EQ(host.eval(big, {}, ramp()), ramp(-1.0f));
    }
    EXPECT_EQ(host.probe("while (true) {} function getEffectName() { return 'Loop'; }", Kind::Effect).failure,
              Failure::Runtime);
    EXPECT_TRUE(host.eval("function applyParametersToFrame(f) { for (;;) {} }", {}, ramp()).empty());
    EXPECT_EQ(host.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
    const std::string printed = testing::internal::GetCapturedStdout();
    // Stopped inside the helper, which lives on.
    EXPECT_EQ(printed.find("[PluginHost]"), std::string::npos) << printed;
    EXPECT_EQ(host.helperStarts(), 1u);
}

}  // namespace
}  // namespace platform
