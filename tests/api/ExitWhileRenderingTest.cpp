// A render still running on the operations' scope when the process exits.
// Without the orderly exit the scope waits for it during static destruction,
// after every static made later than the operations is already gone, so what
// the render uses must still be there. With it (the engine's stop, then the
// pools', as main runs them before returning) the render ends and the pending
// saves are written before any static goes, and nothing runs any more once
// they go.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Module.hpp"
#include "api/SideEffectCreator.hpp"
#include "engine/StandardInstrumentConstruction/DiagramGenerator.hpp"
#include "engine/StandardInstrumentConstruction/Fft.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/Conversions.hpp"
#include "platform/Tasks.hpp"
#include "platform/http/HttpServer.hpp"
#include "reporters/Stores.hpp"
#include "support/OperationsAlone.hpp"
#include "support/StorageTestEnv.hpp"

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
// orderly exit and a normal exit after it.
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
            reporters::Stores& stores = engine.stores();
            creator.setInstrumentPreparation([&creator, &stores, started, ended](const Configuration& configuration) {
                started->set();
                // The render goes on only once the exit has stopped the loop: it is in flight then.
                testsupport::waitUntil([&creator] { return !creator.swapping; },
                                       std::chrono::minutes(1));
                const auto blocks = stores.userBlocks.snapshot();
                const sic::Node diagram = sic::generateConfiguredDiagram(configuration, *blocks);
                api::SideEffectCreator::PreparedInstrument made{
                    model::toDescription(diagram),
                    std::make_shared<const engine::Instrument::StandardInstrument>(
                        sic::createInstrumentFromDiagram(diagram, *blocks))};
                ended->set();
                return made;
            });
            creator.causeSwapInstrumentSideEffect({1});  // the loop's first round asks for a render
            check(testsupport::waitUntil([&] { return started->isSet(); }), "no render started");
            Configuration changed;
            changed.meanDepth = 3;
            stores.generatorConfig.setConfiguration(changed);  // saved 2,000 ms later

            engine.stop();
            platform::tasks::stopRuntimes();
            check(ended->isSet(), "the exit went on while the render was still running");
            const std::string saved = testsupport::readFile(storage.root() / "generator_config");
            check(saved.find("\"meanDepth\":3") != std::string::npos, "generator_config holds: " + saved);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
