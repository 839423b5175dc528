/*
 * Runs plugin scripts in JavaScriptCore over sample buffers that live on the C++ side. A frame
 * call goes through frameCall: samples are copied into the buffers, the plugin's scope is put in
 * use, a wrapper function made at scope set-up calls the plugin, and the output buffer is copied
 * back. Wrappers answer in text, where "null" means that a frame was written. Metadata takes
 * another path: runMetaProbe returns one joined string and parseMetaResponse takes it apart. The
 * buffers are shared by all scopes, so the methods that run script do so inside exclusive().
 */
#include "platform/JsEngine.hpp"

#include "codec/Json.hpp"
#include "platform/JsStoppedPlugins.hpp"
#include "platform/ScriptHost.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace platform {
namespace {

// Room for JavaScriptCore's own stack limit, so deep recursion ends in a
// RangeError instead of running off the thread's stack.
constexpr std::size_t ENGINE_STACK_BYTES = 64u << 20;

// All memory the scripts see as frame buffers. It is ours, so its addresses stay
// fixed whatever scripts do, and it is freed only after the VM is gone.
struct FrameMemory {
    alignas(64) std::array<float, JsEngine::FRAME_SIZE> output{};
    alignas(64) std::array<float, JsEngine::FRAME_SIZE> effect{};
    alignas(64) std::array<std::array<float, JsEngine::FRAME_SIZE>, JsEngine::INPUT_BUFFER_COUNT> inputs{};
};

// Functions made once at set-up inside a closure, so that plugins can neither
// reach nor replace them or the built-ins they captured; they look up only the
// plugin's own entry functions by name.
std::string hostFunctionsScript() {
    // The script evaluates to a function that takes the output and effect views and returns four
    // functions. bind.call(call, f) gives a version of f that takes its this value as first
    // argument, so set(outArr,r) keeps working after a plugin has replaced
    // Float32Array.prototype.set or Function.prototype.call. copy answers null only for a result
    // of length 4096, a literal that does not follow FRAME_SIZE by itself.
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
    // The typeof tests run at each call, so the wrappers find functions that a plugin defines
    // after this script ran. A throw becomes text starting with "JS Exception: ", a prefix
    // parseMetaResponse also looks for.
    script +=
        "function(p){try{"
        "if(typeof applyParametersToFrame!=='function')return 'no applyParametersToFrame';"
        "return copy(applyParametersToFrame(ef,p));"
        "}catch(e){return failure(e);}},"
        "function(p,frames){try{"
        "if(typeof applyTransformation!=='function')return 'no applyTransformation';"
        "return copy(applyTransformation(frames,p));"
        "}catch(e){return failure(e);}},";
    // Builds the source of one metadata function. For the prefix Effect it calls getEffectName,
    // listEffectParameterNames, listEffectDefaultValues, listEffectMinValues and
    // listEffectMaxValues; a missing name function gives defaultName and a missing list function
    // an empty list.
    const auto probe = [](const char* prefix, const char* defaultName) {
        const std::string kind(prefix);
        const auto list = [&](const char* what) {
            const std::string function = "list" + kind + what;
            return "typeof " + function + "==='function'?" + function + "():[]";
        };
        const std::string name = "get" + kind + "Name";
        return "function(){try{return probe("
               "typeof " +
               name + "==='function'?text(" + name + "()):'" + defaultName + "'," + list("ParameterNames") + "," +
               list("DefaultValues") + "," + list("MinValues") + "," + list("MaxValues") +
               ");}catch(e){return failure(e);}}";
    };
    // The order of the array, two wrappers and then two probes, is the index order
    // makeHostFunctions reads.
    script += probe("Effect", "user_plugin") + "," + probe("Transformation", "user_transformation");
    script += "];})";
    return script;
}

// A global scope fresh from the plugin API script, with the frame buffers
// over our memory and the host functions: a plugin's scope, or the engine's
// own.
class PluginScope final : public ScriptScope {
public:
    // Order matters: the API script runs first, the globals are declared before buffers are
    // installed under their names, and the host functions come last because they capture two of
    // the views. No plugin code has run yet, so the built-ins they capture are not a plugin's. A
    // failing API script is only logged and the scope is still made.
    PluginScope(ScriptHost& host, FrameMemory& memory, const std::string& apiScript) : ScriptScope(host) {
        if (auto failed = evaluate(apiScript, "api_lib.js", JsEngine::PLUGIN_TIME_LIMIT).error) {
            ScriptHost::log("[JsEngine] init: api_lib.js LOAD ERROR: " + *failed);
        }

        // With two inputs the text would be var
        // __outBuf,__outArr,__efBuf,__ef,__in0Buf,__in0,__in1Buf,__in1;
        std::string setup = "var __outBuf,__outArr,__efBuf,__ef";
        for (std::size_t i = 0; i < JsEngine::INPUT_BUFFER_COUNT; ++i) {
            setup += ",__in" + std::to_string(i) + "Buf,__in" + std::to_string(i);
        }
        setup += ";";
        evaluate(setup, "setup.js", JsEngine::PLUGIN_TIME_LIMIT);

        // The returned views are kept and handed to calls directly, so a script that assigns to
        // __outArr or __in0 does not change what the host passes.
        outArray_ = installBuffer("__outBuf", "__outArr", memory.output.data(), JsEngine::FRAME_BUFFER_BYTES);
        effectArray_ = installBuffer("__efBuf", "__ef", memory.effect.data(), JsEngine::FRAME_BUFFER_BYTES);
        for (std::size_t i = 0; i < JsEngine::INPUT_BUFFER_COUNT; ++i) {
            const std::string index = std::to_string(i);
            inputArrays_[i] = installBuffer("__in" + index + "Buf", "__in" + index, memory.inputs[i].data(),
                                            JsEngine::FRAME_BUFFER_BYTES);
        }
        makeHostFunctions();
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
            numbers[i] = JSValueMakeNumber(context(), JsEngine::parameterValue(values[i]));
        }
        return JSObjectMakeArray(context(), values.size(), numbers, nullptr);
    }

