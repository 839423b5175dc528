#include "platform/JsEngine.hpp"

#include "codec/Json.hpp"
#include "platform/JsStoppedPlugins.hpp"
#include "platform/Utf16.hpp"

#include <JavaScriptCore/JavaScript.h>
#include <fcntl.h>
#include <jsc/jsc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

// Exported by the library but missing from its headers.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                         JSShouldTerminateCallback callback, void* context);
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

// Room for JavaScriptCore's own stack limit, so deep recursion ends in a
// RangeError instead of running off the thread's stack.
constexpr std::size_t ENGINE_STACK_BYTES = 64u << 20;
// Plugin scopes kept at once; one pushed out is made again from its code when
// its plugin is next called.
constexpr std::size_t PLUGIN_SCOPE_LIMIT = 32;

// Growth of the resident size after which the heap is collected and measured.
constexpr std::size_t HEAP_CHECK_STEP = std::size_t{64} << 20;

constexpr std::string_view ERROR_PREFIX = "JS Error: ";
constexpr std::string_view HEAP_STOP_TEXT = "JavaScript heap limit exceeded.";

// Traps reach optimised code by polling. Delivered by signals instead, they
// stop the same runaway function once or twice and then never again, and
// they keep signalling the engine thread, which holds the VM's lock, while it
// waits. A process-wide option that only counts before the first VM exists
// (the desktop window makes its own), hence set while the program starts.
[[maybe_unused]] const bool pollingTraps = jsc_options_set_boolean("usePollingTraps", TRUE);

void printLine(std::string_view line) {
    std::cout << line << '\n' << std::flush;
}

// ---- the engine thread ---------------------------------------------------------------

