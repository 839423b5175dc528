/*
 * Times calls into the script engine, both in this process and through a plugin host. Each
 * scripted workload is a template over the engine type, so both receive the same scripts,
 * parameters and frames, and their difference is the cost of the host. The engine and the host are
 * created on first use and then shared by later benchmarks, so whatever they keep between calls
 * carries over. Wall-clock time is reported throughout, because the work is handed to another
 * thread or process.
 */
#include "api/GeneratedResources.hpp"
#include "platform/JsEngine.hpp"
#include "platform/PluginHost.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using platform::JsEngine;

// Callers fetch the engine before their timed loop starts, so its construction is not part of the
// measured time.
platform::JsEngine& benchEngine() {
    static JsEngine engine{api::GeneratedResources::pluginApiScript()};
    return engine;
}

// The server's way: a plugin host, the server executable beside this one.
platform::PluginHost& benchHost() {
    // The path follows the running executable through Linux's /proc and not the working directory,
    // so the benchmark can be started from anywhere. read_symlink throws if the link can't be
    // read.
    static platform::PluginHost host(
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vantro-server").string());
    return host;
}

template <class Engine>
void effectCallGain(benchmark::State& state, Engine& engine) {
    const std::string gain =
        "function applyParametersToFrame(frame, p) {"
        "  for (let i = 0; i < frame.length; i++) frame[i] *= p[0];"
        "  return frame;"
        "}";
    // The script scales its frame in place, but this input is const, so every call starts from
    // 0.25 and yields 0.125 per sample.
    const std::vector<float> frame(JsEngine::FRAME_SIZE, 0.25f);
    const std::vector<float> parameters = {0.5f};
    for (auto _ : state) {
        auto out = engine.eval(gain, parameters, frame);
        // A result of the wrong length is how a failed call is noticed here.
        if (out.size() != JsEngine::FRAME_SIZE) state.SkipWithError("effect call failed");
        benchmark::DoNotOptimize(out.data());
    }
    // One item is one call, so the report shows calls per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_EffectCallGain(benchmark::State& state) { effectCallGain(state, benchEngine()); }
BENCHMARK(BM_EffectCallGain)->UseRealTime();

void BM_EffectCallGainInPluginHost(benchmark::State& state) { effectCallGain(state, benchHost()); }
BENCHMARK(BM_EffectCallGainInPluginHost)->UseRealTime();

template <class Engine>
void transformationCallTwoInputs(benchmark::State& state, Engine& engine) {
    // Unlike the gain script, this one allocates its output on each call. Its literal 4096 has to
    // agree with FRAME_SIZE, which sizes the inputs and checks the result. With the values below,
    // each sample is 0.25 * 0.3 - 0.5 * 0.7 = -0.275.
    const std::string mix =
        "function applyTransformation(frames, p) {"
        "  const out = new Float32Array(4096);"
        "  const a = frames[0], b = frames[1], w = p[0];"
        "  for (let i = 0; i < 4096; i++) out[i] = a[i] * w + b[i] * (1 - w);"
        "  return out;"
        "}";
    const std::vector<std::vector<float>> inputs = {std::vector<float>(JsEngine::FRAME_SIZE, 0.25f),
                                                    std::vector<float>(JsEngine::FRAME_SIZE, -0.5f)};
    const std::vector<float> parameters = {0.3f};
    for (auto _ : state) {
        auto out = engine.evalTransformationFrameByFrame(mix, parameters, inputs);
        if (out.size() != JsEngine::FRAME_SIZE) state.SkipWithError("transformation call failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TransformationCallTwoInputs(benchmark::State& state) { transformationCallTwoInputs(state, benchEngine()); }
BENCHMARK(BM_TransformationCallTwoInputs)->UseRealTime();

void BM_TransformationCallTwoInputsInPluginHost(benchmark::State& state) {
    transformationCallTwoInputs(state, benchHost());
}
BENCHMARK(BM_TransformationCallTwoInputsInPluginHost)->UseRealTime();

// A diagram of many plugins: each of 64 frames passes through every one of
// `plugins` distinct effects in turn, as a render does. The cost should grow
// with the number of plugins, with no step where the engine stops keeping
// their scopes.
template <class Engine>
void framesThroughManyPlugins(benchmark::State& state, Engine& engine) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < count; ++i) {
        // The index goes into both the variable name and its factor (i = 33 gives scale33 =
        // 1.033000), so no two scripts have the same text and none can pass for another.
        codes.push_back("var scale" + std::to_string(i) + " = " + std::to_string(1.0 + 0.001 * i) +
                        ";"
                        "function applyParametersToFrame(frame, p) {"
                        "  for (let i = 0; i < frame.length; i++) frame[i] *= scale" +
                        std::to_string(i) +
                        " * p[0];"
                        "  return frame;"
                        "}");
    }
    const std::vector<float> parameters = {0.5f};
    std::vector<float> frame(JsEngine::FRAME_SIZE, 0.25f);
    for (auto _ : state) {
        for (int index = 0; index < 64; ++index) {
            // Plugins form the inner loop, so each one runs again only after all the others have.
            // Swapping the loops would call one script 64 times in a row and hide the cost of
            // switching.
            for (const std::string& code : codes) {
                // Each call gets the same constant frame, not the previous result, so the samples
                // don't shrink towards zero along the chain.
                auto out = engine.eval(code, parameters, frame);
                if (out.size() != JsEngine::FRAME_SIZE) state.SkipWithError("effect call failed");
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
    // Counts single calls, 16 plugins making 1,024 per iteration, so the item rate can be compared
    // across plugin counts.
    state.SetItemsProcessed(state.iterations() * 64 * static_cast<std::int64_t>(count));
}

void BM_FramesThroughManyPlugins(benchmark::State& state) { framesThroughManyPlugins(state, benchEngine()); }
// 32 and 33 differ by one plugin, so a jump in time between them stands out from steady growth.
BENCHMARK(BM_FramesThroughManyPlugins)
    ->Arg(16)
    ->Arg(32)
    ->Arg(33)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FramesThroughManyPluginsInPluginHost(benchmark::State& state) { framesThroughManyPlugins(state, benchHost()); }
BENCHMARK(BM_FramesThroughManyPluginsInPluginHost)
    ->Arg(16)
    ->Arg(32)
    ->Arg(33)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The hand-off to the engine thread alone, without any script.
void BM_EngineThreadRoundTrip(benchmark::State& state) {
    JsEngine& engine = benchEngine();
    for (auto _ : state) {
        // The callback only reads a size, which leaves the trip there and back as nearly all of
        // the time.
        benchmark::DoNotOptimize(engine.exclusive([](JsEngine& e) { return e.effectBufferSize(); }));
    }
}
BENCHMARK(BM_EngineThreadRoundTrip)->UseRealTime();

}  // namespace
