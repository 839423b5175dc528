// A render still running on the operations' scope when the process exits.
// Without the orderly exit the scope waits for it during static destruction,
// after every static made later than the operations is already gone, so what
// the render uses must still be there. With it (the engine's stop, then the
// pools', as main runs them before returning) the render ends and the pending
// saves are written before any static goes, and nothing runs any more once
// they go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Module.hpp"
#include "api/SharedModels/PluginMessages.hpp"
#include "api/SharedModels/PreviewMessages.hpp"
#include "api/SideEffectCreator.hpp"
#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/DiagramGenerator.hpp"
#include "engine/StandardInstrumentConstruction/Fft.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/Conversions.hpp"
#include "platform/Tasks.hpp"
#include "platform/http/HttpServer.hpp"
#include "reporters/Stores.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/OperationsAlone.hpp"
#include "support/SlowPlugin.hpp"
#include "support/StorageTestEnv.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

namespace sic = engine::StandardInstrumentConstruction;
using Configuration = sic::GeneratorConfiguration;

// Opens when it is destroyed at exit: after the statics made after it, before those made earlier.
class ExitGate {
public:
    ~ExitGate() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void waitOpen() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Set once by a job, awaited by the test; owned by both, so that neither outlives it.
class Flag {
public:
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return set_; });
    }
    bool isSet() {
        std::lock_guard lock(mutex_);
        return set_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

void transformOnce() {
    // Large enough that the transform's tables are mapped apart and unmapped when freed.
    constexpr std::size_t N = std::size_t{1} << 16;
    std::vector<float> in(N, 0.5f), re(N), im(N);
    engine::StandardInstrumentConstruction::fftInto(in, {}, re, im, false);
    if (re[0] != 0.5f * N) std::abort();
}

// Work on the render threads, as a render's frames are made: the caller's
// index waits until a render thread has taken one, so they must be serving.
void onRenderThreads() {
    if (platform::tasks::helperLimit() == 0) return;  // a machine this small renders on the caller alone
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> helped{false};
    platform::tasks::forEachIndex(2, [&](std::size_t) {
        if (std::this_thread::get_id() != caller) helped = true;
        if (!testsupport::waitUntil([&] { return helped.load(); })) std::abort();
    });
}

// The child's verdict: a failed check leaves at once with its reason.
void check(bool holds, const std::string& reason) {
    if (holds) return;
    std::fprintf(stderr, "%s\n", reason.c_str());
    std::_Exit(2);
}

TEST(ExitWhileRendering, ARenderOnTheOperationsScopeFinishesDuringTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the tables are made in the child
    EXPECT_EXIT(
        {
            static testsupport::TempStorage storage;
            static testsupport::OperationsAlone alone{storage.root()};  // nothing rendered: no render thread starts yet
            api::SideEffectCreator& creator = alone.operations;
            static ExitGate gate;
            // The render threads are first used now, after the gate: made this late,
            // they would go at exit before the gate opens.
            onRenderThreads();
            const auto started = std::make_shared<Flag>();
            creator.scope.launch([started] {
                transformOnce();  // its tables are made now, after the gate
                started->set();
                gate.waitOpen();  // the exit has passed the statics made after the gate
                transformOnce();
                onRenderThreads();
            });
            started->wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// As main ends: the server with the real set-up, the swap loop rendering on
// the operations' scope, a store change waiting for its save, then the
// orderly exit and a normal exit after it. The exit stops the render, and
// goes on only once it has ended.
TEST(ExitWhileRendering, TheOrderlyExitLetsTheSwapRenderEndAndWritesThePendingSave) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static testsupport::TempStorage storage;  // made first, so that it goes last
            Engine engine(storage.root().string(), "127.0.0.1", 0);
            engine.start();
            api::SideEffectCreator& creator = engine.operations();
            const auto started = std::make_shared<Flag>();
            const auto ended = std::make_shared<Flag>();
            const auto stopped = std::make_shared<Flag>();
            reporters::Stores& stores = engine.stores();
            creator.setInstrumentPreparation([&creator, &stores, started, ended,
                                              stopped](const Configuration& configuration) {
                started->set();
                // However the render ends: made, or stopped by the exit.
                struct SetOnEnd {
                    std::shared_ptr<Flag> flag;
                    ~SetOnEnd() { flag->set(); }
                } setOnEnd{ended};
                // The render goes on only once the exit has stopped the loop: it is in flight then.
                testsupport::waitUntil([&creator] { return !creator.swapping; }, std::chrono::minutes(1));
                const auto blocks = stores.userBlocks.snapshot();
                const sic::Node diagram = sic::generateConfiguredDiagram(configuration, *blocks);
                try {
                    return api::SideEffectCreator::PreparedInstrument{
                        model::toDescription(diagram), std::make_shared<const engine::Instrument::StandardInstrument>(
                                                           sic::createInstrumentFromDiagram(diagram, *blocks))};
                } catch (const sic::RenderStopped&) {
                    stopped->set();
                    throw;
                }
            });
            creator.causeSwapInstrumentSideEffect({1});  // the loop's first round asks for a render
            check(testsupport::waitUntil([&] { return started->isSet(); }), "no render started");
            Configuration changed;
            changed.meanDepth = 3;
            stores.generatorConfig.setConfiguration(changed);  // saved 2,000 ms later

            engine.stop();
            platform::tasks::stopRuntimes();
            check(ended->isSet(), "the exit went on while the render was still running");
            check(stopped->isSet(), "the exit did not stop the render in flight");
            const std::string saved = testsupport::readFile(storage.root() / "generator_config");
            check(saved.find("\"meanDepth\":3") != std::string::npos, "generator_config holds: " + saved);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The real executable with eight renders in flight that a slow plugin would
// hold for minutes (the plugin host runs one frame at a time for all of them,
// 200 ms each) and a change waiting for its save: a SIGTERM stops the renders,
// writes the change and ends the process with status 0 within 10 s. A
// property of the product, so the exit is timed, with a generous wait for it.
TEST(ExitWhileRendering, ASignalEndsSlowPluginRendersInFlightWithinTenSeconds) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    constexpr unsigned short port = testsupport::kServerPort;
    constexpr int kRenders = 8;
    testsupport::TempDir tmp;
    const auto output = tmp.path() / "out.txt";
    std::filesystem::create_directories(tmp.path() / "home");
    testsupport::RunningServer server(tmp.str(), output,
                                      {{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()},
                                       {"JACK_DEFAULT_SERVER", "vantro-test-none"},
                                       {"JACK_NO_START_SERVER", "1"},
                                       {"HOME", (tmp.path() / "home").string()}},
                                      tmp.path() / "err.txt");
    ASSERT_TRUE(server.waitUntilServing())
        << testsupport::readFile(output) << testsupport::readFile(tmp.path() / "err.txt");
    // Killed before the readers below are joined, also when a check ends the test early.
    struct KillOnExit {
        testsupport::RunningServer& server;
        ~KillOnExit() { server.stop(SIGKILL); }
    } killOnExit{server};

    ASSERT_EQ(testsupport::postJson(port, "/submitPlugin",
                                    codec::json::encode(api::SubmitPluginRequest{testsupport::kSlowPlugin}))
                  .status,
              200);
    const std::optional<std::string> key = testsupport::effectKeyNamed(port, "Slow frames");
    ASSERT_TRUE(key) << testsupport::readFile(output);
    const std::string render = codec::json::encode(api::MakeWaveTableRequest{testsupport::slowDiagram(*key)});
    std::vector<std::jthread> readers;
    for (int i = 0; i < kRenders; ++i) {
        const int socket = testsupport::openRequest("", "127.0.0.1", port, "POST", "/makeWaveTable", render,
                                                    {{"Content-Type", "application/json"}});
        readers.emplace_back([socket] {
            try {
                testsupport::readReply(socket);
            } catch (const std::exception&) {  // the server may close the connection unanswered
            }
        });
    }
    // A render prints the plugin's effect line as it starts; as many start at
    // once as there are render threads.
    const std::string line = "EffectDescription.toEffect called with slideableKey " + *key;
    const auto started = [&] {
        const std::string text = testsupport::readFile(output);
        int count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    };
    const int atOnce = std::min(kRenders, static_cast<int>(std::max<std::size_t>(1, platform::tasks::helperLimit())));
    ASSERT_TRUE(testsupport::waitUntil([&] { return started() >= atOnce; }))
        << started() << " renders started, not " << atOnce;
    // Written 2 s after it is answered, unless the exit writes it first.
    ASSERT_EQ(testsupport::postJson(port, "/addTreeBuilderMacro",
                                    R"({"macro":{"id":"","name":"Saved on the way out","node":{}}})")
                  .status,
              200);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    const std::optional<int> status = server.waitForExit(std::chrono::minutes(3));
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status) << "still running 3 minutes after SIGTERM";
    EXPECT_LT(took, std::chrono::seconds(10))
        << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::string macros = testsupport::readFile(tmp.path() / "VantroEngine" / "tree_builder_macros");
    EXPECT_NE(macros.find("Saved on the way out"), std::string::npos) << macros;
    std::printf("[exit while rendering] %d renders had started; the exit took %lld ms\n", started(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
