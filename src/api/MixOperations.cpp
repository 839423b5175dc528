// The operations of the mixer recording and of the mixes: recording the
// engine's output, turning the recording into a sampler or a stored mix, and
// playing, outlining and deleting mixes in the eight slots.
#include "api/MixOperations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/SideEffectCreator.hpp"
#include "engine/BufferTap.hpp"
#include "engine/Mixer.hpp"
#include "engine/StandardInstrumentConstruction/VocoderUtility.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/Stores.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace api {

namespace {

using reporters::MixReporter;

// Tied to the 0.001953125 factor in mixAmplitudes, which is 1/512: changing one without the other
// makes the spans miss part of the mix or run past its end.
constexpr std::int32_t OUTLINE_VALUES = 512;

// One NaN or infinity (an extreme voice gain makes one) would leave the
// sampler's or the mix's file unwritable.
float finiteOrZero(float sample) { return std::isfinite(sample) ? sample : 0.0f; }

// The recording as one channel and the pitch it is played at.
struct MonoRecording {
    std::vector<float> samples;
    // Taken from the first note of the take when there is one, else estimated from the samples.
    float fundamentalHz = 0.0f;
};

// Nothing while the current take holds no recorded frame. The take is held,
// so a start meanwhile records into another one; its write position is read
// once, and the audio thread never writes below it.
std::optional<MonoRecording> monoRecording(engine::Mixer& mixer) {
    const auto take = mixer.tap().take();
    // A missing take counts as zero frames, so it leaves by the same check as an empty one.
    // Whether recording has stopped is not asked: a running take yields the frames written so far.
    const std::int32_t frames = take ? take->writePosition() : 0;
    if (frames <= 0) return std::nullopt;
    const std::int32_t firstNote = take->firstNote();
    MonoRecording recording;
    recording.samples.resize(static_cast<std::size_t>(frames));
    const float* left = take->left().data();
    const float* right = take->right().data();
    // The check comes after the mixdown because the sum can itself turn bad: infinities of
    // opposite sign in the two channels add up to NaN.
    for (std::size_t i = 0; i < recording.samples.size(); ++i)
        recording.samples[i] = finiteOrZero((left[i] + right[i]) * 0.5f);
    // -1 means the take has no first note. Otherwise the note becomes an equal-tempered pitch with
    // 69 at 440 Hz: 81 gives 880, 57 gives 220. The 12.0 keeps the division fractional; an integer
    // 12 would drop the semitones.
    recording.fundamentalHz =
        firstNote == -1 ? engine::StandardInstrumentConstruction::VocoderUtility::extractFundamental(recording.samples)
                        : static_cast<float>(440.0 * std::pow(2.0, (firstNote - 69) / 12.0));
    return recording;
}

// The channel owns its samples, so a stored mix does not depend on the take it was copied from.
engine::MixChannel finiteCopy(std::span<const float> samples) {
    std::vector<float> copy(samples.size());
    std::transform(samples.begin(), samples.end(), copy.begin(), finiteOrZero);
    return std::make_shared<const std::vector<float>>(std::move(copy));
}

}  // namespace

std::vector<float> mixAmplitudes(std::span<const float> left, std::span<const float> right) {
    const auto n = static_cast<std::int64_t>(left.size());
    // Without this return the clamp below would get an upper bound of -1 under a lower bound of 0,
    // which is undefined.
    if (n == 0) return {};
    const auto inRight = static_cast<std::int64_t>(right.size());
    std::vector<float> amplitudes(OUTLINE_VALUES);
    // Span edges as 32-bit float products, as clients compute them.
    const float step = static_cast<float>(n) * 0.001953125f;
    // With 1024 frames step is 2 and value 3 covers frames 6 and 7. With 100 frames step is
    // 0.1953125, so neighbours share frames: values 0 to 5 all read frame 0, and value 6 is the
    // first to read frame 1.
    for (std::int32_t b = 0; b < OUTLINE_VALUES; ++b) {
        const auto start = std::clamp<std::int64_t>(static_cast<std::int64_t>(static_cast<float>(b) * step), 0, n - 1);
        // start is at most n - 1, so start + 1 never exceeds n and the clamp bounds stay in order.
        const auto end =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(static_cast<float>(b + 1) * step), start + 1, n);
        float peak = 0.0f;
        // Splits the span where the right channel ends. With 5 right frames, span 4 to 6 splits at
        // 5. Span 6 to 8 splits at 6, its own start; without the max, the second loop would begin
        // at frame 5, outside the span.
        const std::int64_t bothEnd = std::min(end, std::max(inRight, start));
        for (std::int64_t i = start; i < bothEnd; ++i) {
            const float a = std::fabs((left[static_cast<std::size_t>(i)] + right[static_cast<std::size_t>(i)]) * 0.5f);
            if (a > peak) peak = a;
        }
        for (std::int64_t i = bothEnd; i < end; ++i) {
            // Still halved when the right channel has run out: a left sample of 0.8 counts as 0.4.
            const float a = std::fabs((left[static_cast<std::size_t>(i)] + 0.0f) * 0.5f);
            if (a > peak) peak = a;
        }
        amplitudes[static_cast<std::size_t>(b)] = peak;
    }
    return amplitudes;
}

MixerRecordingControlResponse SideEffectCreator::causeMixerRecordingControlSideEffect(
    const MixerRecordingControlRequest& request) {
    engine::BufferTap& tap = mixer.tap();
    if (request.start) {
        tap.startRecording();
        return {true, std::nullopt};
    }
    // Only a stop can fail here; a start is accepted even while a recording runs.
    if (!tap.isRecording()) return {false, MixerRecordingControlError::NO_RECORDING_IN_PROGRESS};
    tap.stopRecording();
    return {true, std::nullopt};
}

