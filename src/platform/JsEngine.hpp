#pragma once
// The plugin protocol over the script host (ScriptHost): user effect and
// transformation plugins, their entry functions, the wrappers that call them
// and the metadata probe. The server holds it in its plugin host process
// (PluginHost). Every engine call runs on the host's own thread, which has
// a large stack so that runaway recursion ends in a RangeError;
// callers hand it whole compound calls and wait for the answer.
//
// Each plugin code runs in a global scope of its own, fresh from the plugin API
// script, so that nothing one plugin changes reaches another, a probe or a later
// submission; a code that fails to evaluate leaves nothing (its scope goes).
// A code is evaluated once; its later calls reuse its scope, as long as it is
// kept: scopes are kept as long as the heap bound allows, least recently used
// dropped first past it, and made again from the code when next called.
//
// Plugins are bounded: each evaluation by a limit of the CPU time the engine
// thread spends in it (time spent waiting for a core does not count), the
// heap by HEAP_LIMIT_BYTES: past it, other plugins' scopes are dropped first; a plugin
// whose own scope holds too much fails, and its scope is dropped. Promise jobs
// never run: a plugin's answer is synchronous, and a job chain could not be
// bounded.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

class JsEngine {
public:
    struct PluginMeta {
        std::int32_t codeHash = 0;
        std::string name;
        std::vector<std::string> paramNames;
        std::vector<float> defaults;
        std::vector<float> mins;
        std::vector<float> maxs;

        bool operator==(const PluginMeta&) const = default;
        // "PluginMeta(codeHash=…, name=…, paramNames=[a, b], defaults=[1.0], …)"
        std::string toString() const;
    };

    enum class PluginKind { Effect, Transformation };

    // Why a plugin's code did not evaluate: a SyntaxError, or any other
    // exception or a time or heap stop.
    enum class PluginFailure { None, Compilation, Runtime };

    // A probed record with the exact code it came from: the cache answers only
    // for that code, so two codes with equal hashes never share a record.
    struct CachedMeta {
        std::string code;
        PluginMeta meta;
    };

    static constexpr std::size_t FRAME_SIZE = 4096;
    static constexpr std::size_t INPUT_BUFFER_COUNT = 8;
    static constexpr std::int64_t FRAME_BUFFER_BYTES = FRAME_SIZE * sizeof(float);
    // Plugin evaluation and metadata probe.
    static constexpr std::chrono::milliseconds PLUGIN_TIME_LIMIT{2000};
    // One effect or transformation frame call (the wrapper).
    static constexpr std::chrono::milliseconds FRAME_TIME_LIMIT{250};
    // The engine's live heap after a full collection, typed-array memory included:
    // what all kept scopes hold together, and what one plugin may hold alone.
    static constexpr std::size_t HEAP_LIMIT_BYTES = std::size_t{512} << 20;

