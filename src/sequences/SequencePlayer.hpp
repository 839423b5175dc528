#pragma once
// Plays stored sequences on the mixer's eight voices: each step's notes start
// together at the step's time and each note is released after its own
// duration; a player that has released its last note ends its voice's
// playback. A single step can also be played once, outside any playback.
//
// Waits go through a platform::tasks::Scheduler and hold no thread. All steps
// of a player are scheduled together, each counting its wait from the one
// moment the player launched, so a late step never delays the steps after it.
// A voice sounds a started note from its next audio block: playback is
// accurate to the block, never early.
//
// Each voice has at most one player, kept in its slot of `jobs_`. Starting,
// cancelling and the end of a voice's player are applied one at a time under
// the voice's lock. Callers that change the voice together with its player
// (the voice modes) do it inside withVoice; the end hook runs there as well,
// and only while its player is still the voice's current one, so a player
// ending just as a new one starts never stops the new one.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/Sequence.hpp"
#include "platform/Tasks.hpp"
#include "sequences/SequenceManager.hpp"

namespace sequences {

class SequencePlayer {
public:
    static constexpr std::int32_t VOICE_COUNT = 8;

    // What players do to the voices; called from the scheduler's tasks.
    struct Voices {
        // Starts a note as a sequence note (a voice playing a sequence takes it).
        std::function<void(std::int32_t voice, std::int32_t note)> startNote;
        // Releases every sounding note of that number on the voice.
        std::function<void(std::int32_t voice, std::int32_t note)> releaseNote;
        // A player ended by itself after its last release. Runs inside
        // withVoice, once the voice's slot has been emptied.
        std::function<void(std::int32_t voice)> playerEnded;
    };

    SequencePlayer(SequenceManager& sequences, Voices voices);
    ~SequencePlayer();
    SequencePlayer(const SequencePlayer&) = delete;
    SequencePlayer& operator=(const SequencePlayer&) = delete;

    // What players launched from now on, and tasks running from now on, do
    // to the voices; an empty callback does nothing.
    void setVoices(Voices voices);

    // Where players launched from now on wait; null: the player's own scope.
    void setScheduler(platform::tasks::Scheduler* scheduler);

    // When a step is played: its start time plus its own rest (saturating).
    static std::int64_t absoluteStartFor(const model::Step& step);

    // Each of these throws std::out_of_range for a voice outside 0..7, and
    // for a negative step index, before anything changes.
    //
    // Cancels the voice's player, then plays the stored sequence from its
    // first step, step i after absoluteStartFor(i) ms. False when no sequence
    // is stored under the id: nothing plays.
    bool playSequenceById(std::int32_t voice, const std::string& id);
    // The same from the step at `stepIndex`, which sounds at once; a later
    // step i sounds absoluteStartFor(i) - absoluteStartFor(stepIndex) ms later
    // (at once when that is not positive); the steps before it are not played.
    // The voice's player is cancelled in any case.
    StepEditOutcome playSequenceFromStepById(std::int32_t voice, const std::string& id, std::int32_t stepIndex);
    // Cancels the voice's player and plays `sequence` (not null), the object
    // itself: from the step at `fromStep` as above, or, without one, from its
    // first step counting from 0. Its steps are read when the player task
    // runs, each step's notes when the step sounds. A player with nothing to
    // play ends at once (on its task, never inside this call).
    void play(std::int32_t voice, std::shared_ptr<const model::Sequence> sequence,
              std::optional<std::size_t> fromStep = std::nullopt);
    // Starts the step's notes at once, each released after its duration. The
    // task is kept nowhere: nothing cancels it and it ends no playback.
    StepEditOutcome playStepOneShot(const std::string& id, std::int32_t stepIndex, std::int32_t voice);

    // Cancels the voice's player: its steps not yet sounded never sound and
    // its waiting releases never come. Returns whether the slot held one.
    bool cancel(std::int32_t voice);
    // Every voice's player cancelled (as at a restart).
    void cancelAll();
    // The voice's slot holds a player that has not ended.
    bool isPlaying(std::int32_t voice);
    // Runs `change` under the voice's lock: no player of the voice starts,
    // is cancelled or ends meanwhile. `change` may call this player again.
    void withVoice(std::int32_t voice, const std::function<void()>& change);

private:
    struct Run;
    using Work = std::function<void(const std::shared_ptr<Run>&)>;

    static void checkVoice(std::int32_t voice);
    platform::tasks::Scheduler& scheduler();
    // Under the run's lock: one more task of the run, after `waitMs` (none
    // when it is not positive).
    void scheduleLocked(const std::shared_ptr<Run>& run, std::int64_t waitMs, Work work);
    void runTask(const std::shared_ptr<Run>& run, const Work& work);
    // The player task: schedules every step it plays from the one moment it runs.
    void launchSteps(const std::shared_ptr<Run>& run, const model::Sequence& sequence,
                     std::optional<std::size_t> fromStep);
    void playStep(const std::shared_ptr<Run>& run, const model::Step& step);
    void ended(const std::shared_ptr<Run>& run);
    static void cancelRun(Run& run);
    void cancelLocked(std::int32_t voice);

    SequenceManager& sequences_;
    std::atomic<std::shared_ptr<const Voices>> voices_;  // never null
    // Recursive: the end hook runs under the lock and stops the voice's
    // playback through the same player.
    std::array<std::recursive_mutex, VOICE_COUNT> voiceLocks_;
    std::array<std::shared_ptr<Run>, VOICE_COUNT> jobs_;  // each under its voice's lock
    std::mutex schedulerMutex_;
    platform::tasks::Scheduler* scheduler_ = nullptr;  // null: scope_
    platform::tasks::TaskScope scope_;                 // last: its tasks stop before the rest goes
};

}  // namespace sequences