    // The first `count` input views, as the host made them.
    JSValueRef inputArray(std::size_t count) {
        // count must not exceed INPUT_BUFFER_COUNT, or copy_n runs past both arrays;
        // runTransformationWrapper clamps it.
        std::array<JSValueRef, JsEngine::INPUT_BUFFER_COUNT> views{};
        std::copy_n(inputArrays_.begin(), count, views.begin());
        return JSObjectMakeArray(context(), count, views.data(), nullptr);
    }

    JSObjectRef effectWrapper() const { return effectWrapper_; }
    JSObjectRef transformationWrapper() const { return transformationWrapper_; }
    JSObjectRef probe(JsEngine::PluginKind kind) const {
        return kind == JsEngine::PluginKind::Effect ? effectProbe_ : transformationProbe_;
    }

private:
    // Gets the functions in two steps: evaluating the script gives the maker, and calling the
    // maker with the views gives the array. A failed step leaves a null that falls through to the
    // throw, so no PluginScope is completed without its functions.
    void makeHostFunctions() {
        static const std::string script = hostFunctionsScript();
        const Evaluation made = evaluate(script, "setup.js", JsEngine::PLUGIN_TIME_LIMIT);
        JSObjectRef maker = made.value ? JSValueToObject(context(), made.value, nullptr) : nullptr;
        const JSValueRef views[] = {outArray_, effectArray_};
        const Evaluation listed = maker ? call(maker, views, JsEngine::PLUGIN_TIME_LIMIT) : Evaluation{};
        JSObjectRef functions = listed.value ? JSValueToObject(context(), listed.value, nullptr) : nullptr;
        if (!functions) throw std::runtime_error("JsEngine: cannot make the host functions");
        const auto function = [&](unsigned index) {
            JSValueRef value = JSObjectGetPropertyAtIndex(context(), functions, index, nullptr);
            JSObjectRef object = value ? JSValueToObject(context(), value, nullptr) : nullptr;
            if (!object || !JSObjectIsFunction(context(), object)) {
                throw std::runtime_error("JsEngine: cannot make the host functions");
            }
            return keep(object);
        };
        effectWrapper_ = function(0);
        transformationWrapper_ = function(1);
        effectProbe_ = function(2);
        transformationProbe_ = function(3);
    }

    JSObjectRef outArray_ = nullptr;
    JSObjectRef effectArray_ = nullptr;
    std::array<JSObjectRef, JsEngine::INPUT_BUFFER_COUNT> inputArrays_{};
    JSObjectRef effectWrapper_ = nullptr;
    JSObjectRef transformationWrapper_ = nullptr;
    JSObjectRef effectProbe_ = nullptr;
    JSObjectRef transformationProbe_ = nullptr;
};

// ---- metadata answers --------------------------------------------------------------