class EngineThread {
public:
    explicit EngineThread(std::size_t stackBytes) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, stackBytes);
        const int error = pthread_create(&thread_, &attributes, &EngineThread::main, this);
        pthread_attr_destroy(&attributes);
        if (error != 0) throw std::system_error(error, std::generic_category(), "JsEngine thread");
    }

    ~EngineThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        pthread_join(thread_, nullptr);
    }

    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    bool isCurrent() const { return pthread_equal(pthread_self(), thread_) != 0; }

    void run(void (*call)(void*), void* context) {
        Task task{call, context};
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

private:
    struct Task {
        void (*call)(void*);
        void* context;
        std::exception_ptr error{};
        std::atomic<bool> done{false};
    };

    // Frame calls take tens of microseconds and come back to back, so both sides
    // yield briefly before sleeping: that spares two thread wake-ups per call.
    static constexpr std::chrono::microseconds SPIN_WINDOW{100};

    template <class Ready>
    static bool spinUntil(Ready ready) {
        const auto until = std::chrono::steady_clock::now() + SPIN_WINDOW;
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::yield();
        }
        return true;
    }

    static void* main(void* self) {
        static_cast<EngineThread*>(self)->loop();
        return nullptr;
    }

    void loop() {
        for (;;) {
            spinUntil([&] { return queued_.load(std::memory_order_acquire); });
            Task* task = nullptr;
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

    pthread_t thread_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Task*> queue_;
    std::atomic<bool> queued_{false};
    bool stopping_ = false;
};
// ---- JavaScriptCore helpers --------------------------------------------------------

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

// All memory the scripts see as frame buffers. It is ours, so its addresses stay
// fixed whatever scripts do, and it is freed only after the VM is gone.
struct FrameMemory {
    alignas(64) std::array<float, JsEngine::FRAME_SIZE> output{};
    alignas(64) std::array<float, JsEngine::FRAME_SIZE> effect{};
    alignas(64) std::array<std::array<float, JsEngine::FRAME_SIZE>, JsEngine::INPUT_BUFFER_COUNT> inputs{};
};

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

// The bounds of the evaluation under way, checked by JavaScriptCore's watchdog
// after each slice of CPU time: its wall-clock deadline, and a growth of the
// process by the heap bound within it.
struct Watch {
    enum class Stop { None, Time, Heap };

    explicit Watch(JsEngine::WatchSlices slices)
        : firstSlice(std::chrono::duration<double>(slices.first).count()),
          nextSlice(std::chrono::duration<double>(slices.then).count()) {}

    // Seconds of CPU time; the watchdog's timer runs on the wall clock and
    // checks the CPU time when it fires.
    const double firstSlice;
    const double nextSlice;
    JSContextGroupRef group = nullptr;
    std::chrono::steady_clock::time_point deadline{};
    Stop stop = Stop::None;
    std::size_t residentBefore = residentBytes();  // as measured after the last evaluation
    std::uint64_t stops = 0;                        // evaluations stopped, and heap recoveries

    void begin(std::chrono::milliseconds limit) {
        deadline = std::chrono::steady_clock::now() + limit;
        stop = Stop::None;
    }

    // Before the evaluation: each entry into the VM starts a timer of this
    // slice unless one due sooner is pending.
    void arm() { setSlice(firstSlice); }
    // Between evaluations no entry into the VM starts a watchdog timer.
    void disarm() { JSContextGroupClearExecutionTimeLimit(group); }

    static bool check(JSContextRef, void* self) {
        Watch& watch = *static_cast<Watch*>(self);
        if (std::chrono::steady_clock::now() >= watch.deadline) {
            watch.stop = Stop::Time;
        } else if (residentBytes() > watch.residentBefore + JsEngine::HEAP_LIMIT_BYTES) {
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
    void setSlice(double seconds) { JSContextGroupSetExecutionTimeLimit(group, seconds, &Watch::check, this); }
};

// Functions made once at set-up inside a closure, so that plugins can neither
// reach nor replace them or the built-ins they captured; they look up only the
// plugin's own entry functions by name.
std::string hostFunctionsScript() {
    std::string script =
        "(function(outArr,ef){"
        "var call=Function.prototype.call,bind=Function.prototype.bind;"
        "var set=bind.call(call,Object.getPrototypeOf(Float32Array.prototype).set);"
        "var join=bind.call(call,Array.prototype.join);"
        "var from=Array.from,text=String;"
        "function failure(e){return 'JS Exception: '+((e&&e.message)?e.message:text(e));}"
        "function copy(r){if(!r||r.length!==4096)return 'bad result';set(outArr,r);return null;}"
        "function listed(l){return join(from(l),'\\u0002');}"
        "function probe(nm,ps,ds,mn,mx){"
        "return join([nm,listed(ps),listed(ds),listed(mn),listed(mx)],'\\u0001');}"
        "return[";
    script +=
        "function(p){try{"
        "if(typeof applyParametersToFrame!=='function')return 'no applyParametersToFrame';"
        "return copy(applyParametersToFrame(ef,p));"
        "}catch(e){return failure(e);}},"
        "function(p,frames){try{"
        "if(typeof applyTransformation!=='function')return 'no applyTransformation';"
        "return copy(applyTransformation(frames,p));"
        "}catch(e){return failure(e);}},";
    const auto probe = [](const char* prefix, const char* defaultName) {
        const std::string kind(prefix);
        const auto list = [&](const char* what) {
            const std::string function = "list" + kind + what;
            return "typeof " + function + "==='function'?" + function + "():[]";
        };
        const std::string name = "get" + kind + "Name";
        return "function(){try{return probe("
               "typeof " + name + "==='function'?text(" + name + "()):'" + defaultName + "'," +
               list("ParameterNames") + "," + list("DefaultValues") + "," + list("MinValues") + "," +
               list("MaxValues") + ");}catch(e){return failure(e);}}";
    };
    script += probe("Effect", "user_plugin") + "," + probe("Transformation", "user_transformation");
    script += "];})";
    return script;
}

// The one VM all plugin scopes live in, and so one heap and one watchdog.
struct ReleaseGroup {
    void operator()(JSContextGroupRef group) const { JSContextGroupRelease(group); }
};
using Group = std::unique_ptr<const OpaqueJSContextGroup, ReleaseGroup>;

// One global scope, fresh from the plugin API script, and everything made
// inside it: a plugin's scope, or the engine's own. Lives on the engine
// thread, which holds the VM's API lock for the VM's whole life.
class Context {
public:
    struct Evaluation {
        JSValueRef value = nullptr;         // completion value on success
        std::optional<std::string> error;   // exception text on failure
        bool syntaxError = false;           // the exception is a SyntaxError
        std::string text;                   // String(value), when asked for
    };
    enum class Want { Value, Text };

    Context(JSContextGroupRef group, FrameMemory& memory, Watch& watch, const std::string& apiScript)
        : globalContext_(JSGlobalContextCreateInGroup(group, nullptr)),
          context_(globalContext_.get()),
          watch_(watch) {
        if (!context_) throw std::runtime_error("JsEngine: cannot create the context");
        // Never released: the outermost release would run the promise jobs that
        // plugins queued, and a job chain is never stopped by the watchdog,
        // which starts afresh for each job.
        JSLock(context_);
        // A bare context: a plugin calling console.log must fail at that call.
        JSObjectRef global = JSContextGetGlobalObject(context_);
        for (const char* name : {"console", "WebAssembly"}) {
            JsString key(name);
            JSObjectDeleteProperty(context_, global, key.get(), nullptr);
        }

        // Taken before any script runs, so that no plugin can change what counts
        // as a syntax error.
        if (const Evaluation found = evaluate("SyntaxError.prototype", "setup.js", JsEngine::PLUGIN_TIME_LIMIT);
            found.value && JSValueIsObject(context_, found.value)) {
            syntaxErrorPrototype_ = keep(JSValueToObject(context_, found.value, nullptr));
        }

        if (auto failed = evaluate(apiScript, "api_lib.js", JsEngine::PLUGIN_TIME_LIMIT).error) {
            printLine("[JsEngine] init: api_lib.js LOAD ERROR: " + *failed);
        }

        std::string setup = "var __outBuf,__outArr,__efBuf,__ef";
        for (std::size_t i = 0; i < JsEngine::INPUT_BUFFER_COUNT; ++i) {
            setup += ",__in" + std::to_string(i) + "Buf,__in" + std::to_string(i);
        }
        setup += ";";
        evaluate(setup, "setup.js", JsEngine::PLUGIN_TIME_LIMIT);

        outArray_ = installBuffer("__outBuf", "__outArr", memory.output.data());
        effectArray_ = installBuffer("__efBuf", "__ef", memory.effect.data());
        for (std::size_t i = 0; i < JsEngine::INPUT_BUFFER_COUNT; ++i) {
            const std::string index = std::to_string(i);
            inputArrays_[i] = installBuffer("__in" + index + "Buf", "__in" + index, memory.inputs[i].data());
        }
        makeHostFunctions();
    }

    ~Context() {
        for (JSValueRef value : kept_) JSValueUnprotect(context_, value);
        // The context goes with the lock still held, so that no queued job
        // runs; the VM drops the lock when it is destroyed.
    }

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Evaluation evaluate(std::string_view source, const char* url, std::chrono::milliseconds limit,
                        Want want = Want::Value) {
        JsString script(source);
        JsString sourceUrl(url);
        return run(limit, want, [&](JSValueRef* exception) {
            return JSEvaluateScript(context_, script.get(), nullptr, sourceUrl.get(), 1, exception);
        });
    }

    Evaluation call(JSObjectRef function, std::span<const JSValueRef> arguments, std::chrono::milliseconds limit,
                    Want want = Want::Value) {
        return run(limit, want, [&](JSValueRef* exception) {
            return JSObjectCallAsFunction(context_, function, nullptr, arguments.size(), arguments.data(),
                                          exception);
        });
    }

    // JavaScript's String(value); none when the conversion throws.
    std::optional<std::string> toText(JSValueRef value) {
        if (!value) return std::nullopt;
        JSValueRef exception = nullptr;
        JSStringRef text = JSValueToStringCopy(context_, value, &exception);
        if (!text) return std::nullopt;
        std::string result = exception ? std::string() : toUtf8(text);
        JSStringRelease(text);
        if (exception) return std::nullopt;
        return result;
    }

    // A fresh array made natively, so no setter of a plugin is involved.
    JSValueRef parameterArray(std::span<const float> values) {
        std::array<JSValueRef, 32> small{};
        std::vector<JSValueRef> large;
        JSValueRef* numbers = small.data();
        if (values.size() > small.size()) {
            large.resize(values.size());
            numbers = large.data();
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            numbers[i] = JSValueMakeNumber(context_, JsEngine::parameterValue(values[i]));
        }
        return JSObjectMakeArray(context_, values.size(), numbers, nullptr);
    }

    // The first `count` input views, as the host made them.
    JSValueRef inputArray(std::size_t count) {
        std::array<JSValueRef, JsEngine::INPUT_BUFFER_COUNT> views{};
        std::copy_n(inputArrays_.begin(), count, views.begin());
        return JSObjectMakeArray(context_, count, views.data(), nullptr);
    }

    JSObjectRef effectWrapper() const { return effectWrapper_; }
    JSObjectRef transformationWrapper() const { return transformationWrapper_; }
    JSObjectRef probe(JsEngine::PluginKind kind) const {
        return kind == JsEngine::PluginKind::Effect ? effectProbe_ : transformationProbe_;
    }

    // The live heap in bytes after a full collection.
    double collectAndMeasureHeap() {
        JSSynchronousGarbageCollectForDebugging(context_);
        return heapBytes();
    }

    // The heap in bytes, garbage included.
    double heapBytes() {
        JSObjectRef statistics = JSGetMemoryUsageStatistics(context_);
        if (!statistics) return 0.0;
        JsString key("heapSize");
        return JSValueToNumber(context_, JSObjectGetProperty(context_, statistics, key.get(), nullptr), nullptr);
    }

private:
    // Texts are made under the same limit: a toString is script too.
    template <class Invoke>
    Evaluation run(std::chrono::milliseconds limit, Want want, Invoke invoke) {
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
        if (watch_.stop == Watch::Stop::Heap) {
            result.error = std::string(HEAP_STOP_TEXT);
        } else if (watch_.stop == Watch::Stop::Time && !exception) {
            result.error = "JavaScript execution terminated.";
        }
        if (result.error) result.value = nullptr;
        return result;
    }

    // Walks the prototype chain natively: no script of the plugin runs.
    bool isSyntaxError(JSValueRef exception) {
        if (!syntaxErrorPrototype_ || !JSValueIsObject(context_, exception)) return false;
        JSValueRef at = exception;
        for (int depth = 0; depth < 64 && JSValueIsObject(context_, at); ++depth) {
            at = JSObjectGetPrototype(context_, JSValueToObject(context_, at, nullptr));
            if (JSValueIsStrictEqual(context_, at, syntaxErrorPrototype_)) return true;
        }
        return false;
    }

    JSObjectRef keep(JSObjectRef object) {
        JSValueProtect(context_, object);
        kept_.push_back(object);
        return object;
    }

    // Our memory as an ArrayBuffer with a Float32Array over it, under the names
    // the set-up script declared. Returns the view.
    JSObjectRef installBuffer(const std::string& bufferName, const std::string& viewName, float* bytes) {
        JSValueRef exception = nullptr;
        JSObjectRef buffer = JSObjectMakeArrayBufferWithBytesNoCopy(
            context_, bytes, JsEngine::FRAME_BUFFER_BYTES, &keepBytes, nullptr, &exception);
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

    void makeHostFunctions() {
        static const std::string script = hostFunctionsScript();
        const Evaluation made = evaluate(script, "setup.js", JsEngine::PLUGIN_TIME_LIMIT);
        JSObjectRef maker = made.value ? JSValueToObject(context_, made.value, nullptr) : nullptr;
        const JSValueRef views[] = {outArray_, effectArray_};
        const Evaluation listed = maker ? call(maker, views, JsEngine::PLUGIN_TIME_LIMIT) : Evaluation{};
        JSObjectRef functions = listed.value ? JSValueToObject(context_, listed.value, nullptr) : nullptr;
        if (!functions) throw std::runtime_error("JsEngine: cannot make the host functions");
        const auto function = [&](unsigned index) {
            JSValueRef value = JSObjectGetPropertyAtIndex(context_, functions, index, nullptr);
            JSObjectRef object = value ? JSValueToObject(context_, value, nullptr) : nullptr;
            if (!object || !JSObjectIsFunction(context_, object)) {
                throw std::runtime_error("JsEngine: cannot make the host functions");
            }
            return keep(object);
        };
        effectWrapper_ = function(0);
        transformationWrapper_ = function(1);
        effectProbe_ = function(2);
        transformationProbe_ = function(3);
    }

    struct ReleaseContext {
        void operator()(JSGlobalContextRef context) const { JSGlobalContextRelease(context); }
    };
    std::unique_ptr<OpaqueJSContext, ReleaseContext> globalContext_;
    JSGlobalContextRef context_ = nullptr;
    Watch& watch_;
    std::vector<JSValueRef> kept_;
    JSObjectRef outArray_ = nullptr;
    JSObjectRef effectArray_ = nullptr;
    std::array<JSObjectRef, JsEngine::INPUT_BUFFER_COUNT> inputArrays_{};
    JSObjectRef effectWrapper_ = nullptr;
    JSObjectRef transformationWrapper_ = nullptr;
    JSObjectRef effectProbe_ = nullptr;
    JSObjectRef transformationProbe_ = nullptr;
    JSObjectRef syntaxErrorPrototype_ = nullptr;
};

// ---- metadata answers --------------------------------------------------------------

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal numeral (sign, digits, fraction, exponent) to the nearest float;
// none for anything else and for values that are not finite.
std::optional<float> parseFloatPiece(std::string_view piece) {
    while (!piece.empty() && static_cast<unsigned char>(piece.front()) <= 0x20) piece.remove_prefix(1);
    while (!piece.empty() && static_cast<unsigned char>(piece.back()) <= 0x20) piece.remove_suffix(1);
    std::size_t i = 0;
    const bool negative = i < piece.size() && piece[i] == '-';
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
    const std::size_t numberStart = i;
    std::size_t integerDigits = 0;  // without leading zeros
    std::size_t digits = 0;
    while (i < piece.size() && isDigit(piece[i])) {
        if (integerDigits > 0 || piece[i] != '0') ++integerDigits;
        ++digits, ++i;
    }
    std::size_t fractionLeadingZeros = 0;
    bool fractionNonZero = false;
    if (i < piece.size() && piece[i] == '.') {
        ++i;
        while (i < piece.size() && isDigit(piece[i])) {
            if (piece[i] != '0') fractionNonZero = true;
            if (!fractionNonZero) ++fractionLeadingZeros;
            ++digits, ++i;
        }
    }
    if (digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < piece.size() && (piece[i] == 'e' || piece[i] == 'E')) {
        ++i;
        const bool negativeExponent = i < piece.size() && piece[i] == '-';
        if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
        if (i == piece.size() || !isDigit(piece[i])) return std::nullopt;
        while (i < piece.size() && isDigit(piece[i])) {
            exponent = std::min(exponent * 10 + (piece[i] - '0'), 1000000L);
            ++i;
        }
        if (negativeExponent) exponent = -exponent;
    }
    if (i != piece.size()) return std::nullopt;

    // from_chars takes no '+', so the sign is applied here.
    float value = 0;
    const char* first = piece.data() + numberStart;
    const char* last = piece.data() + piece.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (end != last) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Too large reads as Infinity (dropped); too small rounds to zero.
        const long magnitude = integerDigits > 0 ? exponent + static_cast<long>(integerDigits)
                                                 : exponent - static_cast<long>(fractionLeadingZeros);
        if (magnitude > 0) return std::nullopt;
        value = 0.0f;
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

// ---- JsEngine ----------------------------------------------------------------------

struct JsEngine::Impl {
    Impl(std::string script, WatchSlices slices) : watch(slices), apiScript(std::move(script)) {}

    struct Scope {
        std::unique_ptr<Context> context;
        std::uint64_t lastUse = 0;
    };

    // Declared first so that it is freed last, after the thread and the VM.
    std::unique_ptr<FrameMemory> memory = std::make_unique<FrameMemory>();
    Watch watch;
    const std::string apiScript;  // what every fresh scope runs first; outlives the thread
    EngineThread thread{ENGINE_STACK_BYTES};
    // Engine thread only, from here on.
    Group group;
    // The engine's own scope: raw scripts run here while no plugin is in use.
    std::unique_ptr<Context> base;
    // A scope per plugin code that evaluated, by its exact text.
    std::unordered_map<std::string, Scope> scopes;
    std::uint64_t useClock = 0;
    // The plugin in use and its scope; none and the base scope at first.
    std::optional<std::string> lastPluginCode;
    Context* current = nullptr;
    std::optional<CachedMeta> cachedEffectMeta;
    std::optional<CachedMeta> cachedTransformationMeta;
    // Resident size at the last heap measurement, lowered whenever the process
    // shrinks: the heap is measured again after each growth by HEAP_CHECK_STEP.
    std::size_t residentAtHeapCheck = residentBytes();
    // A scope was made since the last heap check. The allocator keeps what
    // dropped scopes freed and hands it to new ones, so their growth need not
    // show in the resident size: the heap is read after each.
    bool scopeMade = false;

    void start() {
        group.reset(JSContextGroupCreate());
        if (!group) throw std::runtime_error("JsEngine: cannot create the context");
        watch.group = group.get();
        base = std::make_unique<Context>(group.get(), *memory, watch, apiScript);
        current = base.get();
    }

    void stop() {
        current = nullptr;
        scopes.clear();
        base.reset();
        group.reset();
    }

    // Puts the code's scope in use, evaluating the code in a fresh scope when
    // it has none. A scope whose evaluation failed is dropped with all it did.
    PluginFailure evaluatePlugin(const std::string& code) {
        if (auto found = scopes.find(code); found != scopes.end()) {
            use(found);
            return PluginFailure::None;
        }
        std::unique_ptr<Context> context;
        try {
            context = std::make_unique<Context>(group.get(), *memory, watch, apiScript);
        } catch (const std::runtime_error& error) {
            printLine(std::string("[JsEngine] evalPlugin ERROR: ") + error.what());
            return PluginFailure::Runtime;
        }
        const Context::Evaluation evaluated = context->evaluate(code, "plugin.js", PLUGIN_TIME_LIMIT);
        if (const auto& failed = evaluated.error) {
            printLine("[JsEngine] evalPlugin ERROR: " + *failed);
            return evaluated.syntaxError ? PluginFailure::Compilation : PluginFailure::Runtime;
        }
        while (scopes.size() >= PLUGIN_SCOPE_LIMIT) dropScope(leastRecentlyUsed());
        use(scopes.emplace(code, Scope{std::move(context), 0}).first);
        scopeMade = true;
        return PluginFailure::None;
    }

    void use(std::unordered_map<std::string, Scope>::iterator scope) {
        scope->second.lastUse = ++useClock;
        current = scope->second.context.get();
        if (lastPluginCode != scope->first) lastPluginCode = scope->first;
    }

    // The scope used longest ago, sparing one; end() when there is none.
    std::unordered_map<std::string, Scope>::iterator leastRecentlyUsed(const Context* spare = nullptr) {
        auto oldest = scopes.end();
        for (auto at = scopes.begin(); at != scopes.end(); ++at) {
            if (at->second.context.get() == spare) continue;
            if (oldest == scopes.end() || at->second.lastUse < oldest->second.lastUse) oldest = at;
        }
        return oldest;
    }

    void dropScope(std::unordered_map<std::string, Scope>::iterator scope) {
        if (scope->second.context.get() == current) {
            current = base.get();
            lastPluginCode.reset();
        }
        scopes.erase(scope);
    }

    // After script ran: false when the heap passed its bound. Other plugins'
    // scopes go first, least recently used first; only when the scope in use
    // alone holds too much is it dropped (the base scope is made anew).
    bool heapWithinBound() {
        const std::size_t resident = residentBytes();
        watch.residentBefore = resident;
        residentAtHeapCheck = std::min(residentAtHeapCheck, resident);
        const bool madeScope = std::exchange(scopeMade, false);
        if (watch.stop != Watch::Stop::Heap && resident < residentAtHeapCheck + HEAP_CHECK_STEP &&
            !(madeScope && base->heapBytes() > static_cast<double>(HEAP_LIMIT_BYTES))) {
            return true;
        }
        double heap = base->collectAndMeasureHeap();
        for (auto other = leastRecentlyUsed(current); heap > static_cast<double>(HEAP_LIMIT_BYTES) &&
                                                      other != scopes.end();
             other = leastRecentlyUsed(current)) {
            dropScope(other);
            heap = base->collectAndMeasureHeap();
        }
        const bool within = heap <= static_cast<double>(HEAP_LIMIT_BYTES);
        if (!within) {
            ++watch.stops;
            if (current == base.get()) {
                base.reset();
                base = std::make_unique<Context>(group.get(), *memory, watch, apiScript);
                current = base.get();
            } else {
                dropScope(scopes.find(*lastPluginCode));
            }
            printLine("[JsEngine] heap limit exceeded: plugin scope dropped");
            base->collectAndMeasureHeap();
        }
        residentAtHeapCheck = watch.residentBefore = residentBytes();
        return within;
    }

    // A call's answer: its completion value as text or, on failure, "JS Error: "
    // and the error text, printed.
    std::string answer(const Context::Evaluation& evaluation) {
        const bool within = heapWithinBound();
        if (!evaluation.error && within) return evaluation.text;
        std::string text =
            std::string(ERROR_PREFIX) + (evaluation.error ? *evaluation.error : std::string(HEAP_STOP_TEXT));
        printLine("[JsEngine] evalRaw EXCEPTION: " + text);
        return text;
    }

    std::string callHost(JSObjectRef function, std::span<const JSValueRef> arguments,
                         std::chrono::milliseconds limit) {
        return answer(current->call(function, arguments, limit, Context::Want::Text));
    }
};

JsEngine::JsEngine(std::span<const std::byte> pluginApiScript) : JsEngine(pluginApiScript, WatchSlices{}) {}

JsEngine::JsEngine(std::span<const std::byte> pluginApiScript, WatchSlices slices)
    : impl_(std::make_unique<Impl>(
          std::string(reinterpret_cast<const char*>(pluginApiScript.data()), pluginApiScript.size()), slices)) {
    exclusive([](JsEngine& engine) { engine.impl_->start(); });
}

JsEngine::~JsEngine() {
    exclusive([](JsEngine& engine) { engine.impl_->stop(); });
}

bool JsEngine::onEngineThread() const {
    return impl_->thread.isCurrent();
}

void JsEngine::runOnEngineThread(void (*call)(void*), void* context) {
    impl_->thread.run(call, context);
}

bool JsEngine::evalPlugin(std::string_view code) {
    return evalPluginFailure(code) == PluginFailure::None;
}

JsEngine::PluginFailure JsEngine::evalPluginFailure(std::string_view code) {
    return exclusive([code](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        if (impl.lastPluginCode && *impl.lastPluginCode == code) return PluginFailure::None;
        const PluginFailure failure = impl.evaluatePlugin(std::string(code));
        if (impl.heapWithinBound()) return failure;
        if (failure == PluginFailure::None) printLine("[JsEngine] evalPlugin ERROR: " + std::string(HEAP_STOP_TEXT));
        return PluginFailure::Runtime;
    });
}

void JsEngine::dropPlugin(std::string_view code) {
    exclusive([code](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        if (auto found = impl.scopes.find(std::string(code)); found != impl.scopes.end()) impl.dropScope(found);
    });
}

std::string JsEngine::evalRaw(std::string_view script, std::chrono::milliseconds timeLimit) {
    return exclusive([script, timeLimit](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        return impl.answer(impl.current->evaluate(script, "invoke.js", timeLimit, Context::Want::Text));
    });
}

std::string JsEngine::runEffectWrapper(std::span<const float> parameters) {
    return exclusive([parameters](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        impl.memory->output.fill(0.0f);
        const JSValueRef arguments[] = {impl.current->parameterArray(parameters)};
        return impl.callHost(impl.current->effectWrapper(), arguments, FRAME_TIME_LIMIT);
    });
}

std::string JsEngine::runTransformationWrapper(std::span<const float> parameters, std::size_t inputCount) {
    return exclusive([parameters, inputCount](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        impl.memory->output.fill(0.0f);
        const JSValueRef arguments[] = {impl.current->parameterArray(parameters),
                                        impl.current->inputArray(std::min(inputCount, INPUT_BUFFER_COUNT))};
        return impl.callHost(impl.current->transformationWrapper(), arguments, FRAME_TIME_LIMIT);
    });
}

std::string JsEngine::runMetaProbe(PluginKind kind) {
    return exclusive([kind](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        return impl.callHost(impl.current->probe(kind), {}, PLUGIN_TIME_LIMIT);
    });
}

double JsEngine::parameterValue(float value) {
    if (!std::isfinite(value)) return value;
    std::string numeral;
    codec::json::appendFloat(numeral, value);
    double number = value;
    std::from_chars(numeral.data(), numeral.data() + numeral.size(), number);
    return number;
}

void JsEngine::writeToBuffer(float* address, std::int64_t sizeBytes, std::span<const float> data) {
    if (!address) return;
    if (static_cast<std::int64_t>(data.size() * sizeof(float)) > sizeBytes) return;
    if (!data.empty()) std::memcpy(address, data.data(), data.size() * sizeof(float));
}

std::vector<float> JsEngine::readOutputFloats() {
    // The output view is ours and pinned to this memory, whatever scripts do.
    return exclusive([](JsEngine& engine) {
        const auto& output = engine.impl_->memory->output;
        return std::vector<float>(output.begin(), output.end());
    });
}

float* JsEngine::effectBufferAddress() const {
    return impl_->memory->effect.data();
}

std::int64_t JsEngine::effectBufferSize() const {
    return FRAME_BUFFER_BYTES;
}

float* JsEngine::inputBufferAddress(std::size_t index) const {
    return index < INPUT_BUFFER_COUNT ? impl_->memory->inputs[index].data() : nullptr;
}

std::int64_t JsEngine::inputBufferSize(std::size_t index) const {
    return index < INPUT_BUFFER_COUNT ? FRAME_BUFFER_BYTES : 0;
}

const std::optional<std::string>& JsEngine::lastPluginCode() const {
    return impl_->lastPluginCode;
}

std::optional<JsEngine::CachedMeta>& JsEngine::cachedMeta(PluginKind kind) {
    return kind == PluginKind::Effect ? impl_->cachedEffectMeta : impl_->cachedTransformationMeta;
}

std::vector<float> JsEngine::eval(std::string_view code, std::span<const float> parameters,
                                  std::span<const float> frame) {
    if (stoppedInScope(code)) return {};
    auto [out, stopped] = exclusive([&](JsEngine& engine) {
        const std::uint64_t stopsBefore = engine.impl_->watch.stops;
        writeToBuffer(engine.effectBufferAddress(), engine.effectBufferSize(), frame);
        std::vector<float> result;
        if (engine.evalPlugin(code) && engine.runEffectWrapper(parameters) == "null") {
            result = engine.readOutputFloats();
        }
        return std::pair{std::move(result), engine.impl_->watch.stops != stopsBefore};
    });
    if (stopped) noteStopped(code);
    return std::move(out);
}

std::vector<float> JsEngine::evalTransformationFrameByFrame(std::string_view code,
                                                            std::span<const float> parameters,
                                                            std::span<const std::span<const float>> inputFrames) {
    if (inputFrames.size() > INPUT_BUFFER_COUNT || stoppedInScope(code)) return {};
    auto [out, stopped] = exclusive([&](JsEngine& engine) {
        const std::uint64_t stopsBefore = engine.impl_->watch.stops;
        for (std::size_t i = 0; i < inputFrames.size(); ++i) {
            writeToBuffer(engine.inputBufferAddress(i), engine.inputBufferSize(i), inputFrames[i]);
        }
        std::vector<float> result;
        if (engine.evalPlugin(code) && engine.runTransformationWrapper(parameters, inputFrames.size()) == "null") {
            result = engine.readOutputFloats();
        }
        return std::pair{std::move(result), engine.impl_->watch.stops != stopsBefore};
    });
    if (stopped) noteStopped(code);
    return std::move(out);
}

std::vector<float> JsEngine::evalTransformationFrameByFrame(std::string_view code,
                                                            std::span<const float> parameters,
                                                            std::span<const std::vector<float>> inputFrames) {
    if (inputFrames.size() > INPUT_BUFFER_COUNT) return {};
    std::array<std::span<const float>, INPUT_BUFFER_COUNT> views;
    std::copy(inputFrames.begin(), inputFrames.end(), views.begin());
    return evalTransformationFrameByFrame(code, parameters,
                                          std::span<const std::span<const float>>(views.data(), inputFrames.size()));
}

JsEngine::PluginMeta JsEngine::parseMetaResponse(std::string_view response, std::int32_t codeHash) {
    PluginMeta meta;
    meta.codeHash = codeHash;
    if (response.starts_with("JS Exception:") || response.starts_with("JS Error:")) {
        meta.name = "user_plugin";
        return meta;
    }
    const auto fields = split(response, '\x01');
    meta.name = std::string(fields[0]);
    const auto field = [&](std::size_t index) {
        return index < fields.size() ? split(fields[index], '\x02') : std::vector<std::string_view>{};
    };
    for (std::string_view name : field(1)) {
        if (!name.empty()) meta.paramNames.emplace_back(name);
    }
    const auto numbers = [&](std::size_t index, std::vector<float>& into) {
        for (std::string_view piece : field(index)) {
            if (auto value = parseFloatPiece(piece)) into.push_back(*value);
        }
    };
    numbers(2, meta.defaults);
    numbers(3, meta.mins);
    numbers(4, meta.maxs);
    return meta;
}

std::string JsEngine::PluginMeta::toString() const {
    const auto list = [](const auto& items, const auto& write) {
        std::string text = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i != 0) text += ", ";
            text += write(items[i]);
        }
        return text + "]";
    };
    const auto asText = [](const std::string& item) { return item; };
    const auto asNumeral = [](float item) { return codec::json::formatFloat(item); };
    return "PluginMeta(codeHash=" + std::to_string(codeHash) + ", name=" + name +
           ", paramNames=" + list(paramNames, asText) + ", defaults=" + list(defaults, asNumeral) +
           ", mins=" + list(mins, asNumeral) + ", maxs=" + list(maxs, asNumeral) + ")";
}

}  // namespace platform

std::size_t std::hash<platform::JsEngine::PluginMeta>::operator()(
    const platform::JsEngine::PluginMeta& meta) const noexcept {
    std::size_t seed = std::hash<std::int32_t>{}(meta.codeHash);
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(meta.name));
    mix(meta.paramNames.size());
    for (const auto& name : meta.paramNames) mix(std::hash<std::string>{}(name));
    for (const auto* list : {&meta.defaults, &meta.mins, &meta.maxs}) {
        mix(list->size());
        for (float value : *list) mix(std::hash<float>{}(value));
    }
    return seed;
}
