#pragma once
// The one background runtime: a shared pool of threads with timers. Every
// store and loop schedules its work here through a TaskScope, so that
// destroying the owner cancels its work and nothing outlives it.
//
// Exceptions escaping a task are caught and printed on stderr; the pool
// thread goes on. A loop round that throws ends, and the loop goes on after
// the same delay as last time (the first delay for the first round).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::tasks {

namespace detail {
class JobState;
class ScopeState;

// A joinable thread with a stack of the given size (0: the system's default).
// The runtime's threads are all made here.
class Thread {
public:
    Thread(std::size_t stackBytes, std::function<void()> body);
    ~Thread();  // joins, unless detached
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool isCurrent() const;
    void join();
    void detach();

private:
    struct Handle;
    std::shared_ptr<Handle> handle_;
};
}  // namespace detail

// max(2, hardware_concurrency). The pools start together on first use of any
// of them, so before the first TaskScope: an owner made later goes at exit
// while they still run its jobs. They are joined at exit, after those owners.
std::size_t poolSize();

// For the orderly exit, once nothing schedules work any more: running jobs
// and forEachIndex helpers finish, queued and later ones never run, and
// forEachIndex computes on its caller alone. Never call it from a pool thread.
void stopRuntimes();

class Job {  // copyable handle; an empty Job is inactive
public:
    // What a handle reaches: TaskScope's jobs, or the jobs of another
    // Scheduler (a manual clock in tests).
    class Control {
    public:
        virtual ~Control() = default;
        virtual void cancel() = 0;
        virtual bool isActive() = 0;
        // One more run of a pump's step; every other job ignores it.
        virtual void poke() {}
    };

    Job() = default;
    explicit Job(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    // A waiting delay or a future loop round never runs; a round already running completes.
    void cancel() const;
    // Scheduled or running, not finished and not cancelled.
    bool isActive() const;

private:
    friend void pokePump(const Job& job);
    std::shared_ptr<Control> control_;
};

// Where one-off and delayed work is scheduled. TaskScope serves it on the
// pool; a manual clock serves it in tests, so that waits hold no thread and
// tests need no sleeping.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual Job launch(std::function<void()> work) = 0;
    virtual Job delay(std::chrono::milliseconds wait, std::function<void()> work) = 0;
    // The scheduler's monotonic clock.
    virtual std::chrono::milliseconds now() const = 0;
};

// Where a scope's jobs run: the shared pool, or four threads kept for work
// that blocks on the network (posts to peers, WebSocket sessions), so that a
// slow peer never starves the shared pool, or the render threads: long
// computations at a lower scheduling priority (nice raised by
// RENDER_NICE_INCREMENT), so that the server's threads always win a core
// while they run. forEachIndex's helpers are render threads.
enum class Pool { Shared, Blocking, Render };

// How much a render thread raises its nice value when it starts (capped at 19).
// Enough for the server's threads to win a core, little enough that a render
// beside other programs' busy processes still gets a fair part of one (beside
// two busy processes a core, a render thread at +10 gets under 2% of one).
inline constexpr int RENDER_NICE_INCREMENT = 3;

class TaskScope final : public Scheduler {  // owned by each store or long-lived component
public:
    explicit TaskScope(Pool pool = Pool::Shared);
    // Cancels every job of the scope and waits for the rounds running right
    // now. Never call it from one of the scope's own jobs.
    ~TaskScope() override;
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    Job launch(std::function<void()> work) override;
    Job delay(std::chrono::milliseconds wait, std::function<void()> work) override;
    // steady_clock.
    std::chrono::milliseconds now() const override;
    // Runs body, then again after the delay it returns; std::nullopt ends the
    // loop. Rounds never overlap.
    Job loop(std::function<std::optional<std::chrono::milliseconds>()> body, std::chrono::milliseconds firstDelay = {});
    void cancelAll();
    // As cancelAll(), then waits for the rounds running right now; the scope
    // stays open. Never call it from one of the scope's own jobs.
    void cancelAllAndWait();
    // What the destructor does, for the orderly exit while the owner lives
    // on: every job cancelled, the running rounds waited for, and jobs
    // scheduled later never run.
    void close();