std::vector<std::string_view> split(std::string_view text, char separator) {
    // There is at least one piece, even for empty text, and empty pieces are kept: "a,,b" split at
    // ',' gives a, an empty piece and b. parseMetaResponse relies on this for fields[0].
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
    // The piece is checked by hand before from_chars sees it, because from_chars would also take
    // words such as inf and nan. The counts gathered on the way serve the range decision below.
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
            // The cap keeps a long run of exponent digits from overflowing the long.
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
    // from_chars leaves value unchanged here, so the decimal magnitude tells the two cases apart.
    // 1e39 has 1 integer digit and gives 39 + 1 = 40, so it is dropped; 1e-50 gives -50 + 1 = -49,
    // so it is zero; 0.001e-50 has 2 leading fraction zeros and gives -50 - 2 = -52, zero too.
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
    // Members are built in declaration order, so memory and apiScript exist before host gets the
    // factory that points at them. The factory holds the address of apiScript, a member, so an
    // Impl must stay where it was made; JsEngine keeps it behind a pointer.
    Impl(std::string script, WatchSlices slices)
        : apiScript(std::move(script)),
          host(ScriptHost::Bounds{slices.first, slices.then, HEAP_LIMIT_BYTES, ENGINE_STACK_BYTES, PLUGIN_TIME_LIMIT},
               [memory = memory.get(), script = &apiScript](ScriptHost& host) {
                   return std::make_unique<PluginScope>(host, *memory, *script);
               }) {}

    // The scope in use; every scope the host makes is a plugin scope.
    PluginScope& current() { return static_cast<PluginScope&>(host.current()); }

    // Declared first so that they are freed last, after the thread and the VM.
    std::unique_ptr<FrameMemory> memory = std::make_unique<FrameMemory>();
    const std::string apiScript;  // what every fresh scope runs first
    ScriptHost host;
    // Engine thread only.
    std::optional<CachedMeta> cachedEffectMeta;
    std::optional<CachedMeta> cachedTransformationMeta;
};

JsEngine::JsEngine(std::span<const std::byte> pluginApiScript) : JsEngine(pluginApiScript, WatchSlices{}) {}

JsEngine::JsEngine(std::span<const std::byte> pluginApiScript, WatchSlices slices)
    : impl_(std::make_unique<Impl>(
          std::string(reinterpret_cast<const char*>(pluginApiScript.data()), pluginApiScript.size()), slices)) {}

JsEngine::~JsEngine() = default;

bool JsEngine::onEngineThread() const { return impl_->host.thread().isCurrent(); }

void JsEngine::runOnEngineThread(void (*call)(void*), void* context) { impl_->host.thread().run(call, context); }

bool JsEngine::evalPlugin(std::string_view code) { return evalPluginFailure(code) == PluginFailure::None; }

JsEngine::PluginFailure JsEngine::evalPluginFailure(std::string_view code) {
    return exclusive([code](JsEngine& engine) {
        ScriptHost& host = engine.impl_->host;
        // Code already in use is not run again, so a plugin's globals live on from frame to frame.
        if (host.currentCode() && *host.currentCode() == code) return PluginFailure::None;
        PluginFailure failure = PluginFailure::None;
        switch (host.use(std::string(code), "plugin.js", PLUGIN_TIME_LIMIT)) {
            case ScriptHost::Failure::None: break;
            case ScriptHost::Failure::Compilation: failure = PluginFailure::Compilation; break;
            case ScriptHost::Failure::Runtime: failure = PluginFailure::Runtime; break;
        }
        // Tested after the load, whatever its result: over the bound the answer is Runtime, even
        // for a plugin that loaded well or did not compile. Only a plugin that loaded well is
        // logged here.
        if (host.heapWithinBound()) return failure;
        if (failure == PluginFailure::None) {
            ScriptHost::log("[JsEngine] evalPlugin ERROR: " + std::string(ScriptHost::HEAP_STOP_TEXT));
        }
        return PluginFailure::Runtime;
    });
}

void JsEngine::dropPlugin(std::string_view code) {
    exclusive([code](JsEngine& engine) { engine.impl_->host.drop(std::string(code)); });
}

std::string JsEngine::evalRaw(std::string_view script, std::chrono::milliseconds timeLimit) {
    return exclusive([script, timeLimit](JsEngine& engine) {
        ScriptHost& host = engine.impl_->host;
        // Runs in whichever scope is current, so the script sees that scope's globals and can
        // change them.
        return host.answer(host.current().evaluate(script, "invoke.js", timeLimit, ScriptScope::Want::Text));
    });
}

