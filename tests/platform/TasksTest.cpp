/*
 * Exercises the task scheduler against real threads, and its interface against a manual clock as
 * well. Most tests start work in a TaskScope, record what ran in atomics or promises, and wait for
 * a condition or a later delay before checking. Since scopes cancel pending work and wait for
 * running work when they end, the order in which locals are declared matters. The rest covers
 * channels, fork-joins over indexes, thread priorities and the dedicated thread with its own stack
 * size.
 */
#include "platform/Tasks.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

using namespace std::chrono_literals;
using platform::tasks::Channel;
using platform::tasks::Job;
using platform::tasks::Scheduler;
using platform::tasks::TaskScope;
using testsupport::waitUntil;

namespace {

// Lets a test know that the pool has moved past a point in time: a delay
// scheduled later than the work under test has run.
void settle(TaskScope& scope, std::chrono::milliseconds wait) {
    // The task refers to this local promise, which is sound because the function does not return
    // before the task has set it. The wait has no timeout, so nothing may cancel the scope
    // meanwhile.
    std::promise<void> done;
    scope.delay(wait, [&] { done.set_value(); });
    done.get_future().wait();
}

// Recurses through `frames` frames of 16 KiB each, every one written to.
[[gnu::noinline]] std::size_t descend(std::size_t frames) {
    // volatile keeps the writes from being optimised away, and touching both ends makes each frame
    // really use its 16 KiB.
    volatile char pad[16 * 1024];
    pad[0] = 1;
    pad[sizeof pad - 1] = 1;
    if (frames == 0) return pad[0];
    // Reading pad after the call keeps the frame alive during the recursion, so it cannot become a
    // loop. Each frame adds 1: descend(2) is 1 + 1 + 1 = 3, that is frames + 1.
    return descend(frames - 1) + pad[sizeof pad - 1];
}

// Asks for the default that new threads get, not for the size of the calling thread's stack. bytes
// starts at 0, which the caller rejects, so a failed query cannot pass as a size.
std::size_t defaultThreadStackBytes() {
    pthread_attr_t attributes;
    pthread_getattr_default_np(&attributes);
    std::size_t bytes = 0;
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
    return bytes;
}

}  // namespace

TEST(TasksTest, PoolHasAtLeastTwoThreads) { EXPECT_GE(platform::tasks::poolSize(), 2u); }

TEST(TasksTest, DelayRunsOnceNotBeforeItsWait) {
    TaskScope scope;
    std::atomic<int> runs{0};
    std::promise<std::chrono::steady_clock::time_point> ranAt;
    const auto start = std::chrono::steady_clock::now();
    Job job = scope.delay(50ms, [&] {
        // Only the first run sets the promise, since setting it twice throws. A wrong second run
        // would still show in the counter.
        if (++runs == 1) ranAt.set_value(std::chrono::steady_clock::now());
    });
    EXPECT_TRUE(job.isActive());
    EXPECT_GE(ranAt.get_future().get() - start, 50ms);
    // Gives a wrong repeat time to appear before the count is read.
    settle(scope, 100ms);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(job.isActive());
}

TEST(TasksTest, CancelledDelayNeverRuns) {
    TaskScope scope;
    std::atomic<int> runs{0};
    Job job = scope.delay(50ms, [&] { ++runs; });
    job.cancel();
    EXPECT_FALSE(job.isActive());
    // Waits well past the 50 ms at which the cancelled delay would have come due.
    settle(scope, 150ms);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(Job().isActive());
    Job().cancel();  // an empty handle is harmless
}

// A wait past the clocks' range must not wrap round into one that is due now.
TEST(TasksTest, TheLongestWaitNeverComesOnThePoolNorOnAManualClock) {
    TaskScope scope;
    testsupport::ManualScheduler clock;
    // Moves the clock off zero first: at 0 the longest wait would still fit, but 1000 ms plus the
    // maximum exceeds the range.
    clock.advance(1000ms);
    std::atomic<int> runs{0};
    Job onPool = scope.delay(std::chrono::milliseconds::max(), [&] { ++runs; });
    Job onClock = clock.delay(std::chrono::milliseconds::max(), [&] { ++runs; });
    settle(scope, 50ms);
    clock.advance(24h);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(onPool.isActive());
    EXPECT_TRUE(onClock.isActive());
}

