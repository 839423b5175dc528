// What a voice does with its notes (mute, gate lock, the sampler's start at
// its sustain loop) and the previews on the mixer's preview voice. Kept apart
// from the assignments, so the audio-path checks build it without the
// collection, the recents and diagram rendering.
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/Instrument/SamplerInstrument.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace reporters {

namespace {

using engine::VoiceState;
using Millis = std::chrono::milliseconds;

// Samples at the output rate per millisecond.
constexpr std::int32_t SAMPLES_PER_MS = 48;

// A copy of `snapshots` in which the voice's snapshot, its default one when
// none is stored, has the given state.
VoiceOverseer::SnapshotMap withState(const VoiceOverseer::SnapshotMap& snapshots, std::int32_t voiceIndex,
                                     VoiceState state) {
    const std::string key = std::to_string(voiceIndex);
    const VoiceSnapshot* stored = snapshots.find(key);
    // Starting from the default lets a voice that was never stored be muted or locked and have a
    // full snapshot from then on.
    VoiceSnapshot snapshot = stored ? *stored : VoiceOverseer::defaultSnapshot(voiceIndex);
    snapshot.voiceState = state;
    VoiceOverseer::SnapshotMap next = snapshots;
    next.insertOrAssign(key, std::move(snapshot));
    return next;
}

}  // namespace

// The time a note takes to run through its onset and hold frames at 64 frames a second. With 32
// onset and 96 hold frames that is 128 * 1000 / 64 = 2,000 ms; a fraction of a millisecond is cut
// off.
std::int64_t VoiceOverseer::noteLifeMs(const engine::Instrument::StandardInstrument& instrument) {
    const auto count = [](const engine::Instrument::SharedFrameImage& image) {
        // An absent image counts as no frames, so an instrument with neither image has a life of 0
        // ms.
        return image ? static_cast<float>(image->size()) : 0.0f;
    };
    return static_cast<std::int64_t>((count(instrument.onsetFrames()) + count(instrument.holdFrames())) * 1000.0f /
                                     64.0f);
}

// MUTED becomes ACTIVE; every other state, GATE included, becomes MUTED.
void VoiceOverseer::toggleMuteOnVoice(std::int32_t voiceIndex) {
    ensureLoaded();
    checkVoiceIndex(voiceIndex);
    updateSnapshots([&](const SnapshotMap& current, engine::Mixer& mixer) {
        engine::Voice& voice = mixer.voice(voiceIndex);
        const VoiceState next = voice.state() == VoiceState::MUTED ? VoiceState::ACTIVE : VoiceState::MUTED;
        voice.setState(next);
        // The state is set first and the pans are read last, so the snapshots hold the positions
        // the mixer has after this change.
        mixer.updateVoiceSpreading();
        return withPanBiases(withState(current, voiceIndex, next), mixer);
    });
}

// GATE becomes ACTIVE and every other state becomes GATE, so locking a muted voice also unmutes
// it.
void VoiceOverseer::toggleGateLockOnVoice(std::int32_t voiceIndex) {
    ensureLoaded();
    checkVoiceIndex(voiceIndex);
    updateSnapshots([&](const SnapshotMap& current, engine::Mixer& mixer) {
        engine::Voice& voice = mixer.voice(voiceIndex);
        const bool unlocking = voice.state() == VoiceState::GATE;
        const VoiceState next = unlocking ? VoiceState::ACTIVE : VoiceState::GATE;
        voice.setState(next);
        // Ends the notes the lock held; a one-shot ignores its release and plays out.
        if (unlocking) voice.releaseAll();
        return withState(current, voiceIndex, next);
    });
}

// Switches whether the voice's sampler starts at its sustain loop. Existing sampler effects have
// their flag flipped; a sampler voice without any gets a default set with the flag on; any other
// voice is left alone.
void VoiceOverseer::togglePassDirectlyToHold(std::int32_t voiceIndex) {
    checkVoiceIndex(voiceIndex);
    updateSnapshotsIf([&](const SnapshotMap& current, engine::Mixer& mixer) -> std::optional<SnapshotMap> {
        engine::Voice& voice = mixer.voice(voiceIndex);
        const std::optional<engine::VoiceEffect> before = voice.voiceEffect();
        const VoiceSnapshot* stored = current.find(std::to_string(voiceIndex));
        std::optional<engine::SamplerEffects> effects = before ? before->samplerEffects : std::nullopt;
        // When effects are built from the snapshot, whole milliseconds are kept: a sustain start
        // at sample 24,000 becomes 500 ms, and sample 100 becomes 2 ms.
        if (effects) {
            effects->passDirectlyToHold = !effects->passDirectlyToHold;
        } else if (stored != nullptr && stored->instrumentType == model::InstrumentType::SAMPLER) {
            // The snapshot holds sample indexes; the sampler reads milliseconds.
            effects = engine::SamplerEffects{
                engine::Instrument::SamplerInstrument::DEFAULT_ENVELOPE,
                stored->sustainStart.value_or(0) / SAMPLES_PER_MS,
                stored->sustainEnd ? std::optional(*stored->sustainEnd / SAMPLES_PER_MS) : std::nullopt,
                false,
                false,
                true};
        } else {
            // No value tells updateSnapshotsIf that there is nothing to change.
            return std::nullopt;
        }
        // Flange and unison are carried over, because setVoiceEffect replaces the whole effect.
        const engine::VoiceEffect effect{before ? before->flange : 0.0f, before && before->unison, effects};
        voice.setVoiceEffect(effect);
        SnapshotMap next = current;
        // A voice without a stored snapshot changes in the mixer alone.
        if (VoiceSnapshot* snapshot = next.find(std::to_string(voiceIndex))) snapshot->voiceEffect = effect;
        return next;
    });
}

// Cancels before switching, so no job from the previous scheduler can still act on the preview
// voice.
void VoiceOverseer::setScheduler(platform::tasks::Scheduler* scheduler) {
    std::lock_guard lock(previewMutex_);
    cancelPreviewLocked();
    scheduler_ = scheduler;
}

// Ends the current preview job and returns the number that the next one must carry. The caller
// holds previewMutex_.
std::uint64_t VoiceOverseer::cancelPreviewLocked() {
    previewJob.cancel();
    previewJob = {};
    // Cancelling may come too late for a job that has already started and waits for the lock; the
    // new number makes its step do nothing.
    return ++previewGeneration_;
}

// Runs a step under the lock if its preview is still the current one. If a step of generation 4
// waits while stopPreview moves on to 5, it is skipped once it gets the lock.
void VoiceOverseer::previewStep(std::uint64_t generation, const std::function<void()>& step) {
    std::lock_guard lock(previewMutex_);
    if (generation == previewGeneration_) step();
}

platform::tasks::Scheduler& VoiceOverseer::previewSchedulerLocked() { return scheduler_ ? *scheduler_ : scope; }

// Lets the release fade before muting. The job is kept in previewJob, so a preview started during
// the tail cancels the mute instead of being silenced by it.
void VoiceOverseer::muteAfterReleaseTailLocked(std::uint64_t generation) {
    previewJob = previewSchedulerLocked().delay(PREVIEW_RELEASE_TAIL, [this, generation] {
        previewStep(generation, [&] { mixer_().previewVoice().setState(VoiceState::MUTED); });
    });
}

// Plays one note in three timed steps: start, release after the hold time, mute after the tail.
// The caller holds the lock and has already prepared the preview voice.
void VoiceOverseer::launchNoteLifeLocked(std::uint64_t generation, std::function<std::int64_t()> holdMs) {
    previewJob = previewSchedulerLocked().launch([this, generation, holdMs = std::move(holdMs)] {
        previewStep(generation, [&] {
            mixer_().previewVoice().startNote(PREVIEW_NOTE, false);
            // holdMs is called once the note has started, not at launch. The delay takes over
            // previewJob under the lock, so a cancel from here on reaches the release.
            previewJob = previewSchedulerLocked().delay(Millis(holdMs()), [this, generation] {
                previewStep(generation, [&] {
                    mixer_().previewVoice().releaseAll();
                    // Passes the same generation on, so the mute belongs to the same preview as
                    // the release.
                    muteAfterReleaseTailLocked(generation);
                });
            });
        });
    });
}

void VoiceOverseer::playSingleNoteLife(std::shared_ptr<const engine::Instrument::StandardInstrument> instrument) {
    // Thrown before the lock and the cancel, so a preview already playing goes on.
    if (!instrument) throw std::invalid_argument("no instrument for the single note life");
    const std::int64_t lifeMs = noteLifeMs(*instrument);
    std::lock_guard lock(previewMutex_);
    const std::uint64_t generation = cancelPreviewLocked();
    engine::Voice& preview = mixer_().previewVoice();
    // The instrument before the state: a note let in by ACTIVE plays the new one.
    preview.setInstrument(std::move(instrument));
    preview.setState(VoiceState::ACTIVE);
    launchNoteLifeLocked(generation, [lifeMs] { return lifeMs; });
}

// Plays a note on whatever instrument the preview voice already has.
void VoiceOverseer::playPreviewVoiceDirectly() {
    std::lock_guard lock(previewMutex_);
    const std::uint64_t generation = cancelPreviewLocked();
    mixer_().previewVoice().setState(VoiceState::ACTIVE);
    // The duration is read when the note starts, so a value set between this call and that moment
    // still counts.
    launchNoteLifeLocked(generation, [this] { return previewDurationMs.load(); });
}

// Releases the notes at once but mutes after the tail, so the sound fades instead of breaking off.
void VoiceOverseer::stopPreview() {
    std::lock_guard lock(previewMutex_);
    const std::uint64_t generation = cancelPreviewLocked();
    mixer_().previewVoice().releaseAll();
    muteAfterReleaseTailLocked(generation);
}

// Starts a note that no job here will release: it lasts until another call ends it. A null
// instrument leaves the voice's instrument and state as they are.
void VoiceOverseer::playPreviewNote(std::shared_ptr<const engine::Instrument::Instrument> instrument,
                                    std::int32_t note) {
    std::lock_guard lock(previewMutex_);
    // Also drops a pending mute of the previous preview, which would otherwise cut this note
    // short.
    cancelPreviewLocked();
    engine::Voice& preview = mixer_().previewVoice();
    if (instrument) {
        preview.setInstrument(std::move(instrument));
        preview.setState(VoiceState::ACTIVE);
    }
    preview.startNote(note, false);
}

}  // namespace reporters
