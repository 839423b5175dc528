#include "platform/Tasks.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/TypeName.hpp"

namespace platform::tasks {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;

// About a century: as good as never, and far from the timer clock's limit.
constexpr Millis kLongestWait = std::chrono::hours(24 * 365 * 100);

namespace {

void reportFailure(const char* what) {
    std::fprintf(stderr, "[VANTRO] background task failed: %s\n", what);
    std::fflush(stderr);
}

// Runs f; an escaping exception is printed and swallowed. Returns false then.
template <class F>
bool guarded(F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        reportFailure(messageOf(e).c_str());
    } catch (...) {
        reportFailure("unknown exception");
    }
    return false;
}

class Runtime {
public:
    // onStart runs first on each thread (e.g. to set its priority).
    explicit Runtime(std::size_t threads, void (*onStart)() = nullptr) {
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.push_back(std::make_unique<detail::Thread>(0, [this, onStart] {
                if (onStart) onStart();
                // Handlers catch their own exceptions; this only keeps the thread alive.
                while (!guarded([this] { io.run(); })) {}
            }));
        }
    }

    // Stops the pool: running handlers finish, queued ones never run. A
    // second call finds nothing to do. Objects still holding the runtime
    // keep io alive, so their timers stay valid.
    void shutdown() {
        std::lock_guard lock(stopping_);
        guard_.reset();
        io.stop();
        for (const auto& t : threads_) {
            if (t->isCurrent()) {
                t->detach();  // exit() called from a pool thread
            } else {
                t->join();
            }
        }
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io.get_executor()};
    std::vector<std::unique_ptr<detail::Thread>> threads_;
    std::mutex stopping_;
};

// Calls that wait on the network get threads of their own, so they never
// hold up the shared pool's timers and short tasks.
constexpr std::size_t kBlockingThreads = 4;

// Only ever raises the nice value, which needs no privilege; a thread that
// cannot keeps its priority.
void lowerThisThreadsPriority() {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, self);
    if (errno != 0) return;
    ::setpriority(PRIO_PROCESS, self, std::min(19, nice + RENDER_NICE_INCREMENT));
}

// The three pools, made together. A job of any pool may call forEachIndex,
// so the render threads must not go before the owner of a scope that still
// waits for such a job: one static, made before the first scope, goes after
// every owner made later. The pools stop in the order their work calls on
// each other: the callers first, the render threads they may hold last.
struct Runtimes {
    std::shared_ptr<Runtime> shared = std::make_shared<Runtime>(poolSize());
    std::shared_ptr<Runtime> blocking = std::make_shared<Runtime>(kBlockingThreads);
    std::shared_ptr<Runtime> render =
        std::make_shared<Runtime>(std::max<std::size_t>(1, helperLimit()), &lowerThisThreadsPriority);

    ~Runtimes() { stop(); }
    void stop() {
        shared->shutdown();
        blocking->shutdown();
        render->shutdown();
    }
};

Runtimes& runtimes() {
    static Runtimes all;
    return all;
}

std::shared_ptr<Runtime> runtimeOf(Pool pool) {
    switch (pool) {
        case Pool::Blocking: return runtimes().blocking;
        case Pool::Render: return runtimes().render;
        case Pool::Shared: break;
    }
    return runtimes().shared;
}

}  // namespace

std::size_t poolSize() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

void stopRuntimes() { runtimes().stop(); }

namespace detail {

struct Thread::Handle {
    std::function<void()> body;
    pthread_t thread{};
    bool joinable = false;
    std::mutex mutex;  // join or detach, once
};

Thread::Thread(std::size_t stackBytes, std::function<void()> body) : handle_(std::make_shared<Handle>()) {
    handle_->body = std::move(body);
    // The thread holds the handle too: a detached one may outlive this object.
    auto* held = new std::shared_ptr<Handle>(handle_);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = stackBytes > 0 ? pthread_attr_setstacksize(&attributes, stackBytes) : 0;
    if (error == 0) {
        error = pthread_create(
            &handle_->thread, &attributes,
            [](void* handle) -> void* {
                const std::unique_ptr<std::shared_ptr<Handle>> own(static_cast<std::shared_ptr<Handle>*>(handle));
                // An exception escaping the body ends the process, as with std::thread.
                [](Handle& h) noexcept { h.body(); }(**own);
                return nullptr;
            },
            held);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete held;
        throw std::system_error(error, std::generic_category(), "cannot start a thread");
    }
    handle_->joinable = true;
}

Thread::~Thread() { join(); }

bool Thread::isCurrent() const { return pthread_equal(pthread_self(), handle_->thread) != 0; }

void Thread::join() {
    std::lock_guard lock(handle_->mutex);
    if (!std::exchange(handle_->joinable, false)) return;
    pthread_join(handle_->thread, nullptr);
}

void Thread::detach() {
    std::lock_guard lock(handle_->mutex);
    if (std::exchange(handle_->joinable, false)) pthread_detach(handle_->thread);
}

class JobState final : public Job::Control, public std::enable_shared_from_this<JobState> {
public:
    using Round = std::function<std::optional<Millis>()>;
    enum class Kind { Once, Loop, Pump };