    // Building block for serial consumers: step runs on a strand of the pool
    // each time the job is poked (pokePump) and again while it returns true.
    // Pokes while a step is pending or running are merged.
    Job pump(std::function<bool()> step);

private:
    Job adopt(std::shared_ptr<detail::JobState> state);
    // Cancels every job and waits for the rounds running; a closed scope runs nothing scheduled later.
    void cancelAndWait(bool close);
    std::shared_ptr<detail::ScopeState> state_;
};

// Asks a pump job for one more run of its step; does nothing on other jobs.
void pokePump(const Job& job);

// Fork-join on the render threads: runs body(i) for every i in [0, count) on
// the calling thread and on idle render threads, and returns when all have
// run. Indexes are taken in increasing order. Work from every caller together
// holds at most helperLimit() render threads, so with the caller at most
// cores - 1 threads compute, and those at a lower priority than the server
// and the shared pool's timers, which stay responsive. Calls nest: a body may call it again; the
// caller itself works through the indexes, so it never waits on a queued job.
// When a body throws, indexes not yet taken are skipped and the exception of
// the lowest failing index is rethrown once the running bodies have returned.
void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& body);

// cores - 2 (at least 0): the render threads forEachIndex may hold at once.
std::size_t helperLimit();

// A thread of its own with a stack of stackBytes, for work that must all run
// on one thread (state bound to that thread, deep recursion). Calls run one
// at a time in the order they came; each caller waits for its call, whose
// exception reaches it. A call made on the thread itself runs at once.
// Destruction runs the calls still queued, then joins the thread.
class DedicatedThread {
public:
    explicit DedicatedThread(std::size_t stackBytes);
    ~DedicatedThread();
    DedicatedThread(const DedicatedThread&) = delete;
    DedicatedThread& operator=(const DedicatedThread&) = delete;

    bool isCurrent() const;
    // Runs call(context) on the thread and waits for it.
    void run(void (*call)(void*), void* context);
    template <class F>
    std::invoke_result_t<F&> run(F&& f) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            run(&invoke<F>, &f);
        } else {
            std::optional<R> result;
            auto call = [&] { result.emplace(f()); };
            run(&invoke<decltype(call)>, &call);
            return std::move(*result);
        }
    }

private:
    struct Call {
        void (*call)(void*);
        void* context;
        std::exception_ptr error{};
        std::atomic<bool> done{false};
    };

    template <class F>
    static void invoke(void* f) {
        (*static_cast<std::remove_reference_t<F>*>(f))();
    }
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Call*> queue_;
    std::atomic<bool> queued_{false};
    bool stopping_ = false;
    detail::Thread thread_;  // last: starts once the rest is ready
};

template <class T>
class Channel {  // unbounded, multi-producer
public:
    Channel() : state_(std::make_shared<State>()) {}

    // Never blocks; callable from any non-real-time thread.
    void send(T value) {
        std::vector<Job> consumers;
        {
            std::lock_guard lock(state_->mutex);
            state_->items.push_back(std::move(value));
            std::erase_if(state_->consumers, [](const Job& j) { return !j.isActive(); });
            consumers = state_->consumers;
        }
        for (const Job& job : consumers) pokePump(job);
    }

    std::optional<T> tryReceive() { return State::pop(*state_); }

    // Handles items one at a time, in send order, on the pool (a strand),
    // until the job is cancelled.
    Job consume(TaskScope& scope, std::function<void(T&&)> handler) {
        // The item is moved straight into a local, not through an optional:
        // GCC 12 at -O3 takes an optional's payload for uninitialized here.
        Job job = scope.pump([state = state_, handler = std::move(handler)]() {
            std::unique_lock lock(state->mutex);
            if (state->items.empty()) return false;
            T item(std::move(state->items.front()));
            state->items.pop_front();
            lock.unlock();
            handler(std::move(item));
            lock.lock();
            return !state->items.empty();
        });
        {
            std::lock_guard lock(state_->mutex);
            state_->consumers.push_back(job);
        }
        pokePump(job);  // items sent before consume() are handled too
        return job;
    }

private:
    struct State {
        std::mutex mutex;
        std::deque<T> items;
        std::vector<Job> consumers;

        static std::optional<T> pop(State& s) {
            std::lock_guard lock(s.mutex);
            if (s.items.empty()) return std::nullopt;
            std::optional<T> item(std::move(s.items.front()));
            s.items.pop_front();
            return item;
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace platform::tasks
