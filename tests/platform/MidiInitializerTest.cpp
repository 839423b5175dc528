/*
 * Checks the way from packed MIDI messages to note calls, and the choice of the input device.
 * Messages are first dispatched directly, then come through a MidiReader from a scripted source,
 * and both ways end in a handler that keeps its calls as text. Source and handler each lock their
 * own data, because one test runs the reader on the task pool while the test thread queues events
 * and polls the calls. The last test uses PortMidi itself and is skipped where the machine has
 * MIDI devices.
 */
#include "platform/MidiInitializer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/StorageTestEnv.hpp"

namespace {

using platform::MidiEvent;

// Packs status, note and velocity into the three low bytes, status lowest: message(0x90, 60, 100)
// gives 0x643C90. The second field is the same in every event, so no expected result can depend on
// it.
MidiEvent message(int status, int note, int velocity) { return {status | (note << 8) | (velocity << 16), 1234}; }

// Notes as "on 60" / "off 60", in call order.
class RecordingHandler : public platform::MidiNoteHandler {
public:
    void noteOn(int note) override { record("on " + std::to_string(note)); }
    void noteOff(int note) override { record("off " + std::to_string(note)); }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

protected:
    virtual void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Fails on every call for one note, after recording it.
class FailingHandler : public RecordingHandler {
public:
    explicit FailingHandler(std::string failOn) : failOn_(std::move(failOn)) {}

protected:
    void record(std::string call) override {
        // Compared before the move, as call holds no reliable text afterwards. The base method has
        // also released its lock by the time the exception leaves.
        const bool fail = call == failOn_;
        RecordingHandler::record(std::move(call));
        if (fail) throw std::runtime_error("note operation failed");
    }

private:
    std::string failOn_;
};

// Each read hands out the next scripted answer: events, or an error code.
class ScriptedSource : public platform::MidiEventSource {
public:
    void queueEvents(std::vector<MidiEvent> events) {
        std::lock_guard lock(mutex_);
        for (const MidiEvent& e : events) pending_.push_back(e);
    }
    // The next read returns this code ahead of waiting events, which stay queued for the read
    // after it. Zero stands for no error.
    void queueError(int error) {
        std::lock_guard lock(mutex_);
        error_ = error;
    }
    int read(std::span<MidiEvent> events) override {
        std::lock_guard lock(mutex_);
        requested_.push_back(events.size());
        // Handing out the code also clears it, so one queued error spoils one read.
        if (error_) return std::exchange(error_, 0);
        int count = 0;
        // Stops at the size of the caller's buffer: with 40 events waiting and room for 32, 8 stay
        // for the next read. An empty queue gives 0.
        while (!pending_.empty() && static_cast<std::size_t>(count) < events.size()) {
            events[count++] = pending_.front();
            pending_.pop_front();
        }
        return count;
    }
    std::vector<std::size_t> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<MidiEvent> pending_;
    std::vector<std::size_t> requested_;
    int error_ = 0;
};

TEST(MidiDispatch, TurnsNoteMessagesIntoNoteCallsOnEveryChannelAndDropsTheRest) {
    struct Case {
        MidiEvent event;
        const char* expected;  // nullptr: dropped
    };
    // The low four bits of the status byte are the channel, so 0x9F and 0x9C are note-ons just
    // like 0x90.
    const std::vector<Case> cases = {
        {message(0x90, 60, 100), "on 60"},    {message(0x9F, 61, 1), "on 61"},   // channel 16
        {message(0x90, 62, 0), "off 62"},                                        // note-on, velocity 0
        {message(0x80, 63, 64), "off 63"},                                       // note-off, any velocity
        {message(0x8A, 64, 0), "off 64"},     {message(0xB0, 7, 100), nullptr},  // control change
        {message(0xA0, 60, 50), nullptr},                                        // polyphonic aftertouch
        {message(0xC3, 5, 0), nullptr},                                          // program change
        {message(0xD0, 40, 0), nullptr},                                         // channel pressure
        {message(0xE0, 0, 64), nullptr},                                         // pitch bend
        {message(0xF8, 0, 0), nullptr},                                          // clock
        {message(0xF0, 0x7E, 0x7F), nullptr}, {message(0x9C, 127, 127), "on 127"},
    };
    std::vector<MidiEvent> events;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        events.push_back(c.event);
        if (c.expected) expected.emplace_back(c.expected);
    }
    RecordingHandler handler;
    // One batch holds all messages, so a dropped one must neither end the batch nor disturb the
    // order of the rest.
    platform::dispatchMidiEvents(events, handler);
    EXPECT_EQ(handler.calls(), expected);
}

TEST(MidiDispatch, AFailingNoteOperationCostsOnlyItsOwnEvent) {
    // The failing call occurs twice in the batch, and the events after the first failure must
    // still arrive. All four calls are listed because the handler records before it throws.
    FailingHandler handler("on 61");
    const std::vector<MidiEvent> events = {message(0x90, 60, 90), message(0x90, 61, 90), message(0x80, 60, 0),
                                           message(0x90, 61, 90)};
    testing::internal::CaptureStderr();
    platform::dispatchMidiEvents(events, handler);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handler.calls(), (std::vector<std::string>{"on 60", "on 61", "off 60", "on 61"}));
    EXPECT_NE(errors.find("note operation failed"), std::string::npos) << errors;
}

