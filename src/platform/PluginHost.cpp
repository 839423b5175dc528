#include "platform/PluginHost.hpp"

#include "platform/JsStoppedPlugins.hpp"
#include "platform/PluginClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// The descriptors the helper finds its two ends on.
constexpr int CONTROL_FD = 3;
constexpr int MEMORY_FD = 4;

enum class Request : std::uint32_t { Effect, Transformation, Probe, Raw };

// The start of the shared memory; the rest is the variable area, which holds
// the request's code and parameters, then the answer's printed text and data.
// Either side grows the file when the variable area is too small; the other
// maps it again. The supervisor checks every size the helper wrote, since
// plugins run there.
struct Shared {
    // Calls come back to back, so each side looks at these for a while before
    // it sleeps on the socket (saying so), and is woken by a byte only then:
    // that spares two process wake-ups per call.
    std::atomic<std::uint32_t> requested;  // the number of the latest request
    std::atomic<std::uint32_t> answered;   // and of the latest answer
    std::atomic<std::uint32_t> helperAsleep;
    std::atomic<std::uint32_t> supervisorAsleep;
    // request
    Request request;
    std::uint32_t pluginKind;
    std::uint32_t inputCount;
    std::uint32_t limitMs;
    std::uint64_t codeBytes;
    std::uint64_t parameterCount;
    // answer
    std::uint32_t succeeded;
    std::uint32_t stopped;  // a time or heap stop in this call
    std::uint32_t failure;  // JsEngine::PluginFailure of a probe
    std::uint64_t printedBytes;
    std::uint64_t answerBytes;
    alignas(64) float frames[JsEngine::INPUT_BUFFER_COUNT][JsEngine::FRAME_SIZE];  // the effect frame is the first
    alignas(64) float output[JsEngine::FRAME_SIZE];
    alignas(64) char variable[];
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

constexpr std::size_t INITIAL_BYTES = sizeof(Shared) + (std::size_t{256} << 10);
constexpr std::chrono::microseconds SPIN_WINDOW{100};
// How often a waiting supervisor looks whether its helper was stopped.
constexpr std::chrono::milliseconds HEALTH_LOOK_PERIOD{100};

enum class Wait { Changed, Ended, TimedOut };

// Waits until `counter` is no longer `seen`: looking for the spin window,
// then asleep on the socket, with `asleep` set while it may sleep. A socket
// that ends, or a deadline that passes, ends the wait.
Wait awaitChange(const std::atomic<std::uint32_t>& counter, std::uint32_t seen, std::atomic<std::uint32_t>& asleep,
                 int socket, std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto spinUntil = std::chrono::steady_clock::now() + SPIN_WINDOW;
    while (counter.load(std::memory_order_acquire) == seen) {
        if (std::chrono::steady_clock::now() >= spinUntil) break;
        std::this_thread::yield();
    }
    for (;;) {
        if (counter.load(std::memory_order_acquire) != seen) return Wait::Changed;
        asleep.store(1);
        if (counter.load() != seen) {
            asleep.store(0);
            return Wait::Changed;
        }
        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd wait{socket, POLLIN, 0};
        const int ready = ::poll(&wait, 1, timeout);
        asleep.store(0);
        if (ready < 0 && errno != EINTR) return Wait::Ended;
        if (ready == 0) return counter.load() != seen ? Wait::Changed : Wait::TimedOut;
        if (ready > 0) {
            // A wake-up byte, perhaps one sent after the change was seen.
            char byte = 0;
            const ssize_t got = ::recv(socket, &byte, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return counter.load() != seen ? Wait::Changed : Wait::Ended;
            }
        }
    }
}

// Publishes a new count and wakes the other side if it sleeps; false when the
// socket has ended.
bool publish(std::atomic<std::uint32_t>& counter, std::uint32_t value, const std::atomic<std::uint32_t>& asleep,
             int socket) {
    counter.store(value);
    if (asleep.load() == 0) return true;
    const char byte = 1;
    return ::send(socket, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 || errno == EAGAIN;
}
constexpr std::uint64_t MAXIMUM_BYTES = std::uint64_t{1} << 30;

// A mapping of the shared file that follows its growth.
class Mapping {
public:
    explicit Mapping(int fd) : fd_(fd) {}
    ~Mapping() { unmap(); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    Shared* operator->() const { return shared_; }
    Shared& operator*() const { return *shared_; }
    std::size_t variableBytes() const { return bytes_ - sizeof(Shared); }

    // Maps `bytes` of the file, growing it first when asked to.
    void map(std::size_t bytes, bool grow) {
        if (grow && ::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
            throw std::system_error(errno, std::generic_category(), "plugin host memory");
        }
        unmap();
        void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (at == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "plugin host memory");
        shared_ = static_cast<Shared*>(at);
        bytes_ = bytes;
    }

    // Follows a growth the other side made, as the file's size says (the
    // helper's word is not taken for it); false past MAXIMUM_BYTES.
    bool follow() {
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || static_cast<std::uint64_t>(status.st_size) > MAXIMUM_BYTES) return false;
        if (static_cast<std::size_t>(status.st_size) > bytes_) map(static_cast<std::size_t>(status.st_size), false);
        return true;
    }

    // Makes the variable area hold at least this much.
    void reserve(std::size_t variable) {
        if (variable <= variableBytes()) return;
        map(sizeof(Shared) + std::max(variable, 2 * variableBytes()), true);
    }

private:
    void unmap() {
        if (shared_) ::munmap(shared_, bytes_);
        shared_ = nullptr;
    }

    int fd_;
    Shared* shared_ = nullptr;
    std::size_t bytes_ = 0;
};

std::size_t alignedFloats(std::size_t bytes) { return (bytes + alignof(float) - 1) / alignof(float) * alignof(float); }

// ---- probe answers, as bytes -------------------------------------------------

void put(std::string& out, const void* data, std::size_t bytes) { out.append(static_cast<const char*>(data), bytes); }

void putText(std::string& out, const std::string& text) {
    const std::uint64_t size = text.size();
    put(out, &size, sizeof size);
    out += text;
}

void putFloats(std::string& out, const std::vector<float>& values) {
    const std::uint64_t size = values.size();
    put(out, &size, sizeof size);
    put(out, values.data(), values.size() * sizeof(float));
}

std::string encodeMeta(const JsEngine::PluginMeta& meta) {
    std::string out;
    put(out, &meta.codeHash, sizeof meta.codeHash);
    putText(out, meta.name);
    const std::uint64_t names = meta.paramNames.size();
    put(out, &names, sizeof names);
    for (const auto& name : meta.paramNames) putText(out, name);
    putFloats(out, meta.defaults);
    putFloats(out, meta.mins);
    putFloats(out, meta.maxs);
    return out;
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    template <class T>
    T value() {
        T out{};
        take(&out, sizeof out);
        return out;
    }
    std::string text() {
        const auto size = value<std::uint64_t>();
        if (size > bytes_.size()) return fail(), std::string();
        std::string out(bytes_.substr(0, size));
        bytes_.remove_prefix(size);
        return out;
    }
    std::vector<float> floats() {
        const auto size = value<std::uint64_t>();
        if (size > bytes_.size() / sizeof(float)) return fail(), std::vector<float>();
        std::vector<float> out(size);
        take(out.data(), size * sizeof(float));
        return out;
    }

private:
    void fail() { ok_ = false; }
    void take(void* into, std::size_t bytes) {
        if (bytes > bytes_.size()) return fail();
        if (bytes == 0) return;  // an empty list's data() may be null, which memcpy must not get
        std::memcpy(into, bytes_.data(), bytes);
        bytes_.remove_prefix(bytes);
    }
    std::string_view bytes_;
    bool ok_ = true;
};

std::optional<JsEngine::PluginMeta> decodeMeta(std::string_view bytes) {
    Reader reader(bytes);
    JsEngine::PluginMeta meta;
    meta.codeHash = reader.value<std::int32_t>();
    meta.name = reader.text();
    const auto names = reader.value<std::uint64_t>();
    for (std::uint64_t i = 0; reader.ok() && i < names; ++i) meta.paramNames.push_back(reader.text());
    meta.defaults = reader.floats();
    meta.mins = reader.floats();
    meta.maxs = reader.floats();
    if (!reader.ok()) return std::nullopt;
    return meta;
}

// ---- the helper ----------------------------------------------------------------

// One request, read from the shared memory and answered into it.
void serve(JsEngine& engine, Mapping& shared, std::ostringstream& printed) {
    Shared& in = *shared;
    if (in.codeBytes > shared.variableBytes() ||
        in.parameterCount > (shared.variableBytes() - alignedFloats(in.codeBytes)) / sizeof(float)) {
        in.codeBytes = in.parameterCount = 0;
    }
    const std::string code(in.variable, in.codeBytes);
    const float* parameterStart = reinterpret_cast<const float*>(in.variable + alignedFloats(in.codeBytes));
    const std::vector<float> parameters(parameterStart, parameterStart + in.parameterCount);
    std::string answer;
    bool succeeded = false;
    bool stopped = false;
    JsEngine::PluginFailure failure = JsEngine::PluginFailure::None;
    {
        const JsEngine::StoppedPluginScope stops;
        switch (in.request) {
            case Request::Effect: {
                const auto out = engine.eval(code, parameters, std::span<const float>(in.frames[0]));
                if ((succeeded = !out.empty())) std::copy(out.begin(), out.end(), shared->output);
                break;
            }
            case Request::Transformation: {
                std::array<std::span<const float>, JsEngine::INPUT_BUFFER_COUNT> views;
                const std::size_t count = std::min<std::size_t>(in.inputCount, views.size());
                for (std::size_t i = 0; i < count; ++i) views[i] = std::span<const float>(in.frames[i]);
                const auto out = engine.evalTransformationFrameByFrame(
                    code, parameters, std::span<const std::span<const float>>(views.data(), count));
                if ((succeeded = !out.empty())) std::copy(out.begin(), out.end(), shared->output);
                break;
            }
            case Request::Probe: {
                const ProbedPlugin probed =
                    PluginMetaProbe(engine, code, static_cast<JsEngine::PluginKind>(in.pluginKind));
                failure = probed.failure;
                succeeded = failure == JsEngine::PluginFailure::None;
                if (succeeded) answer = encodeMeta(probed.meta);
                break;
            }
            case Request::Raw:
                answer = engine.evalRaw(code, std::chrono::milliseconds(in.limitMs));
                succeeded = true;
                break;
        }
        stopped = stoppedInScope(code);
    }
    const std::string text = printed.str();
    printed.str({});
    shared.reserve(text.size() + answer.size());
    Shared& out = *shared;
    std::memcpy(out.variable, text.data(), text.size());
    std::memcpy(out.variable + text.size(), answer.data(), answer.size());
    out.printedBytes = text.size();
    out.answerBytes = answer.size();
    out.succeeded = succeeded;
    out.stopped = stopped;
    out.failure = static_cast<std::uint32_t>(failure);
}

}  // namespace

int runPluginHost(int argc, char** argv, std::span<const std::byte> pluginApiScript) {
    // Ends with the thread that started it, which lives as long as the
    // supervisor; a parent gone before this line is seen by its id.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 5 || ::getppid() != std::atol(argv[2])) return 1;
    // The supervisor alone ends it: a signal to the whole process group (a
    // terminal's Ctrl+C) lets the server finish the render in flight.
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal, SIG_IGN);
    // A helper that a plugin brings down leaves no core of its heap behind.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // What the engine prints goes back with each answer, to be printed by the
    // supervisor in its order.
    std::ostringstream printed;
    std::cout.rdbuf(printed.rdbuf());
    JsEngine::WatchSlices slices;
    slices.first = std::chrono::microseconds(std::atol(argv[3]));
    slices.then = std::chrono::microseconds(std::atol(argv[4]));
    JsEngine engine(pluginApiScript, slices);
    Mapping shared(MEMORY_FD);
    struct stat status {};
    if (::fstat(MEMORY_FD, &status) != 0) return 1;
    shared.map(static_cast<std::size_t>(status.st_size), false);
    // Served on the engine's own thread, so that no call hops threads here.
    return engine.exclusive([&](JsEngine& inside) {
        for (std::uint32_t served = 0;;) {
            if (awaitChange(shared->requested, served, shared->helperAsleep, CONTROL_FD, std::nullopt) !=
                Wait::Changed) {
                return 0;
            }
            served = shared->requested.load(std::memory_order_acquire);
            if (!shared.follow()) return 1;
            serve(inside, shared, printed);
            if (!publish(shared->answered, served, shared->supervisorAsleep, CONTROL_FD)) return 0;
        }
    });
}

