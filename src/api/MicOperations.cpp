// Sampling the server's microphone into the collection.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/SideEffectCreator.hpp"
#include "engine/Instrument/SampleTable.hpp"
#include "engine/StandardInstrumentConstruction/NameMaker.hpp"
#include "engine/StandardInstrumentConstruction/VocoderUtility.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/CollectionReporter.hpp"

namespace api {

StartSamplingFromMicResponse SideEffectCreator::causeStartSamplingFromMicSideEffect(
    const StartSamplingFromMicRequest&) {
    platform::PortAudioInitializer::instance().startMic();
    return {true, std::nullopt};
}

CaptureSampleSustainStartResponse SideEffectCreator::causeCaptureSampleSustainStartSideEffect(
    const CaptureSampleSustainStartRequest&) {
    auto& mic = platform::PortAudioInitializer::instance();
    mic.sustainStart.store(mic.micWritePos.load(std::memory_order_acquire));
    return {true, std::nullopt};
}

CaptureSampleSustainEndResponse SideEffectCreator::causeCaptureSampleSustainEndSideEffect(
    const CaptureSampleSustainEndRequest&) {
    auto& mic = platform::PortAudioInitializer::instance();
    mic.sustainEnd.store(mic.micWritePos.load(std::memory_order_acquire));
    return {true, std::nullopt};
}

StopSamplingFromMicResponse SideEffectCreator::causeStopSamplingFromMicSideEffect(const StopSamplingFromMicRequest&) {
    platform::PortAudioInitializer::instance().stopMic();
    return {true, std::nullopt};
}

SendMicSampleToCollectionResponse SideEffectCreator::causeSendMicSampleToCollectionSideEffect(
    const SendMicSampleToCollectionRequest&) {
    const auto& mic = platform::PortAudioInitializer::instance();
    // Read once: the callback writes only at and above it until the next start.
    const std::int32_t count = mic.micWritePos.load(std::memory_order_acquire);
    if (count <= 0) return {true, std::nullopt};
    std::vector<float> samples(mic.micBuffer.begin(), mic.micBuffer.begin() + count);
    // A device that delivers a NaN would leave the cache file unwritable.
    std::replace_if(samples.begin(), samples.end(), [](float s) { return !std::isfinite(s); }, 0.0f);
    const std::int32_t sustainStart = mic.sustainStart.load();
    const std::int32_t endMark = mic.sustainEnd.load();
    const std::optional<std::int32_t> sustainEnd = endMark >= 1 ? std::optional(endMark) : std::nullopt;
    const float fundamental = engine::StandardInstrumentConstruction::VocoderUtility::extractFundamental(samples);
    reporters::CollectionReporter::shared().addSampler(
        engine::StandardInstrumentConstruction::makeName(),
        std::make_shared<const engine::Instrument::SampleTable>(std::move(samples)), fundamental, sustainStart,
        sustainEnd);
    return {true, std::nullopt};
}

}  // namespace api