TEST(TasksTest, LaunchRunsWorkAndCancelAllStopsPendingWork) {
    TaskScope scope;
    std::promise<void> launched;
    scope.launch([&] { launched.set_value(); });
    launched.get_future().wait();

    // Both jobs have 50 ms to go when the cancel comes, so neither body may run at all. The settle
    // afterwards also shows that the scope still takes work.
    std::atomic<int> runs{0};
    Job a = scope.delay(50ms, [&] { ++runs; });
    Job b = scope.loop(
        [&]() -> std::optional<std::chrono::milliseconds> {
            ++runs;
            return 1ms;
        },
        50ms);
    scope.cancelAll();
    EXPECT_FALSE(a.isActive());
    EXPECT_FALSE(b.isActive());
    settle(scope, 150ms);
    EXPECT_EQ(runs, 0);
}

TEST(TasksTest, LoopRepeatsUntilNullopt) {
    TaskScope scope;
    std::atomic<int> rounds{0};
    Job job = scope.loop(
        [&]() -> std::optional<std::chrono::milliseconds> { return ++rounds < 5 ? std::optional(5ms) : std::nullopt; });
    ASSERT_TRUE(waitUntil([&] { return !job.isActive(); }));
    EXPECT_EQ(rounds, 5);
    settle(scope, 50ms);
    EXPECT_EQ(rounds, 5);
}

TEST(TasksTest, LoopCancelledFromOutsideStartsNoNewRound) {
    std::atomic<int> rounds{0};
    TaskScope scope;  // goes first: it waits for a round that had begun before the cancel
    Job job = scope.loop([&]() -> std::optional<std::chrono::milliseconds> {
        ++rounds;
        return 1ms;
    });
    ASSERT_TRUE(waitUntil([&] { return rounds >= 3; }));
    job.cancel();
    // Read after the cancel, but a round that began earlier may not have counted itself yet. With
    // 3 seen here, 4 is still allowed and 5 is a failure.
    const int seen = rounds;
    EXPECT_FALSE(job.isActive());
    settle(scope, 50ms);
    EXPECT_LE(rounds, seen + 1);  // only a round that had already begun may finish
}

TEST(TasksTest, LoopCancelledInsideItsRoundCompletesThatRoundOnly) {
    TaskScope scope;
    std::atomic<int> rounds{0};
    std::atomic<bool> finishedThird{false};
    // The loop may start on a pool thread before scope.loop has returned, so the body cannot
    // simply read `job`. It takes the handle from the future instead, and waits there if the third
    // round comes first.
    std::promise<Job> handle;
    std::shared_future<Job> self = handle.get_future().share();
    Job job = scope.loop([&]() -> std::optional<std::chrono::milliseconds> {
        if (++rounds == 3) {
            self.get().cancel();
            finishedThird = true;
        }
        // The third round still asks for another one, but its own cancel wins.
        return 1ms;
    });
    handle.set_value(job);
    ASSERT_TRUE(waitUntil([&] { return finishedThird.load(); }));
    settle(scope, 50ms);
    EXPECT_EQ(rounds, 3);
}

TEST(TasksTest, LoopRoundsNeverOverlap) {
    TaskScope scope;
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::atomic<int> rounds{0};
    Job job = scope.loop([&]() -> std::optional<std::chrono::milliseconds> {
        // exchange returns the old value, so true means another round was still inside. The sleep
        // keeps each round open long enough for an overlap to show.
        if (inside.exchange(true)) overlapped = true;
        std::this_thread::sleep_for(1ms);
        inside = false;
        // A delay of 0 ms makes the next round due at once, the case most likely to overlap.
        return ++rounds < 30 ? std::optional(0ms) : std::nullopt;
    });
    ASSERT_TRUE(waitUntil([&] { return !job.isActive(); }));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(rounds, 30);
}