// ---- the supervisor ------------------------------------------------------------

namespace {

// Turns at the helper, which answers one call at a time. The calls waiting
// for it are served across clients (PluginClientScope), the client that has
// had the least of the helper's time first, and in their order within a
// client: however many calls one client has waiting, and however slow they
// are, another client's call waits for about one of them. A client that
// comes starts level with the least served of those there, so that time
// away earns it nothing; what each has had is forgotten once the helper is
// free with no call waiting.
class Turns {
public:
    // Waits for the call's turn; false when `stop` is asked first.
    bool take(const std::string& name, const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        if (!clients_.contains(name)) clients_.emplace(name, Client{least(), {}});
        Client& client = clients_.at(name);
        // No call waits while the helper is free.
        if (!busy_) {
            begin(name);
            return true;
        }
        Waiter waiter;
        client.waiting.push_back(&waiter);
        if (wake_.wait(lock, stop, [&] { return waiter.granted; })) return true;
        std::erase(client.waiting, &waiter);
        return false;
    }

    // Ends the turn taken: the call's time goes to its client, and the next
    // turn to the client with the least.
    void give() {
        std::lock_guard lock(mutex_);
        clients_.at(holder_).used += Clock::now() - since_;
        busy_ = false;
        auto next = clients_.end();
        for (auto at = clients_.begin(); at != clients_.end(); ++at)
            if (!at->second.waiting.empty() && (next == clients_.end() || at->second.used < next->second.used))
                next = at;
        if (next == clients_.end()) {
            clients_.clear();
            return;
        }
        next->second.waiting.front()->granted = true;
        next->second.waiting.pop_front();
        begin(next->first);
        // A client neither waiting nor served that has had no more than the
        // least would come back level anyway.
        const Clock::duration floor = least();
        std::erase_if(clients_, [&](const auto& entry) { return !active(entry) && entry.second.used <= floor; });
        wake_.notify_all();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Waiter {
        bool granted = false;
    };
    struct Client {
        Clock::duration used{};
        std::deque<Waiter*> waiting;
    };

    void begin(const std::string& name) {
        busy_ = true;
        holder_ = name;
        since_ = Clock::now();
    }
    bool active(const std::pair<const std::string, Client>& entry) const {
        return !entry.second.waiting.empty() || (busy_ && entry.first == holder_);
    }
    // The least time had by a client waiting or served now; zero with none.
    Clock::duration least() const {
        std::optional<Clock::duration> found;
        for (const auto& entry : clients_)
            if (active(entry)) found = std::min(found.value_or(entry.second.used), entry.second.used);
        return found.value_or(Clock::duration{});
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::map<std::string, Client> clients_;
    bool busy_ = false;
    std::string holder_;
    Clock::time_point since_;
};

// A call's turn, taken for this thread's client and given back at its end.
class Turn {
public:
    Turn(Turns& turns, const std::stop_token& stop = {})
        : turns_(turns), taken_(turns.take(currentPluginClient(), stop)) {}
    ~Turn() {
        if (taken_) turns_.give();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return taken_; }

private:
    Turns& turns_;
    const bool taken_;
};

}  // namespace

struct PluginHost::Impl {
    Impl(std::string path, JsEngine::WatchSlices watchSlices, int factor)
        : executable(std::move(path)), slices(watchSlices), backstopFactor(factor), spawner([this] { spawnLoop(); }) {}