    JobState(std::shared_ptr<Runtime> rt, Kind kind) : runtime_(std::move(rt)), kind_(kind) {}

    // Set before the job starts.
    void setRound(Round round, Millis firstDelay = {}) {
        round_ = std::move(round);
        lastDelay_ = firstDelay;
    }
    void setStep(std::function<bool()> step) {
        step_ = std::move(step);
        strand_.emplace(asio::make_strand(runtime_->io));
    }

    void start(Millis wait) {
        std::lock_guard lock(mutex_);
        if (!cancelled_) scheduleLocked(wait);
    }

    void cancel() override {
        Round round;
        std::function<bool()> step;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_ || finished_) return;
            cancelled_ = true;
            if (timer_) timer_->cancel();
            if (!running_) {
                round = std::move(round_);
                step = std::move(step_);
            }
        }
        // The captures die here, outside the lock: their destructors may cancel other jobs.
    }

    bool isActive() override {
        std::lock_guard lock(mutex_);
        return !cancelled_ && !finished_;
    }

    bool isDone() {
        std::lock_guard lock(mutex_);
        return (cancelled_ || finished_) && !running_;
    }

    void waitIdle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !running_; });
    }

    void poke() override {
        if (kind_ != Kind::Pump) return;
        std::lock_guard lock(mutex_);
        pokeLocked();
    }

private:
    void scheduleLocked(Millis wait) {
        auto self = shared_from_this();
        if (wait <= Millis::zero()) {
            asio::post(runtime_->io, [self] { self->runRound(); });
            return;
        }
        if (!timer_) timer_.emplace(runtime_->io);
        // The timer counts nanoseconds: a longer wait would overflow it.
        timer_->expires_after(std::min(wait, kLongestWait));
        // The cancelled flag decides, not the error code: a timer that already
        // fired may still have its handler queued when cancel() comes.
        timer_->async_wait([self](const boost::system::error_code&) { self->runRound(); });
    }

    void runRound() {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_ || finished_) return;
            running_ = true;
        }
        std::optional<Millis> next;
        const bool ok = guarded([&] { next = round_(); });
        Round dropped;
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            if (!ok && kind_ == Kind::Loop) next = lastDelay_;
            if (!cancelled_ && next && kind_ == Kind::Loop) {
                lastDelay_ = *next;
                scheduleLocked(*next);
            } else {
                finished_ = !cancelled_;
                dropped = std::move(round_);
            }
            idle_.notify_all();
        }
    }

    void pokeLocked() {
        if (cancelled_ || finished_ || pokePending_) return;
        pokePending_ = true;
        asio::post(*strand_, [self = shared_from_this()] { self->runStep(); });
    }

    void runStep() {
        {
            std::lock_guard lock(mutex_);
            pokePending_ = false;
            if (cancelled_) return;
            running_ = true;
        }
        bool more = true;  // after a failure, the next step finds out whether work is left
        guarded([&] { more = step_(); });
        std::function<bool()> dropped;
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            if (cancelled_) {
                dropped = std::move(step_);
            } else if (more) {
                pokeLocked();
            }
            idle_.notify_all();
        }
    }

    std::shared_ptr<Runtime> runtime_;
    const Kind kind_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool cancelled_ = false;
    bool finished_ = false;
    bool running_ = false;
    bool pokePending_ = false;
    Millis lastDelay_{};
    std::optional<asio::steady_timer> timer_;
    std::optional<asio::strand<asio::io_context::executor_type>> strand_;
    Round round_;
    std::function<bool()> step_;
};

class ScopeState {
public:
    explicit ScopeState(Pool pool) : runtime(platform::tasks::runtimeOf(pool)) {}

    const std::shared_ptr<Runtime> runtime;

    // False when the scope is closing: the job must not start.
    bool add(const std::shared_ptr<JobState>& job) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (jobs_.size() >= pruneAt_) {
            std::erase_if(jobs_, [](const auto& j) { return j->isDone(); });
            pruneAt_ = std::max<std::size_t>(16, 2 * jobs_.size());
        }
        jobs_.push_back(job);
        return true;
    }

    std::vector<std::shared_ptr<JobState>> jobs(bool close) {
        std::lock_guard lock(mutex_);
        if (close) closed_ = true;
        return jobs_;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<JobState>> jobs_;
    std::size_t pruneAt_ = 16;
    bool closed_ = false;
};

}  // namespace detail

void Job::cancel() const {
    if (control_) control_->cancel();
}

bool Job::isActive() const { return control_ && control_->isActive(); }

void pokePump(const Job& job) {
    if (job.control_) job.control_->poke();
}

TaskScope::TaskScope(Pool pool) : state_(std::make_shared<detail::ScopeState>(pool)) {}

TaskScope::~TaskScope() { close(); }

void TaskScope::close() { cancelAndWait(/*close=*/true); }

void TaskScope::cancelAndWait(bool close) {
    const auto jobs = state_->jobs(close);
    for (const auto& job : jobs) job->cancel();
    for (const auto& job : jobs) job->waitIdle();
}

