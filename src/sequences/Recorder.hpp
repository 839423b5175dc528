#pragma once
// The one sequence recorder: turns the notes of recording voices into a
// sequence. A note is kept as an event until it has ended; ended notes are
// resolved into steps in order of their starts: a note that starts within
// 50 ms of a step's start joins it as one more chord note, any other opens a
// new step at its own start. A recording keeps within what a stored sequence
// holds: a full chord goes on in a step of its own, and the first note past
// the last step is told on the console once; it and the notes after it are
// left out.
//
// Everything is applied by one serial consumer on the task pool, in the order
// it was handed over: note events (stamped by the voices), resets and closes.
// Callers never wait, except for the result of a close they ask for.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine/Voice.hpp"
#include "model/Sequence.hpp"
#include "platform/Tasks.hpp"

namespace sequences {

// One recorded note, in milliseconds after the recording's clock time.
// Compared by identity: two notes with the same times are two events.
struct UnresolvedEvent {
    std::int64_t start = 0;
    std::optional<std::int64_t> end;  // none while the note sounds
    std::int32_t midiNote = 0;
};

class Recorder {
public:
    // What a close leaves to be stored.
    struct Closed {
        // False when no recording was open: none was started since start-up
        // or since the last close.
        bool wasOpen = false;
        // A copy of the recording with every note resolved, sharing nothing
        // with the recorder.
        std::shared_ptr<model::Sequence> sequence;
    };

    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The hook for engine::Voice::setNoteRecorder: queues each event it gets.
    engine::Voice::NoteRecorder noteRecorder();

    // Each of these is queued and applied after everything queued before it.
    // Stamps are wall-clock milliseconds since the Unix epoch.
    void recordNoteOn(std::int64_t stamp, std::int32_t note);
    void recordNoteOff(std::int64_t stamp, std::int32_t note);
    // Drops what was recorded and opens a new, empty recording.
    void reset();
    // Ends every note still sounding at `stamp`, resolves them all and closes
    // the recording. The future is ready once the close has been applied.
    std::future<Closed> closeOpenNotes(std::int64_t stamp);

    // Returns once everything queued before has been applied. Never call it
    // from a note recorder hook.
    void sync();

    // The sequence being recorded; a reset replaces it. Read at any time:
    // its lists are replaced whole.
    std::shared_ptr<const model::Sequence> sequence() const { return sequence_.load(); }

private:
    struct NoteOn {
        std::int64_t stamp;
        std::int32_t note;
    };
    struct NoteOff {
        std::int64_t stamp;
        std::int32_t note;
    };
    struct Reset {};
    struct Close {
        std::int64_t stamp;
        std::promise<Closed> result;
    };
    struct Sync {
        std::promise<void> done;
    };
    using Command = std::variant<NoteOn, NoteOff, Reset, Close, Sync>;
    using Events = std::vector<std::shared_ptr<UnresolvedEvent>>;

    // On the consumer only.
    void apply(Command&& command);
    void noteOn(std::int64_t stamp, std::int32_t note);
    void noteOff(std::int64_t stamp, std::int32_t note);
    void resolveSteps();
    Closed close(std::int64_t stamp);
    std::int64_t sinceClockTime(std::int64_t stamp) const;

    std::atomic<std::shared_ptr<model::Sequence>> sequence_;
    Events pendingEvents_;  // not yet resolved, in arrival order
    Events allEvents_;      // every note since the reset: is a note-on the first?
    bool open_ = false;
    bool toldFull_ = false;  // the recording has dropped a note past its last step and said so
    platform::tasks::Channel<Command> commands_;
    platform::tasks::TaskScope scope_;  // last: its consumer stops before the rest goes
};

}  // namespace sequences