    ~Impl() {
        stopHelper();
        {
            std::lock_guard lock(spawnMutex);
            quitting = true;
        }
        spawnWake.notify_all();
        spawner.join();
    }

    const std::string executable;
    const JsEngine::WatchSlices slices;
    const int backstopFactor;
    Turns turns;  // one call at a time, as on one engine
    pid_t pid = 0;
    // The helper a stop may kill from another thread: set once it runs, cleared
    // before it is reaped, so that a stop never signals a reused process id.
    std::mutex killMutex;
    pid_t killable = 0;
    std::atomic<pid_t> shownPid{0};
    std::atomic<std::uint64_t> starts{0};
    int control = -1;
    int memory = -1;
    int statFile = -1;  // the helper's /proc stat file
    std::unique_ptr<Mapping> shared;
    std::size_t answerStart = 0;
    std::size_t answerBytes = 0;

    // The helper dies with the thread that started it (PR_SET_PDEATHSIG), so
    // a thread of ours that lives as long as this starts every helper. The
    // helper inherits that thread's priority, which is the priority of the
    // thread that made this object.
    std::mutex spawnMutex;
    std::condition_variable spawnWake;
    std::function<void()> spawnJob;
    bool quitting = false;
    std::thread spawner;

    void spawnLoop() {
        std::unique_lock lock(spawnMutex);
        for (;;) {
            spawnWake.wait(lock, [&] { return quitting || spawnJob; });
            if (quitting) return;
            spawnJob();
            spawnJob = nullptr;
            spawnWake.notify_all();
        }
    }

