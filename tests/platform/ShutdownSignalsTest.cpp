#include "platform/ShutdownSignals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "codec/Json.hpp"
#include "support/StorageTestEnv.hpp"

namespace {
struct Counter {
    int32_t value = 0;
    static constexpr std::string_view serialName = "test.Counter";
    static constexpr auto fields() { return std::tuple{codec::json::field("value", &Counter::value)}; }
};

// A file whose latest value is written only when flushed, as a store's
// pending save is: what the signal must not lose.
class PendingSave {
public:
    explicit PendingSave(std::filesystem::path file) : file_(std::move(file)) {}
    void update(const Counter& next) {
        std::lock_guard lock(mutex_);
        pending_ = codec::json::encode(next);
    }
    void flush() {
        std::lock_guard lock(mutex_);
        std::filesystem::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << pending_;
    }

private:
    const std::filesystem::path file_;
    std::mutex mutex_;
    std::string pending_;
};
}  // namespace

TEST(ShutdownSignals, SigtermWritesPendingSavesThenExitsWithZero) {
    GTEST_FLAG_SET(death_test_style, "fast");
    testsupport::TempStorage storage;
    EXPECT_EXIT(
        {
            // The child exits from the handler: the store outlives every use of it.
            std::atomic<PendingSave*> made{nullptr};
            platform::installShutdownSignals([&made] { made.load()->flush(); });
            // A save that waits until it is flushed.
            PendingSave store(storage.root() / "counter");
            made.store(&store);
            store.update(Counter{7});
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(testsupport::readFile(storage.root() / "counter"), R"({"value":7})");
}

TEST(ShutdownSignals, AThreadStartedBeforehandPassesTheSignalOn) {
    GTEST_FLAG_SET(death_test_style, "fast");
    testsupport::TempStorage storage;
    EXPECT_EXIT(
        {
            // Made before the signals are blocked, as a library's own thread can be.
            std::atomic<bool> stop{false};
            std::thread early([&] {
                while (!stop) ::pause();
            });
            std::atomic<PendingSave*> made{nullptr};
            platform::installShutdownSignals([&made] { made.load()->flush(); });
            PendingSave store(storage.root() / "counter");
            made.store(&store);
            store.update(Counter{7});
            ::pthread_kill(early.native_handle(), SIGTERM);
            early.join();
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(testsupport::readFile(storage.root() / "counter"), R"({"value":7})");
}

// An exit that would never end (a save stuck on a dead disk, say): a second
// signal, sent once the first is being handled, ends the process at once.
TEST(ShutdownSignals, ASecondSignalEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const int second : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(second);
        EXPECT_EXIT(
            {
                static std::atomic<bool> exiting{false};
                platform::installShutdownSignals([] {
                    exiting = true;
                    for (;;) ::pause();
                });
                ::kill(::getpid(), SIGTERM);
                // Two signals sent while neither is taken would count as one.
                while (!exiting) std::this_thread::yield();
                ::kill(::getpid(), second);
                for (;;) ::pause();
            },
            testing::ExitedWithCode(128 + second), "a second signal");
    }
}