ConvertMixerRecordingToSampleResponse SideEffectCreator::causeConvertMixerRecordingToSampleSideEffect(
    const ConvertMixerRecordingToSampleRequest& request) {
    std::optional<MonoRecording> recording = monoRecording(mixer);
    if (!recording) return {false, ConvertMixerRecordingToSampleError::NO_RECORDING_AVAILABLE};
    stores.voices.assignSamplerInstrumentToVoice(
        request.voiceIndex, model::SamplerInstrumentSpec{std::move(recording->samples), recording->fundamentalHz,
                                                         request.sustainStart, request.sustainEnd});
    return {true, std::nullopt};
}

FinalizeMixerRecordingAsSampleResponse SideEffectCreator::causeFinalizeMixerRecordingAsSampleSideEffect(
    const FinalizeMixerRecordingAsSampleRequest& request) {
    std::optional<MonoRecording> recording = monoRecording(mixer);
    if (!recording) return {false, FinalizeMixerRecordingAsSampleError::NO_RECORDING_AVAILABLE};
    // The table takes over the samples by move; the pitch is a separate field and stays valid
    // whichever argument is evaluated first.
    stores.collection.addSampler(reporters::makeLibraryName(stores.collection, stores.recents),
                                 std::make_shared<const engine::Instrument::SampleTable>(std::move(recording->samples)),
                                 recording->fundamentalHz, request.sustainStart, request.sustainEnd);
    return {true, std::nullopt};
}

FinalizeMixerRecordingAsMixResponse SideEffectCreator::causeFinalizeMixerRecordingAsMixSideEffect() {
    const auto take = mixer.tap().take();
    const std::int32_t frames = take ? take->writePosition() : 0;
    if (frames <= 0) return {false, std::nullopt, FinalizeMixerRecordingAsMixError::NO_RECORDING_AVAILABLE};
    const auto count = static_cast<std::size_t>(frames);
    // Both channels are cut to the one frame count read above, so they stay equally long even if
    // the take is still growing. Stereo is kept, unlike in the two sampler operations.
    std::string id = stores.mixes.addMix(finiteCopy(take->left().first(count)), finiteCopy(take->right().first(count)),
                                         reporters::makeLibraryName(stores.collection, stores.recents));
    return {true, std::move(id), std::nullopt};
}

SendMixToMixVoiceResponse SideEffectCreator::causeSendMixToMixVoiceSideEffect(const SendMixToMixVoiceRequest& request) {
    // Before anything is stored: a carried mix for no slot is not kept.
    MixReporter::checkSlotIndex(request.slotIndex);
    MixReporter& mixes = stores.mixes;
    // Must also precede addMix, so that a refusal leaves no new mix behind.
    mixes.refuseUnlessKept();
    std::string id;
    // A carried mix wins over mixId when the request has both. It is stored first and then
    // assigned by its new id, just like a mix already held.
    if (request.concreteMixSpec) {
        id = mixes.addMix(request.concreteMixSpec->left, request.concreteMixSpec->right,
                          reporters::makeLibraryName(stores.collection, stores.recents));
    } else if (request.mixId) {
        id = *request.mixId;
    } else {
        return {false, SendMixToMixVoiceError::MIX_NOT_FOUND};
    }
    if (!mixes.assignMixAsVoice(request.slotIndex, id)) return {false, SendMixToMixVoiceError::MIX_NOT_FOUND};
    return {true, std::nullopt};
}

ControlPlayOfMixResponse SideEffectCreator::causeControlPlayOfMixSideEffect(const ControlPlayOfMixRequest& request) {
    stores.mixes.controlPlay(request.slotIndex, request.start);
    return {true, std::nullopt};
}

DeleteMixResponse SideEffectCreator::causeDeleteMixSideEffect(const DeleteMixRequest& request) {
    stores.mixes.deleteMix(request.id);
    return {true, std::nullopt};
}

GetMixAmplitudesResponse SideEffectCreator::causeGetMixAmplitudesSideEffect(const GetMixAmplitudesRequest& request) {
    // Keep this in scope until the outline is computed: channels points into what it holds.
    const auto held = stores.mixes.mixes();
    const MixReporter::Channels* channels = held->find(request.id);
    if (channels == nullptr) return {false, {}, 0, GetMixAmplitudesError::NOT_FOUND};
    const std::vector<float>& left = *channels->first;
    const std::vector<float>& right = *channels->second;
    // The frame count goes along because the outline has 512 values whatever the length, so a
    // client needs it to place them in time.
    return {true, mixAmplitudes(left, right), static_cast<std::int32_t>(left.size()), std::nullopt};
}

GetMixPlaybackPositionResponse SideEffectCreator::causeGetMixPlaybackPositionSideEffect(
    const GetMixPlaybackPositionRequest& request) {
    MixReporter& mixes = stores.mixes;
    mixes.ensureLoaded();
    // Checked before the cast, which would turn a negative index into a huge one. A bad slot gets
    // a failed answer here.
    if (request.slotIndex < 0 || request.slotIndex >= MixReporter::SLOT_COUNT) return {false, 0, false};
    const engine::MixSlot& slot = mixes.slots()[static_cast<std::size_t>(request.slotIndex)];
    return {true, slot.position(), slot.playing()};
}

}  // namespace api