    void onSpawner(const std::function<void()>& job) {
        std::unique_lock lock(spawnMutex);
        spawnJob = job;
        spawnWake.notify_all();
        spawnWake.wait(lock, [&] { return !spawnJob; });
    }

    // Descriptors of ours, made close-on-exec and kept above the numbers the
    // helper takes them to.
    static int highDescriptor(int fd) {
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "plugin host");
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::close(fd);
        if (moved < 0) throw std::system_error(errno, std::generic_category(), "plugin host");
        return moved;
    }

    void startHelper() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::system_error(errno, std::generic_category(), "plugin host socket");
        }
        const int mine = highDescriptor(ends[0]);
        const int theirs = highDescriptor(ends[1]);
        memory = highDescriptor(::memfd_create("vantro-plugin-host", MFD_CLOEXEC));
        control = mine;
        shared = std::make_unique<Mapping>(memory);
        shared->map(INITIAL_BYTES, true);

        const std::string parent = std::to_string(::getpid());
        const std::string first = std::to_string(slices.first.count());
        const std::string then = std::to_string(slices.then.count());
        const std::string mode(PLUGIN_HOST_ARGUMENT);
        char* const arguments[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(mode.c_str()),
                                   const_cast<char*>(parent.c_str()),     const_cast<char*>(first.c_str()),
                                   const_cast<char*>(then.c_str()),       nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs, CONTROL_FD);
        posix_spawn_file_actions_adddup2(&actions, memory, MEMORY_FD);
        posix_spawn_file_actions_addclosefrom_np(&actions, MEMORY_FD + 1);
        int error = 0;
        onSpawner([&] { error = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, arguments, environ); });
        posix_spawn_file_actions_destroy(&actions);
        ::close(theirs);
        if (error != 0) {
            pid = 0;
            closeAll();
            throw std::system_error(error, std::generic_category(), "plugin host start");
        }
        statFile = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        shownPid = pid;
        ++starts;
        std::lock_guard lock(killMutex);
        killable = pid;
    }

    void closeAll() {
        shared.reset();
        if (control >= 0) ::close(control);
        if (memory >= 0) ::close(memory);
        if (statFile >= 0) ::close(statFile);
        control = memory = statFile = -1;
    }

    // Kills the helper (if any runs) and waits for its end; its status.
    int stopHelper() {
        int status = 0;
        {
            std::lock_guard lock(killMutex);
            killable = 0;
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }
        pid = 0;
        shownPid = 0;
        closeAll();
        return status;
    }

    // After the helper ended or was killed: a new one is started for the
    // call tried again, or else at the next call.
    void helperLost(const char* why, bool triedAgain = false) {
        const int status = stopHelper();
        std::string line = std::string("[PluginHost] the plugin host ") + why;
        if (WIFSIGNALED(status)) line += " (signal " + std::to_string(WTERMSIG(status)) + ")";
        line += triedAgain ? "; the call is tried again on a new one\n" : "; it starts again with the next call\n";
        std::cout << line << std::flush;
    }

    enum class Health { Answering, Ended, Stopped };

    // Whether the helper can take a call: its end of the socket is open and
    // it is not stopped (a stopped one would hold the call until the
    // backstop). Cheap enough for every call: a poll and a read of its
    // /proc stat file, which stays open while the process is ours to reap.
    Health health() const {
        pollfd hangUp{control, 0, 0};
        if (::poll(&hangUp, 1, 0) > 0 && (hangUp.revents & (POLLHUP | POLLERR)) != 0) return Health::Ended;
        if (statFile < 0) return Health::Answering;  // unreadable: the socket alone tells
        char text[512];
        const ssize_t length = ::pread(statFile, text, sizeof text, 0);
        if (length <= 0) return Health::Ended;
        // "<pid> (<name>) <state> ...": the name may hold anything, so the
        // state follows the last ')'.
        const std::string_view stat(text, static_cast<std::size_t>(length));
        const auto close = stat.rfind(')');
        if (close == std::string_view::npos || close + 2 >= stat.size()) return Health::Ended;
        switch (stat[close + 2]) {
            case 'T':
            case 't': return Health::Stopped;
            case 'Z':
            case 'X': return Health::Ended;
            default: return Health::Answering;
        }
    }

    enum class Attempt { Answered, Lost, Failed };

    // Writes the request with `fill`, sends it, and waits for the answer; false
    // when none came. A helper found ended or stopped before the call is
    // replaced for it. One that ends or is stopped under the call was not
    // ended by the plugin's own limits (the helper stops those itself), so the
    // call is tried once more on a fresh helper; only once, since a plugin
    // that brings its helper down every time must still fail. The wall-clock
    // backstop, far past the call's limits of CPU time, is for a helper that
    // gets no CPU at all: it is killed and the call fails. Once `stop` is
    // asked no helper starts: a call whose helper the stop ended fails.
    template <class Fill>
    bool exchange(std::chrono::milliseconds limits, Fill fill, const std::stop_token& stop = {}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            switch (attemptCall(limits, fill, attempt == 0, stop)) {
                case Attempt::Answered: return true;
                case Attempt::Failed: return false;
                case Attempt::Lost: break;
            }
        }
        return false;
    }

    template <class Fill>
    Attempt attemptCall(std::chrono::milliseconds limits, Fill& fill, bool mayTryAgain, const std::stop_token& stop) {
        // A helper lost under the call: the call is tried again unless a stop ended it.
        const auto lost = [&](const char* why) {
            if (stop.stop_requested()) {
                helperLost("was ended by a stop during a call");
                return Attempt::Failed;
            }
            helperLost(why, mayTryAgain);
            return Attempt::Lost;
        };
        if (pid != 0) {
            switch (health()) {
                case Health::Answering: break;
                case Health::Ended: helperLost("had ended", !stop.stop_requested()); break;
                case Health::Stopped: helperLost("was found stopped", !stop.stop_requested()); break;
            }
        }
        if (pid == 0) {
            if (stop.stop_requested()) return Attempt::Failed;
            try {
                startHelper();
            } catch (const std::system_error& error) {
                std::cout << "[PluginHost] the plugin host cannot start: " << error.what() << '\n' << std::flush;
                return Attempt::Failed;
            }
            // A stop asked while it started found no helper to end.
            if (stop.stop_requested()) {
                stopHelper();
                return Attempt::Failed;
            }
        }
        fill();
        const std::uint32_t number = (*shared)->requested.load() + 1;
        if (!publish((*shared)->requested, number, (*shared)->helperAsleep, control)) return lost("had ended");
        const auto backstop = std::chrono::steady_clock::now() + backstopFactor * limits + DEADLINE_MARGIN;
        for (bool answered = false; !answered;) {
            // Looks at the helper now and then: a stop shows in no other way.
            const auto look = std::min(backstop, std::chrono::steady_clock::now() + HEALTH_LOOK_PERIOD);
            switch (awaitChange((*shared)->answered, number - 1, (*shared)->supervisorAsleep, control, look)) {
                case Wait::Changed: answered = true; break;
                case Wait::Ended: return lost("ended during a call");
                case Wait::TimedOut:
                    if (health() == Health::Stopped) return lost("was stopped during a call");
                    if (std::chrono::steady_clock::now() >= backstop) {
                        helperLost("overran a call's deadline and was stopped");
                        return Attempt::Failed;
                    }
                    break;
            }
        }
        if ((*shared)->answered.load(std::memory_order_acquire) != number) {
            helperLost("answered out of turn and was stopped");
            return Attempt::Failed;
        }
        if (!shared->follow()) {
            helperLost("grew the shared memory past its bound and was stopped");
            return Attempt::Failed;
        }
        Shared& answer = **shared;
        const std::uint64_t printed = answer.printedBytes;
        const std::uint64_t data = answer.answerBytes;
        if (printed > shared->variableBytes() || data > shared->variableBytes() - printed) {
            helperLost("answered out of bounds and was stopped");
            return Attempt::Failed;
        }
        answerStart = printed;
        answerBytes = data;
        if (printed > 0) std::cout << std::string_view(answer.variable, printed) << std::flush;
        return Attempt::Answered;
    }

    // Puts the code and the parameters into the variable area; the request's
    // header, which stays put until the next growth.
    Shared& writeCode(std::string_view code, std::span<const float> parameters) {
        shared->reserve(alignedFloats(code.size()) + parameters.size_bytes());
        Shared& at = **shared;
        std::memcpy(at.variable, code.data(), code.size());
        if (!parameters.empty()) {
            std::memcpy(at.variable + alignedFloats(code.size()), parameters.data(), parameters.size_bytes());
        }
        at.codeBytes = code.size();
        at.parameterCount = parameters.size();
        return at;
    }

    // The answer's data, by the sizes as checked.
    std::string_view answerData() const { return {(*shared)->variable + answerStart, answerBytes}; }

    // Kills the helper in the middle of its call; the call fails at once.
    void abandonCall() {
        std::lock_guard lock(killMutex);
        if (killable > 0) ::kill(killable, SIGKILL);
    }

    std::vector<float> frameCall(Request request, std::string_view code, std::span<const float> parameters,
                                 std::span<const std::span<const float>> frames, const std::stop_token& stop) {
        if (stoppedInScope(code) || stop.stop_requested()) return {};
        // Calls wait here for their turns: one asked to stop meanwhile never starts.
        const Turn turn(turns, stop);
        if (!turn || stop.stop_requested()) return {};
        // A stop during the call kills the helper rather than wait for a slow plugin;
        // the call fails, and the next call without a stop starts another.
        const std::stop_callback abandon(stop, [this] { abandonCall(); });
        const bool answered = exchange(
            JsEngine::PLUGIN_TIME_LIMIT + JsEngine::FRAME_TIME_LIMIT,
            [&] {
                Shared& at = writeCode(code, parameters);
                at.request = request;
                at.inputCount = static_cast<std::uint32_t>(frames.size());
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    JsEngine::writeToBuffer(at.frames[i], JsEngine::FRAME_BUFFER_BYTES, frames[i]);
                }
            },
            stop);
        if (!answered) {
            if (!stop.stop_requested()) noteStopped(code);
            return {};
        }
        const Shared& answer = **shared;
        if (answer.stopped) noteStopped(code);
        if (!answer.succeeded) return {};
        return std::vector<float>(answer.output, answer.output + JsEngine::FRAME_SIZE);
    }
};