TEST(TasksTest, ExceptionsArePrintedAndThePoolGoesOn) {
    TaskScope scope;
    testing::internal::CaptureStderr();
    // Twice as many throwers as threads: if a throw cost the pool its thread, the threads would
    // run out before the tasks did.
    const std::size_t throwers = 2 * platform::tasks::poolSize();
    std::atomic<std::size_t> thrown{0};
    for (std::size_t i = 0; i < throwers; ++i) {
        scope.launch([&] {
            ++thrown;
            throw std::runtime_error("boom in task");
        });
    }
    // A loop whose second round throws goes on with its previous delay.
    std::atomic<int> rounds{0};
    Job loop = scope.loop([&]() -> std::optional<std::chrono::milliseconds> {
        const int r = ++rounds;
        if (r == 2) throw std::logic_error("loop round failed");
        // Round 1 asks for 1 ms, round 2 throws, round 3 runs after that same 1 ms and round 4
        // ends the loop, hence the 4 expected below.
        return r < 4 ? std::optional(1ms) : std::nullopt;
    });
    ASSERT_TRUE(waitUntil([&] { return thrown == throwers && !loop.isActive(); }));

    std::atomic<std::size_t> ran{0};
    for (std::size_t i = 0; i < throwers; ++i) scope.launch([&] { ++ran; });
    // Kept in a variable so that the capture of stderr ends before the result is checked.
    const bool allRan = waitUntil([&] { return ran == throwers; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(allRan);
    EXPECT_EQ(rounds, 4);
    EXPECT_NE(err.find("boom in task"), std::string::npos);
    EXPECT_NE(err.find("loop round failed"), std::string::npos);
}

TEST(TasksTest, ScopeDestructorCancelsPendingAndWaitsForRunningWork) {
    std::atomic<int> pendingRuns{0};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    // Declared outside the block so that the handle can still be asked once its scope is gone.
    Job pending;
    {
        TaskScope scope;
        // Due well after the scope ends, however long the running round takes to start.
        pending = scope.delay(2s, [&] { ++pendingRuns; });
        scope.launch([&] {
            started = true;
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        // Without this wait the scope could end before the job has begun, and cancel it instead of
        // waiting for it.
        ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    }
    EXPECT_TRUE(finished);  // the destructor waited for the running round
    EXPECT_FALSE(pending.isActive());
    TaskScope other;
    // Longer than the 2 s delay, so a job that had outlived its scope would have run by now. It
    // needs a scope of its own because the first has ended.
    settle(other, 2500ms);
    EXPECT_EQ(pendingRuns, 0);
}

TEST(TasksTest, ChannelKeepsSendOrderAcrossProducers) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    Channel<std::pair<int, int>> channel;
    channel.send({-1, 0});  // sent before consume(): handled first
    TaskScope scope;
    std::vector<std::pair<int, int>> received;  // touched by one handler at a time
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::atomic<int> count{0};
    Job consumer = channel.consume(scope, [&](std::pair<int, int>&& item) {
        if (inside.exchange(true)) overlapped = true;
        received.push_back(item);
        inside = false;
        // Counted last, after the item is stored: once the test sees the full count it may read
        // `received` without a lock.
        ++count;
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) channel.send({p, i});
        });
    }
    for (auto& t : producers) t.join();
    // 4 producers with 2000 items each, plus the one sent up front: 8001.
    ASSERT_TRUE(waitUntil([&] { return count == kProducers * kPerProducer + 1; }));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(received.front(), std::make_pair(-1, 0));
    std::vector<int> next(kProducers, 0);
    for (std::size_t k = 1; k < received.size(); ++k) {
        // Order is promised per producer only; how the producers interleave is open. next[p] is
        // the number expected from producer p, so a lost, repeated or swapped item fails here.
        auto [p, i] = received[k];
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
    }
    // Running out of items does not end a consumer; it stays until it is cancelled.
    EXPECT_TRUE(consumer.isActive());
}

TEST(TasksTest, ChannelStopsConsumingWhenCancelledAndTryReceiveTakesTheRest) {
    Channel<int> channel;
    EXPECT_EQ(channel.tryReceive(), std::nullopt);
    TaskScope scope;
    std::atomic<int> handled{0};
    Job consumer = channel.consume(scope, [&](int&& v) {
        if (v == 1) throw std::runtime_error("bad item");  // the next items still come
        ++handled;
    });
    // Starts before the item that throws is sent, to keep the expected error text out of the
    // test's output.
    testing::internal::CaptureStderr();
    channel.send(1);
    channel.send(2);
    const bool got = waitUntil([&] { return handled == 1; });
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got);
    consumer.cancel();
    EXPECT_FALSE(consumer.isActive());
    // Items sent after the cancel stay queued, and tryReceive hands them out in send order. On an
    // empty channel it returns nullopt instead of waiting.
    channel.send(3);
    channel.send(4);
    settle(scope, 50ms);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(channel.tryReceive(), 3);
    EXPECT_EQ(channel.tryReceive(), 4);
    EXPECT_EQ(channel.tryReceive(), std::nullopt);
}

