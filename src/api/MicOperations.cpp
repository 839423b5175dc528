// Sampling the server's microphone into the collection.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api/SideEffectCreator.hpp"
#include "engine/Instrument/SampleTable.hpp"
#include "engine/StandardInstrumentConstruction/VocoderUtility.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/Stores.hpp"

namespace api {

StartSamplingFromMicResponse SideEffectCreator::causeStartSamplingFromMicSideEffect(
    const StartSamplingFromMicRequest&) {
    platform::PortAudioInitializer::instance().startMic();
    return {true, std::nullopt};
}

CaptureSampleSustainStartResponse SideEffectCreator::causeCaptureSampleSustainStartSideEffect(
    const CaptureSampleSustainStartRequest&) {
    if (const auto take = platform::PortAudioInitializer::instance().micTake())
        take->sustainStart.store(take->writePosition());
    return {true, std::nullopt};
}

CaptureSampleSustainEndResponse SideEffectCreator::causeCaptureSampleSustainEndSideEffect(
    const CaptureSampleSustainEndRequest&) {
    if (const auto take = platform::PortAudioInitializer::instance().micTake())
        take->sustainEnd.store(take->writePosition());
    return {true, std::nullopt};
}

StopSamplingFromMicResponse SideEffectCreator::causeStopSamplingFromMicSideEffect(const StopSamplingFromMicRequest&) {
    platform::PortAudioInitializer::instance().stopMic();
    return {true, std::nullopt};
}

SendMicSampleToCollectionResponse SideEffectCreator::causeSendMicSampleToCollectionSideEffect(
    const SendMicSampleToCollectionRequest&) {
    // Held: a start meanwhile records into a take of its own.
    const auto take = platform::PortAudioInitializer::instance().micTake();
    if (!take) return {true, std::nullopt};
    // The marks before the samples: a mark is a position the take had passed,
    // so the samples read after it reach at least that far.
    const std::int32_t sustainStart = take->sustainStart.load();
    const std::int32_t endMark = take->sustainEnd.load();
    const std::optional<std::int32_t> sustainEnd = endMark >= 1 ? std::optional(endMark) : std::nullopt;
    // Read once: the callback writes only above it.
    const std::span<const float> recorded = take->samples();
    if (recorded.empty()) return {true, std::nullopt};
    std::vector<float> samples(recorded.begin(), recorded.end());
    // A device that delivers a NaN would leave the cache file unwritable.
    std::replace_if(
        samples.begin(), samples.end(), [](float s) { return !std::isfinite(s); }, 0.0f);
    const float fundamental = engine::StandardInstrumentConstruction::VocoderUtility::extractFundamental(samples);
    stores.collection.addSampler(reporters::makeLibraryName(stores.collection, stores.recents),
                                 std::make_shared<const engine::Instrument::SampleTable>(std::move(samples)),
                                 fundamental, sustainStart, sustainEnd);
    return {true, std::nullopt};
}

}  // namespace api
