#include "platform/JsEngine.hpp"

#include "api/GeneratedResources.hpp"
#include "api/SharedModels/Json.hpp"
#include "platform/Utf16.hpp"

#include <JavaScriptCore/JavaScript.h>
#include <pthread.h>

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
}

namespace platform {
namespace {

// Room for JavaScriptCore's own stack limit, so deep recursion ends in a
// RangeError instead of running off the thread's stack.
constexpr std::size_t ENGINE_STACK_BYTES = 64u << 20;
// Codes whose entry functions are kept for alternating plugins; a code pushed
// out is evaluated again when it returns.
constexpr std::size_t SAVED_CODE_LIMIT = 32;

constexpr std::string_view ERROR_PREFIX = "JS Error: ";

// The globals a plugin defines that the calls and probes look up. Kept per code
// so that alternating plugins need not re-evaluate their code.
constexpr std::array<std::string_view, 12> ENTRY_NAMES = {
    "applyParametersToFrame",
    "applyTransformation",
    "getEffectName",
    "listEffectParameterNames",
    "listEffectDefaultValues",
    "listEffectMinValues",
    "listEffectMaxValues",
    "getTransformationName",
    "listTransformationParameterNames",
    "listTransformationDefaultValues",
    "listTransformationMinValues",
    "listTransformationMaxValues",
};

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

// One global context and everything made inside it. Lives on the engine thread.
class Context {
public:
    struct Evaluation {
        JSValueRef value = nullptr;         // completion value on success
        std::optional<std::string> error;   // exception text on failure
    };

    explicit Context(FrameMemory& memory)
        : group_(JSContextGroupCreate()),
          globalContext_(group_ ? JSGlobalContextCreateInGroup(group_.get(), nullptr) : nullptr),
          context_(globalContext_.get()) {
        if (!group_ || !context_) throw std::runtime_error("JsEngine: cannot create the context");
        // A bare context: a plugin calling console.log must fail at that call.
        JSObjectRef global = JSContextGetGlobalObject(context_);
        for (const char* name : {"console", "WebAssembly"}) {
            JsString key(name);
            JSObjectDeleteProperty(context_, global, key.get(), nullptr);
        }

        const auto& apiBytes = api::GeneratedResources::pluginApiScript();
        const std::string apiScript(reinterpret_cast<const char*>(apiBytes.data()), apiBytes.size());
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
        installBuffer("__efBuf", "__ef", memory.effect.data());
        for (std::size_t i = 0; i < JsEngine::INPUT_BUFFER_COUNT; ++i) {
            const std::string index = std::to_string(i);
            installBuffer("__in" + index + "Buf", "__in" + index, memory.inputs[i].data());
        }
        makeEntryAccessors();
    }

    ~Context() {
        for (auto& [code, saved] : saved_) release(saved);
        for (JSValueRef value : kept_) JSValueUnprotect(context_, value);
    }

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Evaluation evaluate(std::string_view source, const char* url, std::chrono::milliseconds limit) {
        setTimeLimit(limit);
        JsString script(source);
        JsString sourceUrl(url);
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(context_, script.get(), nullptr, sourceUrl.get(), 1, &exception);
        if (exception || !value) return {nullptr, toText(exception).value_or("null")};
        return {value, std::nullopt};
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

    std::vector<float> readOutput() {
        JSValueRef exception = nullptr;
        const std::size_t offset = JSObjectGetTypedArrayByteOffset(context_, outArray_, &exception);
        const std::size_t length = JSObjectGetTypedArrayByteLength(context_, outArray_, &exception);
        void* bytes = JSObjectGetTypedArrayBytesPtr(context_, outArray_, &exception);
        if (exception || !bytes || length < static_cast<std::size_t>(JsEngine::FRAME_BUFFER_BYTES)) return {};
        std::vector<float> frame(JsEngine::FRAME_SIZE);
        std::memcpy(frame.data(), static_cast<const char*>(bytes) + offset, JsEngine::FRAME_BUFFER_BYTES);
        return frame;
    }

    // Puts back the entry functions of a code that evaluated before; false when
    // none are kept or a binding refuses them (then the code is evaluated anew).
    bool restoreEntries(const std::string& code) {
        auto found = saved_.find(code);
        if (found == saved_.end()) return false;
        found->second.lastUse = ++useClock_;
        for (const auto& [index, value] : found->second.values) {
            JSValueRef arguments[] = {JSValueMakeNumber(context_, static_cast<double>(index)), value};
            JSValueRef exception = nullptr;
            setTimeLimit(JsEngine::PLUGIN_TIME_LIMIT);
            JSObjectCallAsFunction(context_, restoreEntry_, nullptr, 2, arguments, &exception);
            if (exception) return false;
        }
        return true;
    }

    std::array<JSValueRef, ENTRY_NAMES.size()> captureEntries() {
        std::array<JSValueRef, ENTRY_NAMES.size()> values{};
        setTimeLimit(JsEngine::PLUGIN_TIME_LIMIT);
        JSValueRef exception = nullptr;
        JSValueRef result = JSObjectCallAsFunction(context_, captureEntries_, nullptr, 0, nullptr, &exception);
        JSObjectRef array = (!exception && result) ? JSValueToObject(context_, result, &exception) : nullptr;
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = array ? JSObjectGetPropertyAtIndex(context_, array, static_cast<unsigned>(i), nullptr)
                              : JSValueMakeUndefined(context_);
            JSValueProtect(context_, values[i]);
        }
        return values;
    }