TEST(MidiReader, TakesAtMost32EventsPerReadAndSkipsReadErrors) {
    auto source = std::make_shared<ScriptedSource>();
    auto handler = std::make_shared<RecordingHandler>();
    platform::MidiReader reader(source, handler);
    std::vector<MidiEvent> burst;
    // Notes 0 to 39 number the events, so the last call shows how far reading got: on 31 after the
    // first 32, on 39 once the remaining 8 are through.
    for (int i = 0; i < 40; ++i) burst.push_back(message(0x90, i, 100));
    source->queueEvents(burst);

    reader.readOnce();
    EXPECT_EQ(handler->calls().size(), 32u);
    EXPECT_EQ(handler->calls().back(), "on 31");
    source->queueError(-9999);  // an overflow, say: this read yields nothing
    reader.readOnce();
    EXPECT_EQ(handler->calls().size(), 32u);
    reader.readOnce();
    EXPECT_EQ(handler->calls().size(), 40u);
    EXPECT_EQ(handler->calls().back(), "on 39");
    reader.readOnce();  // nothing waiting
    EXPECT_EQ(handler->calls().size(), 40u);
    for (std::size_t asked : source->requested()) EXPECT_EQ(asked, 32u);
}

TEST(MidiReader, KeepsReadingOnThePoolAfterAFailingNoteOperation) {
    auto source = std::make_shared<ScriptedSource>();
    auto handler = std::make_shared<FailingHandler>("on 60");
    platform::tasks::TaskScope scope;
    testing::internal::CaptureStderr();
    platform::MidiReader::start(scope, std::make_shared<platform::MidiReader>(source, handler));

    source->queueEvents({message(0x90, 60, 100)});
    // Waiting here makes sure the failing event has been handled before more are queued, so the
    // later calls can come only from a reader that outlived the exception.
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler->calls().size() == 1; }));
    source->queueEvents({message(0x91, 62, 100), message(0x90, 62, 0)});
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler->calls().size() == 3; }));
    scope.cancelAll();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(handler->calls(), (std::vector<std::string>{"on 60", "on 62", "off 62"}));
    EXPECT_GE(source->requested().size(), 2u);
}

TEST(MidiDevices, ListsEveryDeviceAndChoosesTheFirstInputThatIsNotAThroughPort) {
    using platform::MidiDeviceInfo;
    // An entry without information still uses up its number, so the listing jumps from Device 1 to
    // Device 3. Device 4 wins: 0 and 3 take no input, and 1 has Through in its name.
    const std::vector<std::optional<MidiDeviceInfo>> devices = {
        MidiDeviceInfo{"Synth Out", false, true},
        MidiDeviceInfo{"Midi Through Port-0", true, true},
        std::nullopt,  // no information: skipped silently
        MidiDeviceInfo{std::nullopt, false, false},
        MidiDeviceInfo{"passthrough keys", true, false},  // lower case is not the filter
        MidiDeviceInfo{"Second Keyboard", true, false},
    };
    std::ostringstream out;
    EXPECT_EQ(platform::listMidiDevices(devices, out), 4);
    EXPECT_EQ(out.str(),
              "Device 0: Synth Out (Input: false, Output: true)\n"
              "Device 1: Midi Through Port-0 (Input: true, Output: true)\n"
              "Device 3: Unknown (Input: false, Output: false)\n"
              "Device 4: passthrough keys (Input: true, Output: false)\n"
              "Device 5: Second Keyboard (Input: true, Output: false)\n");

    struct Case {
        std::vector<std::optional<MidiDeviceInfo>> devices;
        int chosen;
    };
    // The result is -1 when no device qualifies. A Through B shows that the filter looks anywhere
    // in the name, not just at its start.
    const std::vector<Case> cases = {
        {{}, -1},
        {{MidiDeviceInfo{"Out Only", false, true}}, -1},
        {{MidiDeviceInfo{"Through", true, false}, MidiDeviceInfo{"A Through B", true, false}}, -1},
        {{MidiDeviceInfo{"First", true, false}, MidiDeviceInfo{"Second", true, false}}, 0},
        {{MidiDeviceInfo{std::nullopt, true, false}}, 0},  // "Unknown" qualifies
    };
    for (const Case& c : cases) {
        std::ostringstream ignored;
        EXPECT_EQ(platform::listMidiDevices(c.devices, ignored), c.chosen) << ignored.str();
    }
}

// PortMidi itself, on a machine without MIDI devices (no virtual port can exist here).
TEST(MidiInitializer, WithoutAnyDeviceReportsItAndStartsNoReader) {
    platform::MidiInitializer midi;
    std::ostringstream out;
    midi.openMidi(out);
    const std::string printed = out.str();
    if (printed.find("Number of MIDI devices: 0\n") == std::string::npos)
        GTEST_SKIP() << "this machine has MIDI devices:\n" << printed;
    // regex_match must cover the whole output, so an extra line fails the test; only the text
    // after PortMidi Initialize is left open.
    EXPECT_TRUE(std::regex_match(printed, std::regex("PortMidi Initialize: [^\n]*\n"
                                                     "Number of MIDI devices: 0\n"
                                                     "device index to open: -1\n"
                                                     "No MIDI input device found.\n")))
        << printed;
    EXPECT_EQ(midi.stream, nullptr);
}

}  // namespace
