/*
 * Connects a PortMidi input to a note handler. openMidi brings PortMidi up, copies its device
 * list, lets listMidiDevices choose an index and opens that input; a step that fails prints its
 * result and returns, so no reader starts. On success a MidiReader loops on the pool: each round
 * pulls a batch through PortMidiSource, and dispatchMidiEvents turns it into note calls. The
 * running reader keeps the handler it was given, so a later setNoteHandler does not reach it.
 */
#include "platform/MidiInitializer.hpp"

#include <portmidi.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <utility>

#include "platform/TypeName.hpp"

namespace platform {
namespace {

constexpr int kStatusNoteOn = 0x90;
constexpr int kStatusNoteOff = 0x80;

void reportHandlerFailure(const char* what) {
    std::fprintf(stderr, "[VANTRO] MIDI note handling failed: %s\n", what);
    std::fflush(stderr);
}

// PortMidi's text for a result; "null" when it gives none.
const char* errorText(PmError error) {
    const char* text = Pm_GetErrorText(error);
    return text ? text : "null";
}

class PortMidiSource final : public MidiEventSource {
public:
    explicit PortMidiSource(PortMidiStream* stream) : stream_(stream) {}

    int read(std::span<MidiEvent> events) override {
        // Limited by the smaller of the two buffers, so the copy below stays inside both.
        const auto wanted = static_cast<std::int32_t>(std::min(events.size(), buffer_.size()));
        const int count = Pm_Read(stream_, buffer_.data(), wanted);
        // A negative count, PortMidi's error, skips the loop and goes back to the caller
        // unchanged.
        for (int i = 0; i < count; ++i) events[i] = {buffer_[i].message, buffer_[i].timestamp};
        return count;
    }

private:
    PortMidiStream* stream_;
    std::array<PmEvent, MidiReader::kEventsPerRead> buffer_{};
};

class DroppedNotes final : public MidiNoteHandler {
public:
    void noteOn(int) override {}
    void noteOff(int) override {}
};

}  // namespace

void dispatchMidiEvents(std::span<const MidiEvent> events, MidiNoteHandler& handler) {
    for (const MidiEvent& event : events) {
        // Message 0x00643C91 gives status 0x90, note 60 and velocity 100, so noteOn(60);
        // 0x00003C91 has velocity 0 and becomes noteOff(60).
        const int status = event.message & 0xF0;  // the low four bits are the channel
        const int note = (event.message >> 8) & 0xFF;
        const int velocity = (event.message >> 16) & 0xFF;
        // Inside the loop, so that a throwing handler costs one event and not the rest of the
        // batch.
        try {
            if (status == kStatusNoteOn && velocity != 0) {
                handler.noteOn(note);
            } else if (status == kStatusNoteOn || status == kStatusNoteOff) {
                handler.noteOff(note);
            }
        } catch (const std::exception& e) {
            reportHandlerFailure(messageOf(e).c_str());
        } catch (...) {
            reportHandlerFailure("unknown exception");
        }
    }
}

MidiReader::MidiReader(std::shared_ptr<MidiEventSource> source, std::shared_ptr<MidiNoteHandler> handler)
    : source_(std::move(source)), handler_(std::move(handler)) {}

void MidiReader::readOnce() {
    const int count = source_->read(buffer_);
    // 0: nothing waiting; negative: a PortMidi error, such as an overflow, that
    // costs this read only.
    if (count <= 0) return;
    // The buffer is reused by each round, so entries past count are left over from earlier reads.
    // The min keeps a source that reports more than it had room for from running past the end.
    dispatchMidiEvents(std::span(buffer_).first(std::min<std::size_t>(count, buffer_.size())), *handler_);
}

tasks::Job MidiReader::start(tasks::TaskScope& scope, std::shared_ptr<MidiReader> reader) {
    // The closure shares ownership of the reader, which keeps its source, handler and buffer alive
    // for as long as the loop holds the closure.
    return scope.loop([reader = std::move(reader)]() -> std::optional<std::chrono::milliseconds> {
        reader->readOnce();
        return kPause;
    });
}

int listMidiDevices(std::span<const std::optional<MidiDeviceInfo>> devices, std::ostream& out) {
    int chosen = -1;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (!devices[i]) continue;
        const MidiDeviceInfo& device = *devices[i];
        const std::string name = device.name.value_or("Unknown");
        out << "Device " << i << ": " << name << " (Input: " << (device.input ? "true" : "false")
            << ", Output: " << (device.output ? "true" : "false") << ")" << std::endl;
        // The first match sticks, while the loop goes on so that later devices are still printed.
        // The comparison is case-sensitive, and an input without a name counts as "Unknown", so it
        // can be chosen.
        if (chosen < 0 && device.input && name.find("Through") == std::string::npos) chosen = static_cast<int>(i);
    }
    return chosen;
}

MidiInitializer& MidiInitializer::instance() {
    static MidiInitializer initializer;
    return initializer;
}

MidiInitializer::MidiInitializer() = default;
MidiInitializer::~MidiInitializer() = default;

void MidiInitializer::setNoteHandler(std::shared_ptr<MidiNoteHandler> handler) { handler_ = std::move(handler); }

void MidiInitializer::openMidi() { openMidi(std::cout); }

void MidiInitializer::openMidi(std::ostream& out) {
    const PmError initialized = Pm_Initialize();
    out << "PortMidi Initialize: " << errorText(initialized) << std::endl;
    if (initialized != pmNoError) return;

    const int count = Pm_CountDevices();
    out << "Number of MIDI devices: " << count << std::endl;
    std::vector<std::optional<MidiDeviceInfo>> devices;
    for (int i = 0; i < count; ++i) {
        const PmDeviceInfo* info = Pm_GetDeviceInfo(i);
        if (!info) {
            // An empty slot keeps positions equal to PortMidi's device indexes: if device 0 has no
            // information, device 1 still sits at 1, the number Pm_OpenInput needs.
            devices.emplace_back();
            continue;
        }
        MidiDeviceInfo device;
        if (info->name) device.name = info->name;
        device.input = info->input != 0;
        device.output = info->output != 0;
        devices.emplace_back(std::move(device));
    }
    const int chosen = listMidiDevices(devices, out);
    out << "device index to open: " << chosen << std::endl;
    if (chosen < 0) {
        out << "No MIDI input device found." << std::endl;
        return;
    }

    PortMidiStream* opened = nullptr;
    // The buffer holds events that arrive between two polls. Without a time function PortMidi
    // stamps events from its own clock.
    const PmError result = Pm_OpenInput(&opened, chosen, nullptr, kInputBufferSize, nullptr, nullptr);
    out << "PortMidi Open Input: " << errorText(result) << std::endl;
    if (result != pmNoError) return;

    stream = opened;
    if (!opened) {
        out << "FATAL: MIDI stream pointer is null after opening. Cannot start reader." << std::endl;
        return;
    }
    // The reader calls its handler without a null check, so a missing one is replaced by one that
    // does nothing.
    std::shared_ptr<MidiNoteHandler> handler = handler_ ? handler_ : std::make_shared<DroppedNotes>();
    MidiReader::start(scope_,
                      std::make_shared<MidiReader>(std::make_shared<PortMidiSource>(opened), std::move(handler)));
}

}  // namespace platform