    void releaseCaptured(const std::array<JSValueRef, ENTRY_NAMES.size()>& values) {
        for (JSValueRef value : values) JSValueUnprotect(context_, value);
    }

    // Keeps what the code's evaluation changed among the entry globals.
    void saveEntries(const std::string& code, const std::array<JSValueRef, ENTRY_NAMES.size()>& before,
                     const std::array<JSValueRef, ENTRY_NAMES.size()>& after) {
        if (auto old = saved_.find(code); old != saved_.end()) {
            release(old->second);
            saved_.erase(old);
        }
        if (saved_.size() >= SAVED_CODE_LIMIT) {
            auto oldest = std::min_element(saved_.begin(), saved_.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            });
            release(oldest->second);
            saved_.erase(oldest);
        }
        SavedEntries entries;
        entries.lastUse = ++useClock_;
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (JSValueIsStrictEqual(context_, before[i], after[i])) continue;
            JSValueProtect(context_, after[i]);
            entries.values.emplace_back(static_cast<int>(i), after[i]);
        }
        saved_.emplace(code, std::move(entries));
    }

private:
    struct SavedEntries {
        std::vector<std::pair<int, JSValueRef>> values;
        std::uint64_t lastUse = 0;
    };

    void release(SavedEntries& entries) {
        for (auto& [index, value] : entries.values) JSValueUnprotect(context_, value);
        entries.values.clear();
    }

    void setTimeLimit(std::chrono::milliseconds limit) {
        if (limit == timeLimit_) return;
        timeLimit_ = limit;
        JSContextGroupSetExecutionTimeLimit(group_.get(), std::chrono::duration<double>(limit).count(), nullptr,
                                            nullptr);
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

    // Two functions kept out of the global scope: one reads the entry globals
    // (let/const bindings included), one assigns entry i.
    void makeEntryAccessors() {
        std::string script = "(function(){return [function(){var v=[];";
        for (std::size_t i = 0; i < ENTRY_NAMES.size(); ++i) {
            script += "try{v[" + std::to_string(i) + "]=" + std::string(ENTRY_NAMES[i]) + "}catch(e){}";
        }
        script += "return v;},function(i,x){switch(i){";
        for (std::size_t i = 0; i < ENTRY_NAMES.size(); ++i) {
            script += "case " + std::to_string(i) + ":" + std::string(ENTRY_NAMES[i]) + "=x;return;";
        }
        script += "}}];})()";
        Evaluation made = evaluate(script, "setup.js", JsEngine::PLUGIN_TIME_LIMIT);
        JSObjectRef pair = made.value ? JSValueToObject(context_, made.value, nullptr) : nullptr;
        if (!pair) throw std::runtime_error("JsEngine: cannot make the entry accessors");
        captureEntries_ =
            keep(JSValueToObject(context_, JSObjectGetPropertyAtIndex(context_, pair, 0, nullptr), nullptr));
        restoreEntry_ =
            keep(JSValueToObject(context_, JSObjectGetPropertyAtIndex(context_, pair, 1, nullptr), nullptr));
    }

    struct ReleaseGroup {
        void operator()(JSContextGroupRef group) const { JSContextGroupRelease(group); }
    };
    struct ReleaseContext {
        void operator()(JSGlobalContextRef context) const { JSGlobalContextRelease(context); }
    };
    // Released in reverse order, context before group, also when construction fails.
    std::unique_ptr<const OpaqueJSContextGroup, ReleaseGroup> group_;
    std::unique_ptr<OpaqueJSContext, ReleaseContext> globalContext_;
    JSGlobalContextRef context_ = nullptr;
    std::vector<JSValueRef> kept_;
    JSObjectRef outArray_ = nullptr;
    JSObjectRef captureEntries_ = nullptr;
    JSObjectRef restoreEntry_ = nullptr;
    std::chrono::milliseconds timeLimit_{0};
    std::unordered_map<std::string, SavedEntries> saved_;
    std::uint64_t useClock_ = 0;
};

// ---- wrapper scripts ---------------------------------------------------------------

void appendNumerals(std::string& out, std::span<const float> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ',';
        api::json::appendFloat(out, values[i]);
    }
}

// Steps after the function's result __r is known; shared by both calls. set()
// converts each element as an indexed copy would, but natively: a fresh
// wrapper never gets JIT-compiled, so a script loop would stay interpreted.
constexpr std::string_view WRAPPER_TAIL =
    "if(!__r||__r.length!==4096)return 'bad result';"
    "__outArr.set(__r);"
    "return null;"
    "}catch(__e){return 'JS Exception: '+((__e&&__e.message)?__e.message:String(__e));}})()";

}  // namespace

