#pragma once
// The script host under the plugin engine: JavaScriptCore on a dedicated
// thread with a large stack, so that runaway recursion ends in a RangeError.
// Each evaluation is bounded by a limit of the CPU time the host's thread
// spends in it, and the VM's heap by a byte bound. Code runs in global scopes
// of its own, kept by the code's exact text as long as the heap bound allows
// (least recently used dropped first when it does not); what a
// fresh scope holds before any code runs is its owner's set-up (a subclass of
// ScriptScope), over memory the owner keeps.
#include "platform/Tasks.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

class ScriptHost;
struct ScriptWatch;

// One global scope and everything made inside it. Lives on the host's thread,
// which holds the VM's API lock for the VM's whole life.
class ScriptScope {
public:
    struct Evaluation {
        JSValueRef value = nullptr;        // completion value on success
        std::optional<std::string> error;  // exception text on failure
        bool syntaxError = false;          // the exception is a SyntaxError
        std::string text;                  // String(value), when asked for
    };
    enum class Want { Value, Text };

    // A bare scope: no console, no WebAssembly. Throws std::runtime_error when
    // the context cannot be created.
    explicit ScriptScope(ScriptHost& host);
    virtual ~ScriptScope();
    ScriptScope(const ScriptScope&) = delete;
    ScriptScope& operator=(const ScriptScope&) = delete;

    // Both run under the limit; a time or heap stop is an error.
    Evaluation evaluate(std::string_view source, const char* url, std::chrono::milliseconds limit,
                        Want want = Want::Value);
    Evaluation call(JSObjectRef function, std::span<const JSValueRef> arguments, std::chrono::milliseconds limit,
                    Want want = Want::Value);
    // JavaScript's String(value); none when the conversion throws.
    std::optional<std::string> toText(JSValueRef value);

    // The live heap in bytes after a full collection.
    double collectAndMeasureHeap();
    // The heap in bytes, garbage included.
    double heapBytes();

    JSContextRef context() const { return context_; }

protected:
    // Protected from collection for the scope's life.
    JSObjectRef keep(JSObjectRef object);
    // The bytes as an ArrayBuffer with a Float32Array over it, set as globals
    // under the two names. The memory stays the owner's and must outlive the
    // VM. Returns the view.
    JSObjectRef installBuffer(const std::string& bufferName, const std::string& viewName, float* bytes,
                              std::size_t byteCount);

private:
    template <class Invoke>
    Evaluation run(std::chrono::milliseconds limit, Want want, Invoke invoke);
    bool isSyntaxError(JSValueRef exception);

    struct ReleaseContext {
        void operator()(JSGlobalContextRef context) const { JSGlobalContextRelease(context); }
    };
    std::unique_ptr<OpaqueJSContext, ReleaseContext> globalContext_;
    JSGlobalContextRef context_ = nullptr;
    ScriptWatch& watch_;
    std::vector<JSValueRef> kept_;
    JSObjectRef syntaxErrorPrototype_ = nullptr;
};

class ScriptHost {
public:
    struct Bounds {
        // CPU time a running evaluation gets before the watchdog first looks
        // at it, and then between looks.
        std::chrono::microseconds firstSlice;
        std::chrono::microseconds thenSlice;
        // The live heap after a full collection: what all kept scopes hold
        // together, and what one scope may hold alone.
        std::size_t heapLimitBytes;
        std::size_t stackBytes;
        // For the evaluation of a scope's set-up scripts.
        std::chrono::milliseconds setupLimit;
    };
    // Makes a fresh scope with the owner's set-up; throws std::runtime_error
    // when it cannot.
    using MakeScope = std::function<std::unique_ptr<ScriptScope>(ScriptHost&)>;
    enum class Failure { None, Compilation, Runtime };

    static constexpr std::string_view ERROR_PREFIX = "JS Error: ";
    static constexpr std::string_view HEAP_STOP_TEXT = "JavaScript heap limit exceeded.";

    // Starts the thread, the VM and the base scope, where code runs while no
    // kept scope is in use.
    ScriptHost(Bounds bounds, MakeScope makeScope);
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    tasks::DedicatedThread& thread() { return thread_; }
    const Bounds& bounds() const { return bounds_; }
    // A line of the engine's log.
    static void log(std::string_view line);

    // ---- on the host's thread only -------------------------------------------
    // Puts the code's scope in use, evaluating the code (as the url) under the
    // limit in a fresh scope when it has none. Scopes are kept for as long as
    // the heap bound allows: their number is not bounded, so a caller going
    // round many codes pays for each code once, not once per call. A scope whose evaluation failed
    // is dropped with all it did, and the scope in use stays.
    Failure use(const std::string& code, const char* url, std::chrono::milliseconds limit);
    // Drops the code's scope, if kept.
    void drop(const std::string& code);
    // After script ran: false when the heap passed its bound. Other scopes go
    // first, least recently used first; only when the scope in use alone
    // holds too much is it dropped (the base scope is made anew), and when
    // the VM still holds too much after that, the VM is made anew too.
    bool heapWithinBound();
    // A call's answer: its completion value as text or, on failure,
    // ERROR_PREFIX and the error text, printed.
    std::string answer(const ScriptScope::Evaluation& evaluation);

    ScriptScope& current() { return *current_; }
    // The code whose scope is in use; none while the base scope is.
    const std::optional<std::string>& currentCode() const { return currentCode_; }
    // Evaluations stopped for a bound, and heap recoveries, so far.
    std::uint64_t stops() const;

    ScriptWatch& watch() { return *watch_; }
    JSContextGroupRef group() const { return group_.get(); }

private:
    struct Kept {
        std::unique_ptr<ScriptScope> scope;
        std::uint64_t lastUse = 0;
    };
    using KeptMap = std::unordered_map<std::string, Kept>;

    void start();
    void stop();
    void markUsed(KeptMap::iterator kept);
    KeptMap::iterator leastRecentlyUsed(const ScriptScope* spare = nullptr);
    void dropKept(KeptMap::iterator kept);

    struct ReleaseGroup {
        void operator()(JSContextGroupRef group) const { JSContextGroupRelease(group); }
    };

    const Bounds bounds_;
    const MakeScope makeScope_;
    std::unique_ptr<ScriptWatch> watch_;
    tasks::DedicatedThread thread_;
    // The thread's only, from here on. The one VM all scopes live in, and so
    // one heap and one watchdog.
    std::unique_ptr<const OpaqueJSContextGroup, ReleaseGroup> group_;
    std::unique_ptr<ScriptScope> base_;
    KeptMap kept_;
    std::uint64_t useClock_ = 0;
    std::optional<std::string> currentCode_;
    ScriptScope* current_ = nullptr;
    // Resident size at the last heap measurement, lowered whenever the process
    // shrinks: the heap is measured again after each growth by a step.
    std::size_t residentAtHeapCheck_ = 0;
    // A scope was made since the last heap check. The allocator keeps what
    // dropped scopes freed and hands it to new ones, so their growth need not
    // show in the resident size: the heap is read after each.
    bool scopeMade_ = false;
};

}  // namespace platform