void TaskScope::cancelAll() {
    for (auto& job : state_->jobs(/*close=*/false)) job->cancel();
}

void TaskScope::cancelAllAndWait() { cancelAndWait(/*close=*/false); }

Job TaskScope::adopt(std::shared_ptr<detail::JobState> state) {
    if (!state_->add(state)) state->cancel();
    return Job(std::move(state));
}

Millis TaskScope::now() const {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}

Job TaskScope::launch(std::function<void()> work) { return delay(Millis::zero(), std::move(work)); }

Job TaskScope::delay(Millis wait, std::function<void()> work) {
    auto state = std::make_shared<detail::JobState>(state_->runtime, detail::JobState::Kind::Once);
    state->setRound([work = std::move(work)]() -> std::optional<Millis> {
        work();
        return std::nullopt;
    });
    Job job = adopt(state);
    state->start(wait);
    return job;
}

Job TaskScope::loop(std::function<std::optional<Millis>()> body, Millis firstDelay) {
    auto state = std::make_shared<detail::JobState>(state_->runtime, detail::JobState::Kind::Loop);
    state->setRound(std::move(body), firstDelay);
    Job job = adopt(state);
    state->start(firstDelay);
    return job;
}

Job TaskScope::pump(std::function<bool()> step) {
    auto state = std::make_shared<detail::JobState>(state_->runtime, detail::JobState::Kind::Pump);
    state->setStep(std::move(step));
    return adopt(std::move(state));
}

namespace {

std::atomic<std::size_t> helpersInUse{0};

// One forEachIndex call; helpers that start after it returned find no index left.
struct ForkJoin {
    ForkJoin(std::size_t count, const std::function<void(std::size_t)>& body) : count(count), body(&body) {}

    const std::size_t count;
    const std::function<void(std::size_t)>* body;  // read only after taking an index
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable allDone;
    std::size_t finished = 0;  // indexes run or skipped
    std::size_t failedIndex = SIZE_MAX;
    std::exception_ptr failure;

    // Takes indexes until none is left. After a failure the rest are taken
    // but skipped, so that `finished` still reaches `count`.
    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            if (!failed.load()) {
                try {
                    (*body)(i);
                } catch (...) {
                    std::lock_guard lock(mutex);
                    if (i < failedIndex) {
                        failedIndex = i;
                        failure = std::current_exception();
                    }
                    failed = true;
                }
            }
            std::lock_guard lock(mutex);
            if (++finished == count) allDone.notify_all();
        }
    }
};

}  // namespace

std::size_t helperLimit() {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::min(cores > 2 ? cores - 2 : 0, poolSize());
}

void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    if (count == 1) {
        body(0);
        return;
    }
    auto job = std::make_shared<ForkJoin>(count, body);
    // Reserve helper slots; each helper gives its slot back when it ends.
    const std::size_t limit = helperLimit();
    std::size_t helpers = 0;
    std::size_t inUse = helpersInUse.load();
    while (helpers < count - 1 && inUse < limit) {
        if (helpersInUse.compare_exchange_weak(inUse, inUse + 1)) {
            ++helpers;
            ++inUse;
        }
    }
    const auto rt = runtimeOf(Pool::Render);
    for (std::size_t h = 0; h < helpers; ++h)
        asio::post(rt->io, [job] {
            job->work();
            helpersInUse.fetch_sub(1);
        });
    job->work();
    {
        std::unique_lock lock(job->mutex);
        job->allDone.wait(lock, [&] { return job->finished == count; });
    }
    if (job->failure) std::rethrow_exception(job->failure);
}

namespace {

// Calls to a dedicated thread can take tens of microseconds and come back to
// back, so both sides yield briefly before sleeping: that spares two thread
// wake-ups per call.
constexpr std::chrono::microseconds kSpinWindow{100};

template <class Ready>
bool spinUntil(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpinWindow;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

DedicatedThread::DedicatedThread(std::size_t stackBytes) : thread_(stackBytes, [this] { loop(); }) {}

DedicatedThread::~DedicatedThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool DedicatedThread::isCurrent() const { return thread_.isCurrent(); }

void DedicatedThread::run(void (*call)(void*), void* context) {
    if (isCurrent()) {
        call(context);
        return;
    }
    Call task{call, context};
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(&task);
        queued_.store(true, std::memory_order_release);
    }
    wake_.notify_one();
    if (!spinUntil([&] { return task.done.load(std::memory_order_acquire); })) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return task.done.load(std::memory_order_acquire); });
    }
    if (task.error) std::rethrow_exception(task.error);
}

void DedicatedThread::loop() {
    for (;;) {
        spinUntil([&] { return queued_.load(std::memory_order_acquire); });
        Call* task = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = queue_.front();
            queue_.pop_front();
            queued_.store(!queue_.empty(), std::memory_order_release);
        }
        try {
            task->call(task->context);
        } catch (...) {
            task->error = std::current_exception();
        }
        {
            // Under the lock, so that a caller about to sleep cannot miss it.
            std::lock_guard lock(mutex_);
            task->done.store(true, std::memory_order_release);
        }
        finished_.notify_all();
    }
}

}  // namespace platform::tasks
