// A render still running on the operations' scope when the process exits:
// the scope waits for it during static destruction, after every static made
// later than the operations is already gone, so what the render uses must
// still be there.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "api/SideEffectCreator.hpp"
#include "engine/StandardInstrumentConstruction/Fft.hpp"

namespace {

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

void transformOnce() {
    // Large enough that the transform's tables are mapped apart and unmapped when freed.
    constexpr std::size_t N = std::size_t{1} << 16;
    std::vector<float> in(N, 0.5f), re(N), im(N);
    engine::StandardInstrumentConstruction::fftInto(in, {}, re, im, false);
    if (re[0] != 0.5f * N) std::abort();
}

TEST(ExitWhileRendering, ARenderOnTheOperationsScopeFinishesDuringTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the tables are made in the child
    EXPECT_EXIT(
        {
            api::SideEffectCreator& creator = api::SideEffectCreator::instance();
            static ExitGate gate;
            std::mutex mutex;
            std::condition_variable changed;
            bool started = false;
            creator.scope.launch([&] {
                transformOnce();  // its tables are made now, after the gate
                {
                    std::lock_guard lock(mutex);
                    started = true;
                    changed.notify_all();
                }
                gate.waitOpen();  // the exit has passed the statics made after the gate
                transformOnce();
            });
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return started; });
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
