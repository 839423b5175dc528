/*
 * Queues notes, resets and closes as commands and applies them on one consumer, so the event lists
 * and flags are touched by one thread at a time and need no lock. A note-on adds an event, a
 * note-off ends it and turns the finished events at the front into steps, and a close ends
 * whatever still sounds before copying the result. The sequence pointer is atomic because readers
 * load it from other threads while a reset replaces it. A reset has to come before the notes for
 * the next close to report an open recording.
 */
#include "sequences/Recorder.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "platform/VantroLog.hpp"

namespace sequences {

namespace {

// At most 50 ms apart, in either direction.
bool withinChordWindow(std::int64_t a, std::int64_t b) {
    // Saturating, so that stamps at the far ends of the range cannot overflow. Starts of 1000 and
    // 1050 match in either order; 1000 and 1051 do not.
    const std::int64_t difference = model::saturatingSub(a, b);
    return difference > -51 && difference < 51;
}

}  // namespace

// Begins with an empty sequence, so loading it never yields null, even before the first reset.
Recorder::Recorder() : sequence_(std::make_shared<model::Sequence>()) {
    commands_.consume(scope_, [this](Command&& command) { apply(std::move(command)); });
}

Recorder::~Recorder() = default;

// The hook keeps a plain pointer to this recorder, which must therefore outlive every voice call
// into it. It gets the note first and the stamp last, while the record methods take them the other
// way round.
engine::Voice::NoteRecorder Recorder::noteRecorder() {
    return [this](std::int32_t note, bool on, std::int64_t wallClockMs) {
        if (on) {
            recordNoteOn(wallClockMs, note);
        } else {
            recordNoteOff(wallClockMs, note);
        }
    };
}

void Recorder::recordNoteOn(std::int64_t stamp, std::int32_t note) { commands_.send(NoteOn{stamp, note}); }

void Recorder::recordNoteOff(std::int64_t stamp, std::int32_t note) { commands_.send(NoteOff{stamp, note}); }

void Recorder::reset() { commands_.send(Reset{}); }

std::future<Recorder::Closed> Recorder::closeOpenNotes(std::int64_t stamp) {
    Close command{stamp, {}};
    // Taken before the move: afterwards the promise belongs to the queued command.
    std::future<Closed> result = command.result.get_future();
    commands_.send(std::move(command));
    return result;
}

// Queues a marker and blocks until the consumer reaches it. The consumer must not call this, as it
// would wait for a command that only it can apply.
void Recorder::sync() {
    Sync command;
    std::future<void> done = command.done.get_future();
    commands_.send(std::move(command));
    done.get();
}

void Recorder::apply(Command&& command) {
    std::visit(
        [this](auto&& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, NoteOn>) {
                noteOn(c.stamp, c.note);
            } else if constexpr (std::is_same_v<C, NoteOff>) {
                noteOff(c.stamp, c.note);
            } else if constexpr (std::is_same_v<C, Reset>) {
                // A new object rather than a cleared one, so a reader still holding the old
                // sequence does not see it emptied.
                sequence_.store(std::make_shared<model::Sequence>());
                pendingEvents_.clear();
                // Emptying this list makes the next note-on set the clock time again.
                allEvents_.clear();
                open_ = true;
                toldFull_ = false;
            } else if constexpr (std::is_same_v<C, Close>) {
                try {
                    c.result.set_value(close(c.stamp));
                } catch (...) {
                    // Hands a failure to whoever waits on the future instead of letting it escape
                    // into the consumer.
                    c.result.set_exception(std::current_exception());
                }
            } else {
                c.done.set_value();
            }
        },
        std::move(command));
}

std::int64_t Recorder::sinceClockTime(std::int64_t stamp) const {
    return model::saturatingSub(stamp, sequence_.load()->clockTime());
}

void Recorder::noteOn(std::int64_t stamp, std::int32_t note) {
    // Has to run before the start is worked out. With a first note at 10000 the clock time becomes
    // 10000 and that note starts at 0; a second one at 10250 starts at 250.
    if (allEvents_.empty()) sequence_.load()->setClockTime(stamp);
    const std::int64_t start = sinceClockTime(stamp);
    // Each list gets an object of its own, so a note-off has to end the event in both.
    pendingEvents_.push_back(std::make_shared<UnresolvedEvent>(UnresolvedEvent{start, std::nullopt, note}));
    allEvents_.push_back(std::make_shared<UnresolvedEvent>(UnresolvedEvent{start, std::nullopt, note}));
}

void Recorder::noteOff(std::int64_t stamp, std::int32_t note) {
    const std::int64_t end = sinceClockTime(stamp);
    for (Events* events : {&pendingEvents_, &allEvents_}) {
        // Picks the first event in arrival order that has this pitch and no end yet. If note 60
        // was started twice, the first note-off ends the first of them; a note-off without an open
        // note changes nothing.
        const auto open = std::find_if(events->begin(), events->end(),
                                       [note](const auto& e) { return e->midiNote == note && !e->end; });
        if (open != events->end()) (*open)->end = end;
    }
    resolveSteps();
}

// Resolves in order of start (the earlier in the list on equal starts); a
// note still sounding holds back every note that started after it.
void Recorder::resolveSteps() {
    const std::shared_ptr<model::Sequence> sequence = sequence_.load();
    while (!pendingEvents_.empty()) {
        // Arrival order need not be start order, so the earliest start is searched for on each
        // pass.
        const auto earliest = std::min_element(pendingEvents_.begin(), pendingEvents_.end(),
                                               [](const auto& a, const auto& b) { return a->start < b->start; });
        const UnresolvedEvent& event = **earliest;
        if (!event.end) return;
        // The low 32 bits of the difference.
        const auto duration = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(model::saturatingSub(*event.end, event.start))));
        // Loaded again for each event, because adding a step publishes a new list.
        const auto steps = sequence->steps();
        // A full chord goes on in a step of its own; past the last step the
        // note is left out, the first time with a console line: the recording
        // goes on within what a stored sequence may hold.
        const auto chord = std::find_if(steps->begin(), steps->end(), [&](const std::shared_ptr<model::Step>& step) {
            // Measured from the step's own start, not from the last note that joined. Starts of 0,
            // 40 and 80 give one step with the first two notes and a second step at 80.
            return withinChordWindow(step->startTime(), event.start) &&
                   step->children()->size() < model::MAX_STEP_NOTES;
        });
        if (chord != steps->end()) {
            (*chord)->addChild(event.midiNote, duration);
        } else if (steps->size() < model::MAX_SEQUENCE_STEPS) {
            sequence->addStep(
                std::make_shared<model::Step>(event.start, model::Step::Children{{event.midiNote, duration}}));
        } else if (!toldFull_) {
            toldFull_ = true;
            platform::vantroLog("Recorder", "the recording reached " + std::to_string(model::MAX_SEQUENCE_STEPS) +
                                                " steps, the most a sequence holds: notes past them are not recorded");
        }
        // Comes last because `event` refers to an object this list owns. A note that was left out
        // is erased too, otherwise the loop would never get past it.
        pendingEvents_.erase(earliest);
    }
}

Recorder::Closed Recorder::close(std::int64_t stamp) {
    const std::int64_t end = sinceClockTime(stamp);
    // Once each pending event has an end, nothing can hold the resolving back and it empties the
    // list.
    for (const auto& event : pendingEvents_)
        if (!event->end) event->end = end;
    resolveSteps();
    // Reads the open flag before it is cleared below, so a second close without a reset in between
    // reports false.
    Closed closed{open_, sequence_.load()->deepCopy()};
    open_ = false;
    return closed;
}

}  // namespace sequences