PluginHost::PluginHost(std::string executable, JsEngine::WatchSlices slices, int backstopFactor)
    : impl_(std::make_unique<Impl>(std::move(executable), slices, backstopFactor)) {}

PluginHost::~PluginHost() = default;

pid_t PluginHost::helperPid() const { return impl_->shownPid; }

std::uint64_t PluginHost::helperStarts() const { return impl_->starts; }

std::vector<float> PluginHost::eval(std::string_view code, std::span<const float> parameters,
                                    std::span<const float> frame, std::stop_token stop) {
    const std::span<const float> frames[] = {frame};
    return impl_->frameCall(Request::Effect, code, parameters, frames, stop);
}

std::vector<float> PluginHost::evalTransformationFrameByFrame(std::string_view code, std::span<const float> parameters,
                                                              std::span<const std::span<const float>> inputFrames,
                                                              std::stop_token stop) {
    if (inputFrames.size() > JsEngine::INPUT_BUFFER_COUNT) return {};
    return impl_->frameCall(Request::Transformation, code, parameters, inputFrames, stop);
}

std::vector<float> PluginHost::evalTransformationFrameByFrame(std::string_view code, std::span<const float> parameters,
                                                              std::span<const std::vector<float>> inputFrames,
                                                              std::stop_token stop) {
    if (inputFrames.size() > JsEngine::INPUT_BUFFER_COUNT) return {};
    std::array<std::span<const float>, JsEngine::INPUT_BUFFER_COUNT> views;
    std::copy(inputFrames.begin(), inputFrames.end(), views.begin());
    return evalTransformationFrameByFrame(
        code, parameters, std::span<const std::span<const float>>(views.data(), inputFrames.size()), std::move(stop));
}