TEST(Scheduler, AManualClockRunsDueWorkInTimeOrderOnAdvanceAndNeverCancelledWork) {
    testsupport::ManualScheduler clock;
    Scheduler& scheduler = clock;
    std::vector<std::string> ran;
    const auto record = [&](std::string name) {
        // The name is copied because the returned function outlives this call. The time is read
        // when it runs, so the entry shows what the clock said at that moment.
        return [&ran, &scheduler, name] { ran.push_back(name + "@" + std::to_string(scheduler.now().count())); };
    };
    // Scheduled before the two 10 ms delays, so running work in the order it was added would fail.
    scheduler.delay(30ms, record("c"));
    Job cancelled = scheduler.delay(10ms, record("never"));
    scheduler.delay(10ms, [&] {
        record("a")();
        scheduler.delay(5ms, record("b"));  // falls due within the same advance
    });
    Job launched = scheduler.launch(record("now"));
    cancelled.cancel();
    EXPECT_TRUE(launched.isActive());
    EXPECT_FALSE(cancelled.isActive());

    // On the manual clock even launched work waits for an advance; one of 0 ms is enough to run
    // what is already due.
    clock.advance(0ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"now@0"}));
    EXPECT_FALSE(launched.isActive());
    // The clock stops at each due time on its way to 20: "a" sees 10 and schedules "b" for 15,
    // which still falls within this advance. "c" is due at 30 and has to wait.
    clock.advance(20ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "a@10", "b@15"}));
    EXPECT_EQ(scheduler.now(), 20ms);
    clock.advance(100ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "a@10", "b@15", "c@30"}));
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(Scheduler, TaskScopeServesTheSameInterfaceOnThePool) {
    TaskScope scope;
    Scheduler& scheduler = scope;
    std::atomic<int> cancelledRuns{0};
    Job cancelled = scheduler.delay(20ms, [&] { ++cancelledRuns; });
    cancelled.cancel();
    std::promise<std::chrono::milliseconds> launched, delayed;
    // Only differences between readings of now() are compared, as the starting point of the pool's
    // clock is not part of the test.
    const std::chrono::milliseconds start = scheduler.now();
    scheduler.launch([&] { launched.set_value(scheduler.now()); });
    scheduler.delay(50ms, [&] { delayed.set_value(scheduler.now()); });
    EXPECT_GE(launched.get_future().get(), start);
    EXPECT_GE(delayed.get_future().get() - start, 50ms);
    // Checked once the 50 ms delay has run, so the cancelled job's 20 ms have passed too.
    EXPECT_EQ(cancelledRuns, 0);
    EXPECT_FALSE(cancelled.isActive());
}

TEST(TasksTest, BlockingWorkNeverStarvesTheSharedPoolNorTheOtherWay) {
    std::atomic<bool> release{false};
    std::atomic<int> blocked{0};
    // Occupies a thread until release is set. The count lets the test wait until the wanted number
    // of threads is really held.
    const auto hold = [&] {
        ++blocked;
        while (!release) std::this_thread::sleep_for(1ms);
    };
    {
        // Every shared thread held: blocking work still runs.
        TaskScope shared;
        for (std::size_t i = 0; i < platform::tasks::poolSize(); ++i) shared.launch(hold);
        ASSERT_TRUE(waitUntil([&] { return blocked == static_cast<int>(platform::tasks::poolSize()); }));
        TaskScope blocking(platform::tasks::Pool::Blocking);
        std::atomic<bool> ran{false};
        blocking.launch([&] { ran = true; });
        EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
        // Must come before the block ends: the scopes wait for their running work, and the holds
        // return only once this is set.
        release = true;
    }
    // Can be reset now because the shared scope has ended, so none of its holds is left to miss
    // the release.
    release = false;
    blocked = 0;
    {
        // Every blocking thread held: the shared pool goes on.
        TaskScope blocking(platform::tasks::Pool::Blocking);
        for (int i = 0; i < 4; ++i) blocking.launch(hold);
        // The four holds must all be running at once, so this passes only with at least four
        // blocking threads.
        ASSERT_TRUE(waitUntil([&] { return blocked == 4; }));
        TaskScope shared;
        std::atomic<bool> ran{false};
        shared.launch([&] { ran = true; });
        EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
        release = true;
    }
}

