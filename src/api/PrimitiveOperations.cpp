// The operations that make user primitives: each turns its drawing into a
// frame and stores it under the request's name, which pushes the catalogue.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "api/SideEffectCreator.hpp"
#include "codec/FloatText.hpp"
#include "engine/StandardInstrumentConstruction/Console.hpp"
#include "engine/StandardInstrumentConstruction/PeriodSearch.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/Stores.hpp"

namespace api {

namespace {

namespace sic = engine::StandardInstrumentConstruction;

// The count of harmonics the amplitude graph does not read.
constexpr std::int32_t UNUSED_HARMONICS = 2048;

// Stores the frame (shared, not copied) as the user primitive `name`,
// replacing one of that name.
void write(reporters::Stores& stores, sic::FramePtr frame, std::string name, sic::PrimitiveMethod method) {
    stores.primitives.add(reporters::InMemoryUserPrimitive{std::move(name), method, std::move(frame)});
}

}  // namespace

MakePrimitiveFromMicResponse SideEffectCreator::causeMakePrimitiveFromMicSideEffect(
    const MakePrimitiveFromMicRequest& request) {
    // Cut first: one request cannot hold the server for long.
    const std::span<const float> sample =
        std::span<const float>(request.micSample)
            .first(std::min(request.micSample.size(), sic::MAX_PERIOD_SEARCH_SAMPLES));
    double sum = 0.0;
    for (float v : sample) sum += std::fabs(v);
    sic::printLine("#### sum of absolute values in sample: " + codec::json::formatFloat(static_cast<float>(sum)));
    write(stores, sic::periodFrame(sample), request.name, sic::PrimitiveMethod::MIC_SAMPLE);
    return {};
}

MakePrimitiveFromAmplitudeGraphResponse SideEffectCreator::causeMakePrimitiveFromAmplitudeGraphSideEffect(
    const MakePrimitiveFromAmplitudeGraphRequest& request) {
    write(stores,
          sic::UserPrimitive::process(request.amplitudeGraph, sic::PrimitiveMethod::AMPLITUDE_GRAPH, UNUSED_HARMONICS),
          request.name, sic::PrimitiveMethod::AMPLITUDE_GRAPH);
    return {};
}

MakePrimitiveFromSpectralEnvelopeResponse SideEffectCreator::causeMakePrimitiveFromSpectralEnvelopeSideEffect(
    const MakePrimitiveFromSpectralEnvelopeRequest& request) {
    write(stores,
          sic::UserPrimitive::process(request.spectralEnvelope, sic::PrimitiveMethod::SPECTRAL_GRAPH,
                                      request.cutoffFrequency),
          request.name, sic::PrimitiveMethod::SPECTRAL_GRAPH);
    return {};
}

}  // namespace api