ProbedPlugin PluginHost::probe(std::string_view code, JsEngine::PluginKind kind) {
    const Turn turn(impl_->turns);
    const bool answered = impl_->exchange(2 * JsEngine::PLUGIN_TIME_LIMIT, [&] {
        Shared& at = impl_->writeCode(code, {});
        at.request = Request::Probe;
        at.pluginKind = static_cast<std::uint32_t>(kind);
    });
    if (!answered) return {JsEngine::PluginFailure::Runtime, {}};
    const Shared& answer = **impl_->shared;
    const auto failure = answer.failure <= static_cast<std::uint32_t>(JsEngine::PluginFailure::Runtime)
                             ? static_cast<JsEngine::PluginFailure>(answer.failure)
                             : JsEngine::PluginFailure::Runtime;
    if (failure != JsEngine::PluginFailure::None) return {failure, {}};
    const auto meta = decodeMeta(impl_->answerData());
    if (!meta) return {JsEngine::PluginFailure::Runtime, {}};
    return {JsEngine::PluginFailure::None, *meta};
}

std::string PluginHost::evalRaw(std::string_view script, std::chrono::milliseconds timeLimit) {
    const Turn turn(impl_->turns);
    const bool answered = impl_->exchange(timeLimit, [&] {
        Shared& at = impl_->writeCode(script, {});
        at.request = Request::Raw;
        at.limitMs = static_cast<std::uint32_t>(timeLimit.count());
    });
    if (!answered) return "JS Error: the plugin host ended";
    return std::string(impl_->answerData());
}

}  // namespace platform