std::string JsEngine::effectWrapperScript(std::span<const float> parameters) {
    std::string script = "(function(){try{var __p=[";
    appendNumerals(script, parameters);
    script +=
        "];if(typeof applyParametersToFrame!=='function')return 'no applyParametersToFrame';"
        "var __r=applyParametersToFrame(__ef,__p);";
    script += WRAPPER_TAIL;
    return script;
}

std::string JsEngine::transformationWrapperScript(std::span<const float> parameters, std::size_t inputCount) {
    std::string script = "(function(){try{var __p=[";
    appendNumerals(script, parameters);
    script += "];var __frames=[";
    for (std::size_t i = 0; i < inputCount; ++i) {
        if (i != 0) script += ',';
        script += "__in" + std::to_string(i);
    }
    script +=
        "];if(typeof applyTransformation!=='function')return 'no applyTransformation';"
        "var __r=applyTransformation(__frames,__p);";
    script += WRAPPER_TAIL;
    return script;
}

namespace {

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
    // Declared first so that it is freed last, after the thread and the VM.
    std::unique_ptr<FrameMemory> memory = std::make_unique<FrameMemory>();
    EngineThread thread{ENGINE_STACK_BYTES};
    std::unique_ptr<Context> context;  // engine thread only
    std::optional<std::string> lastPluginCode;
    std::optional<CachedMeta> cachedEffectMeta;
    std::optional<CachedMeta> cachedTransformationMeta;
};

JsEngine::JsEngine() : impl_(std::make_unique<Impl>()) {
    exclusive([](JsEngine& engine) { engine.impl_->context = std::make_unique<Context>(*engine.impl_->memory); });
}

JsEngine::~JsEngine() {
    exclusive([](JsEngine& engine) { engine.impl_->context.reset(); });
}

bool JsEngine::onEngineThread() const {
    return impl_->thread.isCurrent();
}

void JsEngine::runOnEngineThread(void (*call)(void*), void* context) {
    impl_->thread.run(call, context);
}

bool JsEngine::evalPlugin(std::string_view code) {
    return exclusive([code](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        if (impl.lastPluginCode && *impl.lastPluginCode == code) return true;
        std::string text(code);
        Context& context = *impl.context;
        if (context.restoreEntries(text)) {
            impl.lastPluginCode = std::move(text);
            return true;
        }
        const auto before = context.captureEntries();
        const auto failed = context.evaluate(text, "plugin.js", PLUGIN_TIME_LIMIT).error;
        if (failed) {
            context.releaseCaptured(before);
            printLine("[JsEngine] evalPlugin ERROR: " + *failed);
            return false;
        }
        const auto after = context.captureEntries();
        context.saveEntries(text, before, after);
        context.releaseCaptured(before);
        context.releaseCaptured(after);
        impl.lastPluginCode = std::move(text);
        return true;
    });
}

std::string JsEngine::evalRaw(std::string_view script, std::chrono::milliseconds timeLimit) {
    return exclusive([script, timeLimit](JsEngine& engine) {
        Context& context = *engine.impl_->context;
        const auto evaluation = context.evaluate(script, "invoke.js", timeLimit);
        if (evaluation.error) {
            std::string answer = std::string(ERROR_PREFIX) + *evaluation.error;
            printLine("[JsEngine] evalRaw EXCEPTION: " + answer);
            return answer;
        }
        return context.toText(evaluation.value).value_or("null");
    });
}

void JsEngine::writeToBuffer(float* address, std::int64_t sizeBytes, std::span<const float> data) {
    if (!address) return;
    if (static_cast<std::int64_t>(data.size() * sizeof(float)) > sizeBytes) return;
    if (!data.empty()) std::memcpy(address, data.data(), data.size() * sizeof(float));
}

std::vector<float> JsEngine::readOutputFloats() {
    return exclusive([](JsEngine& engine) { return engine.impl_->context->readOutput(); });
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
    return exclusive([&](JsEngine& engine) -> std::vector<float> {
        writeToBuffer(engine.effectBufferAddress(), engine.effectBufferSize(), frame);
        if (!engine.evalPlugin(code)) return {};
        if (engine.evalRaw(effectWrapperScript(parameters), FRAME_TIME_LIMIT) != "null") return {};
        return engine.readOutputFloats();
    });
}

std::vector<float> JsEngine::evalTransformationFrameByFrame(std::string_view code,
                                                            std::span<const float> parameters,
                                                            std::span<const std::span<const float>> inputFrames) {
    if (inputFrames.size() > INPUT_BUFFER_COUNT) return {};
    return exclusive([&](JsEngine& engine) -> std::vector<float> {
        for (std::size_t i = 0; i < inputFrames.size(); ++i) {
            writeToBuffer(engine.inputBufferAddress(i), engine.inputBufferSize(i), inputFrames[i]);
        }
        if (!engine.evalPlugin(code)) return {};
        if (engine.evalRaw(transformationWrapperScript(parameters, inputFrames.size()), FRAME_TIME_LIMIT) != "null") {
            return {};
        }
        return engine.readOutputFloats();
    });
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
    const auto asNumeral = [](float item) { return api::json::formatFloat(item); };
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
