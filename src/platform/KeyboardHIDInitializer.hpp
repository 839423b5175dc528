#pragma once
// The keyboard and HID reader: reads key and button events straight from the
// Linux input event devices, so keys arrive whether or not the window has
// the focus, and in the headless flavour too. Each accepted event becomes a
// hardware trigger for the control mapping.
#include <array>
#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/HardwareTrigger.hpp"
#include "platform/Tasks.hpp"

namespace platform {

// Where accepted events go: the control mapping's receiveHardwareEvent. Runs
// on the reader's task, one event at a time, in the order they are read.
class HardwareEventHandler {
public:
    virtual ~HardwareEventHandler() = default;
    // value is the record's raw value (0 release, 1 press, 2 autorepeat); the
    // mapping does not use it.
    virtual void receiveHardwareEvent(const platform::HardwareTrigger& trigger, int value, bool pressed) = 0;
};

// "/dev/input/event0" to "/dev/input/event31", in that order.
std::vector<std::string> inputEventDevicePaths();

// Serves a fixed list of devices in turn, one 24-byte input_event record
// (64-bit Linux, little-endian) per device and pass, with non-blocking reads.
class InputEventReader {
public:
    static constexpr std::size_t kRecordSize = 24;
    static constexpr int kKeyEvent = 1;           // EV_KEY; other types are dropped
    static constexpr int kFirstButtonCode = 256;  // below: keyboard keys

    InputEventReader(std::vector<std::string> paths, std::shared_ptr<HardwareEventHandler> handler);
    ~InputEventReader();
    InputEventReader(const InputEventReader&) = delete;
    InputEventReader& operator=(const InputEventReader&) = delete;

    // Opens each path read-only and non-blocking, without a grab; a path that
    // cannot be opened is skipped. Call once; answers how many opened.
    std::size_t openDevices();

    // One read per device in list order; true when any device delivered a
    // full record (even one that was then dropped). Keys: autorepeat is
    // dropped, pressed only for value 1. Buttons: pressed for every value
    // but 0. An exception out of the handler is printed on stderr and the
    // pass goes on.
    bool pass();

private:
    void handleRecord();

    std::vector<std::string> paths_;
    std::shared_ptr<HardwareEventHandler> handler_;
    std::vector<int> fds_;
    std::array<unsigned char, kRecordSize> record_{};
};

class KeyboardHIDInitializer {
public:
    static constexpr std::chrono::milliseconds kIdlePause{5};

    // The one instance, over the system's event devices, printing on stdout.
    static KeyboardHIDInitializer& instance();

    KeyboardHIDInitializer();
    KeyboardHIDInitializer(std::vector<std::string> devicePaths, std::ostream& out);
    ~KeyboardHIDInitializer();
    KeyboardHIDInitializer(const KeyboardHIDInitializer&) = delete;
    KeyboardHIDInitializer& operator=(const KeyboardHIDInitializer&) = delete;

    // Where events go; set before initialize. Without one, events are dropped.
    void setHandler(std::shared_ptr<HardwareEventHandler> handler);

    // Opens the devices and prints the "[HID] ..." line, then starts the
    // reader task, which reads until the process ends, and returns; with no
    // device no task starts (the job is empty). Called by the engine's start.
    tasks::Job initialize();

private:
    std::vector<std::string> paths_;
    std::ostream& out_;
    std::shared_ptr<HardwareEventHandler> handler_;
    tasks::TaskScope scope_;
};

}  // namespace platform
