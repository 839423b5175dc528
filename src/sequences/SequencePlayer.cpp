/*
 * Plays sequences and single steps on numbered voices by scheduling tasks. A player is a run held
 * in its voice's slot: its first task schedules one task per step, each step starts its notes and
 * schedules their releases, and the last task to finish clears the slot and reports the end.
 * Starting a player cancels the one before it on that voice. A voice's lock guards its slot and a
 * run's mutex guards its tasks; where both are held, the voice lock is taken first.
 */
#include "sequences/SequencePlayer.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/TypeName.hpp"

namespace sequences {

using Millis = std::chrono::milliseconds;

// One player, or one one-shot step: every task it has scheduled, and how many
// of them have not run yet. Its tasks do their work under `mutex` and only
// while it is not cancelled, so once a cancel returns none of them starts or
// releases a note any more.
struct SequencePlayer::Run {
    Run(platform::tasks::Scheduler& scheduler, std::int32_t voice, bool endsPlayback)
        : scheduler(scheduler), voice(voice), endsPlayback(endsPlayback) {}

    // Kept per run, so changing the player's scheduler affects later runs only. The scheduler must
    // outlive the runs that use it.
    platform::tasks::Scheduler& scheduler;
    const std::int32_t voice;
    const bool endsPlayback;  // false for a one-shot step

