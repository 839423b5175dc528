#include "platform/ScriptHost.hpp"

#include "platform/Utf16.hpp"

#include <fcntl.h>
#include <jsc/jsc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <stdexcept>
#include <utility>

// Exported by the library but missing from its headers.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit, JSShouldTerminateCallback callback,
                                         void* context);
void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);
// Takes the API lock of the context's VM; promise jobs run only when the
// outermost holder releases it.
void JSLock(JSContextRef ctx);
void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);
// An object whose "heapSize" is the heap in bytes, typed-array memory included.
JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
}

namespace platform {
namespace {

// Growth of the resident size after which the heap is collected and measured.
constexpr std::size_t HEAP_CHECK_STEP = std::size_t{64} << 20;

// Traps reach optimised code by polling. Delivered by signals instead, they
// stop the same runaway function once or twice and then never again, and
// they keep signalling the engine thread, which holds the VM's lock, while it
// waits. A process-wide option that only counts before the first VM exists
// (the desktop window makes its own), hence set while the program starts.
[[maybe_unused]] const bool pollingTraps = jsc_options_set_boolean("usePollingTraps", TRUE);

class JsString {
public:
    explicit JsString(std::string_view utf8) {
        const std::u16string units = utf8ToUtf16(utf8);
        ref_ = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
    }
    ~JsString() { JSStringRelease(ref_); }
    JsString(const JsString&) = delete;
    JsString& operator=(const JsString&) = delete;
    JSStringRef get() const { return ref_; }

private:
    JSStringRef ref_;
};

// Text of a JavaScript string, ending at its first U+0000.
std::string toUtf8(JSStringRef string) {
    const auto* units = reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(string));
    std::u16string_view view(units, JSStringGetLength(string));
    return utf16ToUtf8(view.substr(0, view.find(u'\0')));
}

void keepBytes(void*, void*) {}

// The process's resident size from the kernel's counters: no page walk, so
// cheap enough for every call. 0 when it cannot be read.
std::size_t residentBytes() {
    static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    static const long pageBytes = ::sysconf(_SC_PAGESIZE);
    if (statm < 0 || pageBytes <= 0) return 0;
    char text[128];
    const ssize_t length = ::pread(statm, text, sizeof text, 0);
    if (length <= 0) return 0;
    // "<size> <resident> ..." in pages
    const char* end = text + length;
    const char* at = std::find(static_cast<const char*>(text), end, ' ');
    std::size_t pages = 0;
    if (at == end || std::from_chars(at + 1, end, pages).ec != std::errc()) return 0;
    return pages * static_cast<std::size_t>(pageBytes);
}

// CPU time the calling thread has used, JavaScript's collections on it included.
std::chrono::nanoseconds threadCpuTime() {
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

}  // namespace

// The bounds of the evaluation under way, checked by JavaScriptCore's watchdog
// after each slice of CPU time: its deadline on the host thread's CPU clock,
// so that a script is stopped for what it did and not for time it spent
// waiting for a core, and a growth of the process by the heap bound within it.
// Both begin() and check() run on the host's thread.
struct ScriptWatch {
    enum class Stop { None, Time, Heap };

    explicit ScriptWatch(const ScriptHost::Bounds& bounds)
        : firstSlice(std::chrono::duration<double>(bounds.firstSlice).count()),
          nextSlice(std::chrono::duration<double>(bounds.thenSlice).count()),
          heapLimitBytes(bounds.heapLimitBytes) {}

    // Seconds of CPU time; the watchdog's timer runs on the wall clock and
    // checks the CPU time when it fires.
    const double firstSlice;
    const double nextSlice;
    const std::size_t heapLimitBytes;
    JSContextGroupRef group = nullptr;
    std::chrono::nanoseconds deadline{};  // on the host thread's CPU clock
    Stop stop = Stop::None;
    std::size_t residentBefore = residentBytes();  // as measured after the last evaluation
    std::uint64_t stops = 0;                       // evaluations stopped, and heap recoveries

    void begin(std::chrono::milliseconds limit) {
        deadline = threadCpuTime() + limit;
        stop = Stop::None;
    }