std::string JsEngine::runEffectWrapper(std::span<const float> parameters) {
    return exclusive([parameters](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        // Cleared first, so a failed call does not leave the previous frame in the buffer. The
        // input is whatever the effect buffer holds, so that has to be written before this call.
        impl.memory->output.fill(0.0f);
        PluginScope& scope = impl.current();
        const JSValueRef arguments[] = {scope.parameterArray(parameters)};
        return impl.host.answer(
            scope.call(scope.effectWrapper(), arguments, FRAME_TIME_LIMIT, ScriptScope::Want::Text));
    });
}

std::string JsEngine::runTransformationWrapper(std::span<const float> parameters, std::size_t inputCount) {
    return exclusive([parameters, inputCount](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        impl.memory->output.fill(0.0f);
        PluginScope& scope = impl.current();
        const JSValueRef arguments[] = {scope.parameterArray(parameters),
                                        scope.inputArray(std::min(inputCount, INPUT_BUFFER_COUNT))};
        return impl.host.answer(
            scope.call(scope.transformationWrapper(), arguments, FRAME_TIME_LIMIT, ScriptScope::Want::Text));
    });
}

// Asks whatever plugin is in use, so evalPlugin has to come first; parseMetaResponse reads the
// answer.
std::string JsEngine::runMetaProbe(PluginKind kind) {
    return exclusive([kind](JsEngine& engine) {
        Impl& impl = *engine.impl_;
        PluginScope& scope = impl.current();
        return impl.host.answer(scope.call(scope.probe(kind), {}, PLUGIN_TIME_LIMIT, ScriptScope::Want::Text));
    });
}

// Goes through decimal text so that a script sees the number as written: from the numeral 0.1 it
// gets 0.1, while widening the float would give 0.10000000149011612. NaN and infinities have no
// JSON numeral and pass straight through.
double JsEngine::parameterValue(float value) {
    if (!std::isfinite(value)) return value;
    std::string numeral;
    codec::json::appendFloat(numeral, value);
    double number = value;
    std::from_chars(numeral.data(), numeral.data() + numeral.size(), number);
    return number;
}

// sizeBytes counts bytes while data counts floats. Data too large for the buffer is refused whole,
// not cut; shorter data leaves the rest of the buffer as it was. With room for 4 floats (16
// bytes), 5 floats need 20 and nothing is written.
void JsEngine::writeToBuffer(float* address, std::int64_t sizeBytes, std::span<const float> data) {
    if (!address) return;
    if (static_cast<std::int64_t>(data.size() * sizeof(float)) > sizeBytes) return;
    // memcpy must not get a null source, which an empty span may hold, even for zero bytes.
    if (!data.empty()) std::memcpy(address, data.data(), data.size() * sizeof(float));
}

std::vector<float> JsEngine::readOutputFloats() {
    // The output view is ours and pinned to this memory, whatever scripts do.
    return exclusive([](JsEngine& engine) {
        const auto& output = engine.impl_->memory->output;
        return std::vector<float>(output.begin(), output.end());
    });
}

float* JsEngine::effectBufferAddress() const { return impl_->memory->effect.data(); }

std::int64_t JsEngine::effectBufferSize() const { return FRAME_BUFFER_BYTES; }

float* JsEngine::inputBufferAddress(std::size_t index) const {
    // Null past the last buffer, which writeToBuffer takes as nothing to do.
    return index < INPUT_BUFFER_COUNT ? impl_->memory->inputs[index].data() : nullptr;
}

std::int64_t JsEngine::inputBufferSize(std::size_t index) const {
    return index < INPUT_BUFFER_COUNT ? FRAME_BUFFER_BYTES : 0;
}

const std::optional<std::string>& JsEngine::lastPluginCode() const { return impl_->host.currentCode(); }

// A reference the caller can fill or reset. Loading or dropping a plugin does not reset it, so an
// entry can outlive the plugin it was made for.
std::optional<JsEngine::CachedMeta>& JsEngine::cachedMeta(PluginKind kind) {
    return kind == PluginKind::Effect ? impl_->cachedEffectMeta : impl_->cachedTransformationMeta;
}