    std::mutex mutex;
    bool cancelled = false;
    // Reaching 0 ends the run, so a task must add its follow-up tasks before it is itself counted
    // as done.
    std::size_t pending = 0;  // scheduled and not yet run
    std::vector<platform::tasks::Job> tasks;
};

SequencePlayer::SequencePlayer(SequenceManager& sequences, Voices voices)
    : sequences_(sequences), voices_(std::make_shared<const Voices>(std::move(voices))) {}

SequencePlayer::~SequencePlayer() = default;

// Swaps the whole set at once. Players already running pick it up at their next note start or
// release.
void SequencePlayer::setVoices(Voices voices) { voices_.store(std::make_shared<const Voices>(std::move(voices))); }

void SequencePlayer::setScheduler(platform::tasks::Scheduler* scheduler) {
    std::lock_guard lock(schedulerMutex_);
    scheduler_ = scheduler;
}

// Falls back to the player's own scope when no scheduler is set. The lock covers only the choice,
// not the use of the returned reference.
platform::tasks::Scheduler& SequencePlayer::scheduler() {
    std::lock_guard lock(schedulerMutex_);
    return scheduler_ ? *scheduler_ : scope_;
}

// A step starting at 500 with a rest of 200 is due at 700. The rest delays this step only; later
// steps keep their own times.
std::int64_t SequencePlayer::absoluteStartFor(const model::Step& step) {
    return model::saturatingAdd(step.startTime(), step.restMs());
}

void SequencePlayer::checkVoice(std::int32_t voice) {
    if (voice < 0 || voice >= VOICE_COUNT) throw std::out_of_range("no voice " + std::to_string(voice));
}

// The old player is cancelled before the lookup, so an unknown id returns false and still leaves
// the voice without a player. The lock is held across lookup and start, and `play` takes it again,
// so voice locks must be recursive.
bool SequencePlayer::playSequenceById(std::int32_t voice, const std::string& id) {
    checkVoice(voice);
    std::lock_guard lock(voiceLocks_[static_cast<std::size_t>(voice)]);
    cancelLocked(voice);
    const std::optional<model::InMemorySequence> found = sequences_.getSequenceById(id);
    if (!found) return false;
    play(voice, found->sequence);
    return true;
}

StepEditOutcome SequencePlayer::playSequenceFromStepById(std::int32_t voice, const std::string& id,
                                                         std::int32_t stepIndex) {
    checkVoice(voice);
    // Throws before anything is cancelled, whereas a step that is merely not found still stops the
    // voice's player.
    if (stepIndex < 0) throw std::out_of_range("negative step index " + std::to_string(stepIndex));
    std::lock_guard lock(voiceLocks_[static_cast<std::size_t>(voice)]);
    cancelLocked(voice);
    const StepLookup found = sequences_.findStep(id, stepIndex);
    if (found.outcome == StepEditOutcome::DONE)
        play(voice, found.record->sequence, static_cast<std::size_t>(stepIndex));
    return found.outcome;
}

// No `fromStep` and a `fromStep` of 0 differ: without one, the time before the first step is
// waited out; with 0, the first step sounds at once.
void SequencePlayer::play(std::int32_t voice, std::shared_ptr<const model::Sequence> sequence,
                          std::optional<std::size_t> fromStep) {
    checkVoice(voice);
    if (!sequence) throw std::invalid_argument("no sequence to play");
    std::lock_guard lock(voiceLocks_[static_cast<std::size_t>(voice)]);
    cancelLocked(voice);
    auto run = std::make_shared<Run>(scheduler(), voice, true);
    {
        // scheduleLocked requires this mutex. It also keeps a task that starts immediately waiting
        // until its handle has been stored.
        std::lock_guard runLock(run->mutex);
        scheduleLocked(run, 0, [this, sequence = std::move(sequence), fromStep](const std::shared_ptr<Run>& r) {
            launchSteps(r, *sequence, fromStep);
        });
    }
    // Before the lock is let go: a player that ends at once finds itself current.
    jobs_[static_cast<std::size_t>(voice)] = std::move(run);
}

StepEditOutcome SequencePlayer::playStepOneShot(const std::string& id, std::int32_t stepIndex, std::int32_t voice) {
    checkVoice(voice);
    const StepLookup found = sequences_.findStep(id, stepIndex);
    if (found.outcome != StepEditOutcome::DONE) return found.outcome;
    // This run is never put in the voice's slot, so the voice's player goes on beside it, and
    // `cancel` and `isPlaying` do not see it.
    auto run = std::make_shared<Run>(scheduler(), voice, false);
    std::lock_guard lock(run->mutex);
    scheduleLocked(run, 0, [this, step = found.step](const std::shared_ptr<Run>& r) { playStep(r, *step); });
    return StepEditOutcome::DONE;
}

// The caller holds the run's mutex. The task shares ownership of the run, so the run lives on
// after its slot is cleared. A wait of zero or less launches the task at once.
void SequencePlayer::scheduleLocked(const std::shared_ptr<Run>& run, std::int64_t waitMs, Work work) {
    ++run->pending;
    auto task = [this, run, work = std::move(work)] { runTask(run, work); };
    run->tasks.push_back(waitMs > 0 ? run->scheduler.delay(Millis(waitMs), std::move(task))
                                    : run->scheduler.launch(std::move(task)));
}

void SequencePlayer::runTask(const std::shared_ptr<Run>& run, const Work& work) {
    bool last = false;
    {
        std::lock_guard lock(run->mutex);
        // Leaves the count alone: a cancelled run must not report an end.
        if (run->cancelled) return;
        try {
            work(run);
        } catch (const std::exception& e) {
            // The run still counts the task as done, so it can end.
            std::fprintf(stderr, "[VANTRO] sequence player on voice %d: %s\n", run->voice,
                         platform::messageOf(e).c_str());
        }
        // Counted down after the work, so tasks it added are included. For a sequence of two steps
        // the first task takes the count from 1 to 3 and then to 2.
        last = --run->pending == 0;
    }
    // Called with the run's mutex released, because `ended` takes the voice lock. Cancelling takes
    // the two in the opposite order, so holding the mutex here could deadlock.
    if (last && run->endsPlayback) ended(run);
}

void SequencePlayer::launchSteps(const std::shared_ptr<Run>& run, const model::Sequence& sequence,
                                 std::optional<std::size_t> fromStep) {
    const std::shared_ptr<const model::Sequence::Steps> steps = sequence.steps();  // read once
    const std::size_t first = fromStep.value_or(0);
    // Nothing is scheduled for an empty sequence or a start past its end, so the run ends with
    // this task.
    if (first >= steps->size()) return;
    // Steps due at 0, 500 and 1200, played from index 1, have a base of 500 and offsets of 0 and
    // 700.
    const std::int64_t base = fromStep ? absoluteStartFor(*(*steps)[first]) : 0;
    const Millis launched = run->scheduler.now();
    for (std::size_t i = first; i < steps->size(); ++i) {
        const std::shared_ptr<model::Step>& step = (*steps)[i];
        // The time already spent in this loop is taken off the wait: an offset of 700 computed 3
        // ms after launch waits 697. A step due before the base gets a negative wait and launches
        // at once.
        const std::int64_t offset = model::saturatingSub(absoluteStartFor(*step), base);
        // From the launch moment, not from the previous step.
        const std::int64_t waitMs = model::saturatingSub(offset, (run->scheduler.now() - launched).count());
        // The task shares ownership of the step and reads its notes only when it runs, so edits to
        // the step made until then are heard.
        scheduleLocked(run, waitMs, [this, step](const std::shared_ptr<Run>& r) { playStep(r, *step); });
    }
}

// Runs inside a task, with the run's mutex held, as scheduling the releases requires. The voice
// functions are called under that mutex too, so they must not cancel this run.
void SequencePlayer::playStep(const std::shared_ptr<Run>& run, const model::Step& step) {
    const std::shared_ptr<const model::Step::Children> children = step.children();  // as they are now
    const std::shared_ptr<const Voices> voices = voices_.load();
    for (const model::StepChild& child : *children) {
        if (voices->startNote) voices->startNote(run->voice, child.midiNote);
        scheduleLocked(run, child.durationMs, [this, note = child.midiNote](const std::shared_ptr<Run>& r) {
            // Loaded again at release time, since the functions may have been replaced while the
            // note sounded.
            const std::shared_ptr<const Voices> now = voices_.load();
            if (now->releaseNote) now->releaseNote(r->voice, note);
        });
    }
}

void SequencePlayer::ended(const std::shared_ptr<Run>& run) {
    std::lock_guard lock(voiceLocks_[static_cast<std::size_t>(run->voice)]);
    std::shared_ptr<Run>& slot = jobs_[static_cast<std::size_t>(run->voice)];
    // A player started on the voice since then is not this one's to stop.
    if (slot != run) return;
    // Cleared before the callback, so the voice no longer counts as playing when it is told. The
    // voice lock stays held meanwhile, which keeps another thread from starting a player there
    // until the callback returns.
    slot.reset();
    const std::shared_ptr<const Voices> voices = voices_.load();
    if (voices->playerEnded) voices->playerEnded(run->voice);
}

// Taking the mutex waits for a task that is at work; the flag then turns away those that come
// later. The handles are swapped out and cancelled after the mutex is released. Notes already
// sounding are not released here.
void SequencePlayer::cancelRun(Run& run) {
    std::vector<platform::tasks::Job> tasks;
    {
        std::lock_guard lock(run.mutex);
        run.cancelled = true;
        tasks.swap(run.tasks);
    }
    for (const platform::tasks::Job& task : tasks) task.cancel();
}

// The caller holds the voice lock. Emptying the slot also keeps a run that is just finishing from
// reporting its end.
void SequencePlayer::cancelLocked(std::int32_t voice) {
    std::shared_ptr<Run>& slot = jobs_[static_cast<std::size_t>(voice)];
    if (!slot) return;
    cancelRun(*slot);
    slot.reset();
}

// Returns whether the slot held a player, which includes one whose last task has run but whose end
// has not been handled yet.
bool SequencePlayer::cancel(std::int32_t voice) {
    checkVoice(voice);
    std::lock_guard lock(voiceLocks_[static_cast<std::size_t>(voice)]);
    const bool held = jobs_[static_cast<std::size_t>(voice)] != nullptr;
    cancelLocked(voice);
    return held;
}

// Takes the voice locks one after another, so a voice already passed may start playing again
// before the loop ends.
void SequencePlayer::cancelAll() {
    for (std::int32_t voice = 0; voice < VOICE_COUNT; ++voice) cancel(voice);
}

bool SequencePlayer::isPlaying(std::int32_t voice) {
    checkVoice(voice);
    std::lock_guard lock(voiceLocks_[static_cast<std::size_t>(voice)]);
    const std::shared_ptr<Run>& slot = jobs_[static_cast<std::size_t>(voice)];
    if (!slot) return false;
    std::lock_guard runLock(slot->mutex);
    // The count matters in the short time between a run's last task and the clearing of its slot,
    // when this already returns false.
    return !slot->cancelled && slot->pending > 0;
}

// Runs `change` under the voice lock, so no other thread can start, cancel or end the voice's
// player meanwhile. `change` must not be empty, and an exception from it reaches the caller after
// the lock is released.
void SequencePlayer::withVoice(std::int32_t voice, const std::function<void()>& change) {
    checkVoice(voice);
    std::lock_guard lock(voiceLocks_[static_cast<std::size_t>(voice)]);
    change();
}

}  // namespace sequences