    // Before the evaluation: each entry into the VM starts a timer of this
    // slice unless one due sooner is pending.
    void arm() { setSlice(firstSlice); }
    // Between evaluations no entry into the VM starts a watchdog timer.
    void disarm() { JSContextGroupClearExecutionTimeLimit(group); }

    static bool check(JSContextRef, void* self) {
        ScriptWatch& watch = *static_cast<ScriptWatch*>(self);
        if (threadCpuTime() >= watch.deadline) {
            watch.stop = Stop::Time;
        } else if (residentBytes() > watch.residentBefore + watch.heapLimitBytes) {
            watch.stop = Stop::Heap;
        } else {
            // The watchdog does not re-arm itself when told to go on.
            watch.setSlice(watch.nextSlice);
            return false;
        }
        ++watch.stops;
        return true;
    }

private:
    void setSlice(double seconds) { JSContextGroupSetExecutionTimeLimit(group, seconds, &ScriptWatch::check, this); }
};

// ---- ScriptScope -------------------------------------------------------------------

ScriptScope::ScriptScope(ScriptHost& host)
    : globalContext_(JSGlobalContextCreateInGroup(host.group(), nullptr)),
      context_(globalContext_.get()),
      watch_(host.watch()) {
    if (!context_) throw std::runtime_error("JsEngine: cannot create the context");
    // Never released: the outermost release would run the promise jobs that
    // scripts queued, and a job chain is never stopped by the watchdog,
    // which starts afresh for each job.
    JSLock(context_);
    // A bare context: a script calling console.log must fail at that call.
    JSObjectRef global = JSContextGetGlobalObject(context_);
    for (const char* name : {"console", "WebAssembly"}) {
        JsString key(name);
        JSObjectDeleteProperty(context_, global, key.get(), nullptr);
    }

    // Taken before any script runs, so that no script can change what counts
    // as a syntax error.
    if (const Evaluation found = evaluate("SyntaxError.prototype", "setup.js", host.bounds().setupLimit);
        found.value && JSValueIsObject(context_, found.value)) {
        syntaxErrorPrototype_ = keep(JSValueToObject(context_, found.value, nullptr));
    }
}

ScriptScope::~ScriptScope() {
    for (JSValueRef value : kept_) JSValueUnprotect(context_, value);
    // The context goes with the lock still held, so that no queued job
    // runs; the VM drops the lock when it is destroyed.
}

ScriptScope::Evaluation ScriptScope::evaluate(std::string_view source, const char* url, std::chrono::milliseconds limit,
                                              Want want) {
    JsString script(source);
    JsString sourceUrl(url);
    return run(limit, want, [&](JSValueRef* exception) {
        return JSEvaluateScript(context_, script.get(), nullptr, sourceUrl.get(), 1, exception);
    });
}

ScriptScope::Evaluation ScriptScope::call(JSObjectRef function, std::span<const JSValueRef> arguments,
                                          std::chrono::milliseconds limit, Want want) {
    return run(limit, want, [&](JSValueRef* exception) {
        return JSObjectCallAsFunction(context_, function, nullptr, arguments.size(), arguments.data(), exception);
    });
}

std::optional<std::string> ScriptScope::toText(JSValueRef value) {
    if (!value) return std::nullopt;
    JSValueRef exception = nullptr;
    JSStringRef text = JSValueToStringCopy(context_, value, &exception);
    if (!text) return std::nullopt;
    std::string result = exception ? std::string() : toUtf8(text);
    JSStringRelease(text);
    if (exception) return std::nullopt;
    return result;
}

double ScriptScope::collectAndMeasureHeap() {
    JSSynchronousGarbageCollectForDebugging(context_);
    return heapBytes();
}

double ScriptScope::heapBytes() {
    JSObjectRef statistics = JSGetMemoryUsageStatistics(context_);
    if (!statistics) return 0.0;
    JsString key("heapSize");
    return JSValueToNumber(context_, JSObjectGetProperty(context_, statistics, key.get(), nullptr), nullptr);
}

// Texts are made under the same limit: a toString is script too.
template <class Invoke>
ScriptScope::Evaluation ScriptScope::run(std::chrono::milliseconds limit, Want want, Invoke invoke) {
    watch_.begin(limit);
    watch_.arm();
    JSValueRef exception = nullptr;
    Evaluation result;
    result.value = invoke(&exception);
    if (exception) {
        result.syntaxError = isSyntaxError(exception);
        result.error = toText(exception).value_or("null");
    } else if (!result.value) {
        result.error = "null";
    } else if (want == Want::Text) {
        result.text = toText(result.value).value_or("null");
    }
    watch_.disarm();
    // A stop is an error even where the engine would not report it.
    if (watch_.stop == ScriptWatch::Stop::Heap) {
        result.error = std::string(ScriptHost::HEAP_STOP_TEXT);
    } else if (watch_.stop == ScriptWatch::Stop::Time && !exception) {
        result.error = "JavaScript execution terminated.";
    }
    if (result.error) result.value = nullptr;
    return result;
}

// Walks the prototype chain natively: no script of the scope runs.
bool ScriptScope::isSyntaxError(JSValueRef exception) {
    if (!syntaxErrorPrototype_ || !JSValueIsObject(context_, exception)) return false;
    JSValueRef at = exception;
    for (int depth = 0; depth < 64 && JSValueIsObject(context_, at); ++depth) {
        at = JSObjectGetPrototype(context_, JSValueToObject(context_, at, nullptr));
        if (JSValueIsStrictEqual(context_, at, syntaxErrorPrototype_)) return true;
    }
    return false;
}

JSObjectRef ScriptScope::keep(JSObjectRef object) {
    JSValueProtect(context_, object);
    kept_.push_back(object);
    return object;
}

JSObjectRef ScriptScope::installBuffer(const std::string& bufferName, const std::string& viewName, float* bytes,
                                       std::size_t byteCount) {
    JSValueRef exception = nullptr;
    JSObjectRef buffer =
        JSObjectMakeArrayBufferWithBytesNoCopy(context_, bytes, byteCount, &keepBytes, nullptr, &exception);
    if (!buffer || exception) throw std::runtime_error("JsEngine: cannot make a frame buffer");
    keep(buffer);
    // Asking for the bytes pins the buffer: transfer() then copies instead of
    // detaching, so the views we keep always reach our memory.
    if (JSObjectGetArrayBufferBytesPtr(context_, buffer, &exception) != bytes || exception) {
        throw std::runtime_error("JsEngine: a frame buffer is not at its memory");
    }
    JSObjectRef view =
        JSObjectMakeTypedArrayWithArrayBuffer(context_, kJSTypedArrayTypeFloat32Array, buffer, &exception);
    if (!view || exception) throw std::runtime_error("JsEngine: cannot make a frame view");
    keep(view);
    JSObjectRef global = JSContextGetGlobalObject(context_);
    JsString bufferKey(bufferName);
    JsString viewKey(viewName);
    JSObjectSetProperty(context_, global, bufferKey.get(), buffer, kJSPropertyAttributeNone, nullptr);
    JSObjectSetProperty(context_, global, viewKey.get(), view, kJSPropertyAttributeNone, nullptr);
    return view;
}

// ---- ScriptHost --------------------------------------------------------------------

ScriptHost::ScriptHost(Bounds bounds, MakeScope makeScope)
    : bounds_(bounds),
      makeScope_(std::move(makeScope)),
      watch_(std::make_unique<ScriptWatch>(bounds_)),
      thread_(bounds_.stackBytes),
      residentAtHeapCheck_(residentBytes()) {
    thread_.run([this] { start(); });
}

ScriptHost::~ScriptHost() {
    thread_.run([this] { stop(); });
}

void ScriptHost::log(std::string_view line) { std::cout << line << '\n' << std::flush; }

void ScriptHost::start() {
    group_.reset(JSContextGroupCreate());
    if (!group_) throw std::runtime_error("JsEngine: cannot create the context");
    watch_->group = group_.get();
    base_ = makeScope_(*this);
    current_ = base_.get();
}

void ScriptHost::stop() {
    current_ = nullptr;
    currentCode_.reset();
    kept_.clear();
    base_.reset();
    group_.reset();
}

std::uint64_t ScriptHost::stops() const { return watch_->stops; }

ScriptHost::Failure ScriptHost::use(const std::string& code, const char* url, std::chrono::milliseconds limit) {
    if (auto found = kept_.find(code); found != kept_.end()) {
        markUsed(found);
        return Failure::None;
    }
    std::unique_ptr<ScriptScope> scope;
    try {
        scope = makeScope_(*this);
    } catch (const std::runtime_error& error) {
        log(std::string("[JsEngine] evalPlugin ERROR: ") + error.what());
        return Failure::Runtime;
    }
    const ScriptScope::Evaluation evaluated = scope->evaluate(code, url, limit);
    if (const auto& failed = evaluated.error) {
        log("[JsEngine] evalPlugin ERROR: " + *failed);
        return evaluated.syntaxError ? Failure::Compilation : Failure::Runtime;
    }
    markUsed(kept_.emplace(code, Kept{std::move(scope), 0}).first);
    scopeMade_ = true;
    return Failure::None;
}

void ScriptHost::drop(const std::string& code) {
    if (auto found = kept_.find(code); found != kept_.end()) dropKept(found);
}

void ScriptHost::markUsed(KeptMap::iterator kept) {
    kept->second.lastUse = ++useClock_;
    current_ = kept->second.scope.get();
    if (currentCode_ != kept->first) currentCode_ = kept->first;
}

// The scope used longest ago, sparing one; end() when there is none.
ScriptHost::KeptMap::iterator ScriptHost::leastRecentlyUsed(const ScriptScope* spare) {
    auto oldest = kept_.end();
    for (auto at = kept_.begin(); at != kept_.end(); ++at) {
        if (at->second.scope.get() == spare) continue;
        if (oldest == kept_.end() || at->second.lastUse < oldest->second.lastUse) oldest = at;
    }
    return oldest;
}

void ScriptHost::dropKept(KeptMap::iterator kept) {
    if (kept->second.scope.get() == current_) {
        current_ = base_.get();
        currentCode_.reset();
    }
    kept_.erase(kept);
}

bool ScriptHost::heapWithinBound() {
    ScriptWatch& watch = *watch_;
    const auto limit = static_cast<double>(bounds_.heapLimitBytes);
    const std::size_t resident = residentBytes();
    watch.residentBefore = resident;
    residentAtHeapCheck_ = std::min(residentAtHeapCheck_, resident);
    const bool madeScope = std::exchange(scopeMade_, false);
    if (watch.stop != ScriptWatch::Stop::Heap && resident < residentAtHeapCheck_ + HEAP_CHECK_STEP &&
        !(madeScope && base_->heapBytes() > limit)) {
        return true;
    }
    double heap = base_->collectAndMeasureHeap();
    for (auto other = leastRecentlyUsed(current_); heap > limit && other != kept_.end();
         other = leastRecentlyUsed(current_)) {
        dropKept(other);
        heap = base_->collectAndMeasureHeap();
    }
    const bool within = heap <= limit;
    if (!within) {
        ++watch.stops;
        if (current_ == base_.get()) {
            base_.reset();
            base_ = makeScope_(*this);
            current_ = base_.get();
        } else {
            dropKept(kept_.find(*currentCode_));
        }
        log("[JsEngine] heap limit exceeded: plugin scope dropped");
        // The VM itself can still reach what the dropped scopes held: pending
        // promise jobs their code queued (the VM keeps its one job queue
        // whatever scope queued them, and never runs them here), the failed
        // call's answer, still on this thread's stack, or a compilation of
        // their code that the JIT's threads have not finished, which a busy
        // machine delays for as long as it likes. The VM is then made anew,
        // or every later call could meet the bound.
        if (base_->collectAndMeasureHeap() > limit / 2) {
            log("[JsEngine] heap still held with no plugin scope kept: engine made again");
            stop();
            start();
        }
    }
    residentAtHeapCheck_ = watch.residentBefore = residentBytes();
    return within;
}

std::string ScriptHost::answer(const ScriptScope::Evaluation& evaluation) {
    const bool within = heapWithinBound();
    if (!evaluation.error && within) return evaluation.text;
    std::string text = std::string(ERROR_PREFIX) + (evaluation.error ? *evaluation.error : std::string(HEAP_STOP_TEXT));
    log("[JsEngine] evalRaw EXCEPTION: " + text);
    return text;
}

}  // namespace platform