// The steps of a frame call: the frames written, the plugin's scope in use,
// its wrapper run and the output read, as one sequence on the engine; a plugin
// stopped for a limit is remembered for the render.
template <class WriteFrames, class RunWrapper>
std::vector<float> JsEngine::frameCall(std::string_view code, WriteFrames writeFrames, RunWrapper runWrapper) {
    // A plugin already noted as stopped is not run again. An empty vector is the answer for a
    // failure too, without a reason.
    if (stoppedInScope(code)) return {};
    // The methods called inside enter exclusive again, so it has to allow nesting. One block over
    // the whole sequence keeps another call from changing the shared buffers or the current scope
    // between the steps.
    auto [out, stopped] = exclusive([&](JsEngine& engine) {
        // Read inside the same block as the later comparison, so a stop caused by another call is
        // not laid on this plugin.
        const std::uint64_t stopsBefore = engine.impl_->host.stops();
        writeFrames(engine);
        std::vector<float> result;
        // "null" is the text of the null that copy returns; any other text is a failure and leaves
        // result empty. The wrapper is not run when the plugin did not load.
        if (engine.evalPlugin(code) && runWrapper(engine) == "null") result = engine.readOutputFloats();
        return std::pair{std::move(result), engine.impl_->host.stops() != stopsBefore};
    });
    if (stopped) noteStopped(code);
    // out names a part of a structured binding, which a return does not move by itself; without
    // std::move the frame would be copied.
    return std::move(out);
}

std::vector<float> JsEngine::eval(std::string_view code, std::span<const float> parameters,
                                  std::span<const float> frame) {
    return frameCall(
        code, [&](JsEngine& engine) { writeToBuffer(engine.effectBufferAddress(), engine.effectBufferSize(), frame); },
        [&](JsEngine& engine) { return engine.runEffectWrapper(parameters); });
}

std::vector<float> JsEngine::evalTransformationFrameByFrame(std::string_view code, std::span<const float> parameters,
                                                            std::span<const std::span<const float>> inputFrames) {
    if (inputFrames.size() > INPUT_BUFFER_COUNT) return {};
    return frameCall(
        code,
        [&](JsEngine& engine) {
            for (std::size_t i = 0; i < inputFrames.size(); ++i) {
                writeToBuffer(engine.inputBufferAddress(i), engine.inputBufferSize(i), inputFrames[i]);
            }
        },
        [&](JsEngine& engine) { return engine.runTransformationWrapper(parameters, inputFrames.size()); });
}

std::vector<float> JsEngine::evalTransformationFrameByFrame(std::string_view code, std::span<const float> parameters,
                                                            std::span<const std::vector<float>> inputFrames) {
    // Checked here as well, since the copy into the fixed array comes before the other overload's
    // own test.
    if (inputFrames.size() > INPUT_BUFFER_COUNT) return {};
    std::array<std::span<const float>, INPUT_BUFFER_COUNT> views;
    std::copy(inputFrames.begin(), inputFrames.end(), views.begin());
    // The explicit span type picks the overload above; only views are passed on, so no samples are
    // copied here.
    return evalTransformationFrameByFrame(code, parameters,
                                          std::span<const std::span<const float>>(views.data(), inputFrames.size()));
}

JsEngine::PluginMeta JsEngine::parseMetaResponse(std::string_view response, std::int32_t codeHash) {
    PluginMeta meta;
    meta.codeHash = codeHash;
    // An error text has no fields to split; the result is the name user_plugin, whichever kind was
    // probed, with empty lists.
    if (response.starts_with("JS Exception:") || response.starts_with("JS Error:")) {
        meta.name = "user_plugin";
        return meta;
    }
    // Fields come as name, parameter names, defaults, minimums, maximums. Writing | for \x01 and ,
    // for \x02, "gain|a,b|0,1|0,0|1,2" gives the names a and b, defaults 0 and 1, minimums 0 and
    // 0, maximums 1 and 2.
    const auto fields = split(response, '\x01');
    meta.name = std::string(fields[0]);
    const auto field = [&](std::size_t index) {
        // A missing field gives no pieces, so a short answer leaves the later lists empty.
        return index < fields.size() ? split(fields[index], '\x02') : std::vector<std::string_view>{};
    };
    for (std::string_view name : field(1)) {
        // An empty list arrives as an empty field, which split turns into one empty piece; without
        // the test it would become a parameter with no name.
        if (!name.empty()) meta.paramNames.emplace_back(name);
    }
    const auto numbers = [&](std::size_t index, std::vector<float>& into) {
        for (std::string_view piece : field(index)) {
            // Pieces that are not finite numbers are left out and later ones move up: 1, x, 3
            // gives 1 and 3. The lists can therefore differ in length from paramNames.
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
        // The length goes in before the items to mark where a list ends: defaults {1, 2} with
        // empty mins and defaults {1} with mins {2} feed in different sequences.
        mix(list->size());
        for (float value : *list) mix(std::hash<float>{}(value));
    }
    return seed;
}