    // How much CPU time a running call gets before the watchdog first looks at
    // it, and then between looks. JavaScriptCore can abort the process when a
    // watchdog timer fires while the engine thread is still handling the one
    // before, and a call that starts after an overdue timer (its thread
    // running late) starts another while the late one is queued: the first
    // slice, which every call's timer has, is long, so that only a timer
    // thread late by all of it can bring two together. The later looks are
    // short, for the time limit and the heap bound.
    struct WatchSlices {
        std::chrono::microseconds first{50'000};
        std::chrono::microseconds then{10'000};
    };

    // Starts the engine thread and prepares the context; throws
    // std::runtime_error when the context cannot be created. Every fresh
    // scope runs `pluginApiScript` (the plugins' library, which the owner
    // carries) before anything else.
    explicit JsEngine(std::span<const std::byte> pluginApiScript);
    JsEngine(std::span<const std::byte> pluginApiScript, WatchSlices slices);
    ~JsEngine();
    JsEngine(const JsEngine&) = delete;
    JsEngine& operator=(const JsEngine&) = delete;

    // ---- compound calls, each one critical section on the engine ----------------
    // The effect call: 4,096 floats, or empty on any failure.
    std::vector<float> eval(std::string_view code, std::span<const float> parameters, std::span<const float> frame);
    // One frame of a transformation plugin: 4,096 floats, or empty on any failure
    // (9 or more inputs fail without evaluating anything).
    std::vector<float> evalTransformationFrameByFrame(std::string_view code, std::span<const float> parameters,
                                                      std::span<const std::span<const float>> inputFrames);
    std::vector<float> evalTransformationFrameByFrame(std::string_view code, std::span<const float> parameters,
                                                      std::span<const std::vector<float>> inputFrames);

    // Runs f(*this) on the engine thread as one uninterrupted sequence and
    // returns its result; exceptions reach the caller. Reentrant.
    template <class F>
    std::invoke_result_t<F&, JsEngine&> exclusive(F&& f);
    bool onEngineThread() const;

    // While one is alive on a thread (a render), plugin code that the engine
    // stopped for its time or heap limit in a call from that thread fails at
    // once in the thread's later calls, without running, as if it had failed
    // again: a render pays one limit per plugin, not one per frame. Scopes
    // nest; the outermost one holds the list.
    class StoppedPluginScope {
    public:
        StoppedPluginScope();
        ~StoppedPluginScope();
        StoppedPluginScope(const StoppedPluginScope&) = delete;
        StoppedPluginScope& operator=(const StoppedPluginScope&) = delete;

    private:
        bool outermost_;
    };

    // ---- building blocks: each hops onto the engine thread when called from
    // elsewhere, but only exclusive() keeps a sequence of them together. An
    // answer "JS Error: " and the error text is printed as
    // "[JsEngine] evalRaw EXCEPTION: " and the answer. --------------------------
    // Puts the code's scope in use, evaluating the code ("plugin.js") in a fresh
    // scope when it has none; false when the evaluation threw (the error is
    // printed, the scope dropped, and the scope in use stays).
    bool evalPlugin(std::string_view code);
    // The same, telling why the evaluation failed.
    PluginFailure evalPluginFailure(std::string_view code);
    // Drops the code's scope, if kept: its next call evaluates it afresh.
    void dropPlugin(std::string_view code);
    // Evaluates a one-off script ("invoke.js") in the scope in use (the engine's
    // own while no plugin is) and answers its completion value as text, or
    // "JS Error: " and the exception text.
    std::string evalRaw(std::string_view script, std::chrono::milliseconds timeLimit = FRAME_TIME_LIMIT);
    // The wrappers of the two frame calls, made at set-up out of reach of
    // plugins. Each clears the output buffer, calls the plugin function found in
    // the scope and answers "null" once its result is in the output buffer, or
    // "no applyParametersToFrame" / "no applyTransformation", "bad result",
    // "JS Exception: " and the message, or "JS Error: " and the error text.
    std::string runEffectWrapper(std::span<const float> parameters);
    std::string runTransformationWrapper(std::span<const float> parameters, std::size_t inputCount);
    // The metadata probe on what the scope holds: the name and the four lists
    // joined with U+0001, each list joined with U+0002, or an error answer.
    std::string runMetaProbe(PluginKind kind);
    // The number a plugin receives for a parameter: that of the shortest
    // numeral that reads back as the same float (0.1f arrives as 0.1).
    static double parameterValue(float value);
    // Copies the data to the address when 4 × its length fits into sizeBytes.
    static void writeToBuffer(float* address, std::int64_t sizeBytes, std::span<const float> data);
    // The 4,096 floats of the output buffer.
    std::vector<float> readOutputFloats();
    static PluginMeta parseMetaResponse(std::string_view response, std::int32_t codeHash);

    float* effectBufferAddress() const;
    std::int64_t effectBufferSize() const;
    float* inputBufferAddress(std::size_t index) const;  // nullptr past the last
    std::int64_t inputBufferSize(std::size_t index) const;

    // Engine state for the compound calls; use these inside exclusive() only.
    // The code whose scope is in use.
    const std::optional<std::string>& lastPluginCode() const;
    std::optional<CachedMeta>& cachedMeta(PluginKind kind);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

    void runOnEngineThread(void (*call)(void*), void* context);
    // The one body of eval and evalTransformationFrameByFrame.
    template <class WriteFrames, class RunWrapper>
    std::vector<float> frameCall(std::string_view code, WriteFrames writeFrames, RunWrapper runWrapper);
    template <class C>
    static void invokeCall(void* call) {
        (*static_cast<C*>(call))();
    }
};

template <class F>
std::invoke_result_t<F&, JsEngine&> JsEngine::exclusive(F&& f) {
    using R = std::invoke_result_t<F&, JsEngine&>;
    if (onEngineThread()) return f(*this);
    if constexpr (std::is_void_v<R>) {
        auto call = [&] { f(*this); };
        runOnEngineThread(&invokeCall<decltype(call)>, &call);
    } else {
        std::optional<R> result;
        auto call = [&] { result.emplace(f(*this)); };
        runOnEngineThread(&invokeCall<decltype(call)>, &call);
        return std::move(*result);
    }
}

}  // namespace platform

template <>
struct std::hash<platform::JsEngine::PluginMeta> {
    std::size_t operator()(const platform::JsEngine::PluginMeta& meta) const noexcept;
};
