#pragma once
// MIDI input: at start-up openMidi lists the PortMidi devices, opens the first
// input that is not a "Through" port and starts the reader, a task on the pool
// that polls the device every 10 ms and turns note messages into note
// operations.
//
// The reader sits on two seams: it polls a MidiEventSource (the PortMidi
// stream in production, a script in tests) and hands notes to a
// MidiNoteHandler (the note operations of request execution).
#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Tasks.hpp"

namespace platform {

// One event as PortMidi delivers it. In the message the low byte is the
// status, the next one the note number, the third the velocity.
struct MidiEvent {
    std::int32_t message = 0;
    std::int32_t timestamp = 0;
};

// Where the reader's notes go; both calls run on the reader's task, one event
// at a time, in arrival order. The note operations of request execution
// implement it (causeMidiNoteOnSideEffect / causeMidiNoteOffSideEffect).
class MidiNoteHandler {
public:
    virtual ~MidiNoteHandler() = default;
    virtual void noteOn(int note) = 0;
    virtual void noteOff(int note) = 0;
};

// What the reader polls.
class MidiEventSource {
public:
    virtual ~MidiEventSource() = default;
    // Fills up to events.size() events; answers how many, 0 when nothing
    // waits, or a negative error (which the reader ignores).
    virtual int read(std::span<MidiEvent> events) = 0;
};

// Turns one read's events into note calls: note-on with a velocity turns a
// note on; note-on with velocity 0 and note-off turn it off; everything else
// is dropped. The channel is not looked at. An exception out of the handler
// is printed on stderr and the next event is handled.
void dispatchMidiEvents(std::span<const MidiEvent> events, MidiNoteHandler& handler);

// The reader's round: one read of up to kEventsPerRead events, all of them
// handled before the next read.
class MidiReader {
public:
    static constexpr int kEventsPerRead = 32;
    static constexpr std::chrono::milliseconds kPause{10};

    MidiReader(std::shared_ptr<MidiEventSource> source, std::shared_ptr<MidiNoteHandler> handler);
    void readOnce();

    // Runs readOnce on the pool at once, then kPause after each round ends,
    // until the job is cancelled.
    static tasks::Job start(tasks::TaskScope& scope, std::shared_ptr<MidiReader> reader);

private:
    std::shared_ptr<MidiEventSource> source_;
    std::shared_ptr<MidiNoteHandler> handler_;
    std::array<MidiEvent, kEventsPerRead> buffer_{};
};

// A device as PortMidi lists it.
struct MidiDeviceInfo {
    std::optional<std::string> name;  // none: the device reports no name
    bool input = false;
    bool output = false;
};

// Prints one "Device i: ..." line per listed device (an index without
// information is skipped) and answers the first input whose name does not
// contain "Through", or -1.
int listMidiDevices(std::span<const std::optional<MidiDeviceInfo>> devices, std::ostream& out);

class MidiInitializer {
public:
    static constexpr int kInputBufferSize = 512;

    // The one instance, kept for the life of the process.
    static MidiInitializer& instance();

    MidiInitializer();
    ~MidiInitializer();
    MidiInitializer(const MidiInitializer&) = delete;
    MidiInitializer& operator=(const MidiInitializer&) = delete;

    // Where notes go; set before openMidi (the reader takes its own copy).
    // Without a handler, notes are read and dropped.
    void setNoteHandler(std::shared_ptr<MidiNoteHandler> handler);

    // Initialises PortMidi, lists the devices, opens the chosen input and
    // starts the reader. Every failure is printed; start-up goes on without
    // MIDI. Called by the engine's start.
    void openMidi();
    void openMidi(std::ostream& out);

    // The opened PortMidiStream*, or null. Never closed.
    void* stream = nullptr;

private:
    std::shared_ptr<MidiNoteHandler> handler_;
    tasks::TaskScope scope_;
};

}  // namespace platform