// Nested fork-joins run every index once, never on more than the caller and
// helperLimit() pool threads together, and a failure surfaces as the lowest
// failing index's exception after the bodies already running have returned.
TEST(TasksTest, ForEachIndexRunsEachIndexOnceNestedWithinTheHelperLimit) {
    constexpr std::size_t OUTER = 16, INNER = 64;
    std::vector<std::atomic<int>> runs(OUTER * INNER);
    std::atomic<int> busy = 0, mostBusy = 0;
    platform::tasks::forEachIndex(OUTER, [&](std::size_t i) {
        platform::tasks::forEachIndex(INNER, [&](std::size_t j) {
            const int now = ++busy;
            // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop
            // ends once the value is stored or another thread has stored one at least as high:
            // with now 3 and seen 2 it tries to store 3, and gives up if it then finds 4.
            for (int seen = mostBusy; now > seen && !mostBusy.compare_exchange_weak(seen, now);) {}
            // volatile keeps the loop from being removed, so that bodies last long enough to
            // overlap.
            volatile double sink = 0;
            for (int k = 0; k < 20000; ++k) sink = sink + k;
            // Each pair has a slot of its own: i = 1, j = 3 counts in 1 * 64 + 3 = 67.
            ++runs[i * INNER + j];
            --busy;
        });
    });
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
    // The nested calls share one limit: helpers are not added afresh for each outer index.
    EXPECT_LE(static_cast<std::size_t>(mostBusy.load()), platform::tasks::helperLimit() + 1);

    struct Case {
        std::vector<std::size_t> failing;
        std::string expected;
    };
    // With 3, 40 and 90 failing, 3 must come out even if 40 throws earlier in time. Index 99 is
    // the last one, so a failure at the very end must not get lost.
    for (const Case& c : {Case{{5}, "5"}, Case{{3, 40, 90}, "3"}, Case{{99}, "99"}}) {
        std::atomic<int> running = 0;
        try {
            platform::tasks::forEachIndex(100, [&](std::size_t i) {
                ++running;
                for (std::size_t f : c.failing)
                    if (i == f) {
                        --running;
                        throw std::runtime_error(std::to_string(i));
                    }
                --running;
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.expected);
            // No body may still be running when the exception arrives, since the bodies refer to
            // locals of this block.
            EXPECT_EQ(running.load(), 0);
        }
    }
}

// Render threads (forEachIndex's helpers, and jobs of Pool::Render) run with a
// raised nice value, so that the server's threads win a core over a render.
TEST(TasksTest, RenderThreadsRunAtALowerPriorityThanTheirCaller) {
    // On Linux the nice value belongs to the thread, and passing a thread id reads that one thread
    // only.
    const auto niceHere = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    const int caller = niceHere();
    // 19 is the highest nice value Linux has, so a caller already there expects its helpers at 19
    // too.
    const int expected = std::min(19, caller + platform::tasks::RENDER_NICE_INCREMENT);
    const auto callerThread = std::this_thread::get_id();

    std::mutex mutex;
    std::vector<int> helperNices;
    const auto helpersSeen = [&] {
        std::lock_guard lock(mutex);
        return !helperNices.empty();
    };
    // On a busy machine the low-priority helpers may get no core before the
    // caller has run every index alone: fork-joins run until one has helped.
    const auto fork = [&] {
        platform::tasks::forEachIndex(64, [&](std::size_t) {
            std::this_thread::sleep_for(2ms);
            if (std::this_thread::get_id() == callerThread) return;
            std::lock_guard lock(mutex);
            helperNices.push_back(niceHere());
        });
        // With no helpers allowed there is nothing to wait for; without this part the test would
        // repeat the fork-join for the full 60 s.
        return helpersSeen() || platform::tasks::helperLimit() == 0;
    };
    waitUntil(fork, 60s);
    if (platform::tasks::helperLimit() > 0) {
        EXPECT_FALSE(helperNices.empty());
    }
    for (int nice : helperNices) EXPECT_EQ(nice, expected);
    EXPECT_EQ(niceHere(), caller);  // the caller keeps its own

    TaskScope render(platform::tasks::Pool::Render);
    std::promise<int> jobNice;
    render.launch([&] { jobNice.set_value(niceHere()); });
    EXPECT_EQ(jobNice.get_future().get(), expected);
}

// As the destructor does, but the scope goes on taking jobs.
TEST(TasksTest, CancelAllAndWaitWaitsForTheRunningRoundAndTheScopeGoesOn) {
    std::promise<void> started, again;
    std::atomic<bool> finished{false};
    Job pending;
    TaskScope scope;  // last: its jobs end before what they use goes
    // Serves as a flag: its hour will not run out during the test, so it turns inactive only when
    // the cancel reaches it.
    pending = scope.delay(1h, [] {});
    // The running round ends only once the cancel has come.
    scope.launch([&] {
        started.set_value();
        while (pending.isActive()) std::this_thread::yield();
        finished = true;
    });
    // Makes sure that the job is running; a cancel before its start could drop it, and `finished`
    // would stay false.
    started.get_future().wait();
    scope.cancelAllAndWait();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(pending.isActive());
    scope.launch([&] { again.set_value(); });
    again.get_future().wait();
}

// A dedicated thread runs each call on a stack of the asked size: a recursion
// twice as deep as a default thread's whole stack goes through.
TEST(TasksTest, DedicatedThreadRunsCallsOnAStackOfTheAskedSize) {
    const std::size_t defaultBytes = defaultThreadStackBytes();
    ASSERT_GT(defaultBytes, 0u);
    for (const std::size_t factor : {4u, 8u}) {
        SCOPED_TRACE(factor);
        const std::size_t asked = factor * defaultBytes;
        platform::tasks::DedicatedThread thread(asked);
        // With a default stack of 8 MiB this is 16 MiB / 16 KiB = 1024 frames. That overruns a
        // default stack but leaves room on the smallest asked one, 32 MiB.
        const std::size_t frames = 2 * defaultBytes / (16 * 1024);
        const auto [onThread, stackBytes, depth] = thread.run([&] {
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            std::size_t bytes = 0;
            pthread_attr_getstacksize(&attributes, &bytes);
            pthread_attr_destroy(&attributes);
            return std::tuple{thread.isCurrent(), bytes, descend(frames)};
        });
        EXPECT_TRUE(onThread);
        // At least, not exactly: the system may round a stack size up.
        EXPECT_GE(stackBytes, asked);
        EXPECT_EQ(depth, frames + 1);
        EXPECT_FALSE(thread.isCurrent());
    }
}

// Calls from several threads run one at a time on the one thread; a call made
// from the thread runs at once, and an exception reaches the caller only.
TEST(TasksTest, DedicatedThreadRunsOneCallAtATimeAndHandsBackExceptions) {
    platform::tasks::DedicatedThread thread(std::size_t{1} << 20);
    int inside = 0;  // touched only on the thread
    int most = 0;
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                thread.run([&] {
                    most = std::max(most, ++inside);
                    // Reads `inside` without raising it, since a nested call is meant to run while
                    // its outer call is still open. Queued behind the outer call, it would wait
                    // for itself for ever.
                    thread.run([&] { most = std::max(most, inside); });  // nested: no deadlock
                    --inside;
                });
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    // Read on the thread itself, like each other access, so the plain ints need no lock. A result
    // of 1 means that no two outer calls were ever open together.
    EXPECT_EQ(thread.run([&] { return most; }), 1);
    EXPECT_THROW(thread.run([] { throw std::runtime_error("call failed"); }), std::runtime_error);
    // The exception before this must not have ended the thread or blocked its queue.
    EXPECT_EQ(thread.run([] { return 7; }), 7);
}
