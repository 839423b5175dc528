// The reader fed through named pipes standing in for /dev/input/eventN: a
// pipe opened read-only and non-blocking behaves as an idle device (reads
// fail at once) until records are written into it.
#include "platform/KeyboardHIDInitializer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/InputEventPipe.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

// A record with a time stamp that must be ignored.
std::string record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    std::string bytes = testsupport::inputRecord(type, code, value);
    // Overwrites the first 16 bytes, the time stamp that precedes type, code and value, with 0xA0
    // to 0xAF. A reader that took its fields from the wrong offset would then report wrong codes
    // instead of passing by luck.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<char>(0xA0 + i);
    return bytes;
}

constexpr std::uint16_t kSync = 0, kKey = 1, kRelative = 2;

// Events as "Key 30 down (1)" / "Button 272 up (0)", in call order.
class RecordingHandler : public platform::HardwareEventHandler {
public:
    // Without an argument failOn_ stays empty, and an empty optional equals no string, so such a
    // handler never throws.
    explicit RecordingHandler(std::optional<std::string> failOn = std::nullopt) : failOn_(std::move(failOn)) {}
    void receiveHardwareEvent(const platform::HardwareTrigger& trigger, int value, bool pressed) override {
        std::string text;
        if (const auto* key = std::get_if<platform::KeyboardKeyTrigger>(&trigger)) text = "Key " + key->code;
        if (const auto* button = std::get_if<platform::HidButtonTrigger>(&trigger))
            text = "Button " + std::to_string(button->code);
        // Value and press state are printed separately, so a test can see that value 3 arrives
        // unchanged and still counts as a release.
        text += std::string(pressed ? " down" : " up") + " (" + std::to_string(value) + ")";
        {
            // The lock ends with this block, before the possible throw, and the event is stored
            // first, so a failing event still shows up in events().
            std::lock_guard lock(mutex_);
            events_.push_back(text);
        }
        if (text == failOn_) throw std::runtime_error("mapping failed");
    }
    // Returns a copy made under the lock, because a reader task may append while the test thread
    // polls.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Empties the list as it returns it, so each call yields just the events since the one before.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::optional<std::string> failOn_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

using FakeDevice = testsupport::InputEventPipe;

// All fifteen records wait in the pipe at once, yet each pass() must deal with exactly one, which
// ties every row to its own call. Codes 255 and 256 mark the border: value 2 is dropped for the
// first and delivered as a press for the second.
TEST(InputEventReader, KeysDropAutorepeatButtonsRepeatPressesOneRecordPerPass) {
    struct Row {
        std::string record;
        const char* expected;  // nullptr: read and dropped
    };
    const std::vector<Row> rows = {
        {record(kKey, 30, 1), "Key 30 down (1)"},
        {record(kSync, 0, 0), nullptr},
        {record(kKey, 30, 2), nullptr},  // keyboard autorepeat
        {record(kKey, 30, 2), nullptr},
        {record(kKey, 30, 0), "Key 30 up (0)"},
        {record(kKey, 30, 3), "Key 30 up (3)"},  // only 1 is a press
        {record(kKey, 272, 1), "Button 272 down (1)"},
        {record(kKey, 272, 2), "Button 272 down (2)"},  // a held button repeats its press
        {record(kKey, 272, 2), "Button 272 down (2)"},
        {record(kKey, 272, 0), "Button 272 up (0)"},
        {record(kRelative, 0, 5), nullptr},
        {record(kKey, 255, 2), nullptr},  // last key code
        {record(kKey, 255, 1), "Key 255 down (1)"},
        {record(kKey, 256, 2), "Button 256 down (2)"},  // first button code
        {record(kKey, 256, -1), "Button 256 down (-1)"},
    };
    testsupport::TempDir tmp;
    FakeDevice device(tmp.path() / "event0");
    auto handler = std::make_shared<RecordingHandler>();
    platform::InputEventReader reader({device.path()}, handler);
    ASSERT_EQ(reader.openDevices(), 1u);
    EXPECT_FALSE(reader.pass());  // idle device

    for (const Row& row : rows) device.write(row.record);
    for (const Row& row : rows) {
        // Every full record counts as delivered, dropped or not, so no pause follows.
        EXPECT_TRUE(reader.pass());
        EXPECT_EQ(handler->take(), row.expected ? std::vector<std::string>{row.expected} : std::vector<std::string>{});
    }
    EXPECT_FALSE(reader.pass());
}

TEST(InputEventReader, ServesTheDevicesThatOpenInTurn) {
    testsupport::TempDir tmp;
    std::vector<std::string> paths;
    for (int i = 0; i < 32; ++i) paths.push_back((tmp.path() / ("event" + std::to_string(i))).string());
    // Just event0 and event5 exist, so the other 30 paths must be skipped without ending the
    // search, and openDevices() counts 2.
    FakeDevice first(paths[0]);
    FakeDevice fifth(paths[5]);
    auto handler = std::make_shared<RecordingHandler>();
    platform::InputEventReader reader(paths, handler);
    ASSERT_EQ(reader.openDevices(), 2u);

    first.write(record(kKey, 30, 1) + record(kKey, 30, 0) + record(kKey, 31, 1));
    fifth.write(record(kKey, 48, 1) + record(kKey, 48, 0));
    // One pass takes one record from each device in path order, so the three records of one device
    // cannot hold up the other. The third pass finds a record in the first pipe alone and still
    // returns true; the fourth finds none.
    ASSERT_TRUE(reader.pass());
    EXPECT_EQ(handler->take(), (std::vector<std::string>{"Key 30 down (1)", "Key 48 down (1)"}));
    ASSERT_TRUE(reader.pass());
    EXPECT_EQ(handler->take(), (std::vector<std::string>{"Key 30 up (0)", "Key 48 up (0)"}));
    ASSERT_TRUE(reader.pass());
    EXPECT_EQ(handler->take(), (std::vector<std::string>{"Key 31 down (1)"}));
    EXPECT_FALSE(reader.pass());
}

TEST(InputEventReader, AFailingMappingCostsOnlyItsOwnEvent) {
    testsupport::TempDir tmp;
    FakeDevice a(tmp.path() / "a");
    FakeDevice b(tmp.path() / "b");
    auto handler = std::make_shared<RecordingHandler>("Key 30 down (1)");
    platform::InputEventReader reader({a.path(), b.path()}, handler);
    ASSERT_EQ(reader.openDevices(), 2u);
    a.write(record(kKey, 30, 1) + record(kKey, 30, 0));
    b.write(record(kKey, 31, 1));

    testing::internal::CaptureStderr();
    // The first pass meets the exception at a and must still serve b; the second delivers the
    // release waiting in a. Both return true, since a record whose handling failed was read all
    // the same.
    EXPECT_TRUE(reader.pass());
    EXPECT_TRUE(reader.pass());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handler->events(), (std::vector<std::string>{"Key 30 down (1)", "Key 31 down (1)", "Key 30 up (0)"}));
    EXPECT_NE(errors.find("mapping failed"), std::string::npos) << errors;
}

TEST(KeyboardHIDInitializer, ReadsOnItsOwnTaskAfterPrintingTheDeviceCount) {
    testsupport::TempDir tmp;
    FakeDevice keyboard(tmp.path() / "event0");
    FakeDevice mouse(tmp.path() / "event1");
    std::ostringstream out;
    platform::KeyboardHIDInitializer hid({keyboard.path(), (tmp.path() / "absent").string(), mouse.path()}, out);
    auto handler = std::make_shared<RecordingHandler>();
    hid.setHandler(handler);
    // Filling both pipes before the task starts fixes the order: pass one reads key 30 and button
    // 272, pass two the dropped sync record, pass three the release.
    keyboard.write(record(kKey, 30, 1) + record(kSync, 0, 0) + record(kKey, 30, 0));
    mouse.write(record(kKey, 272, 1));
    hid.initialize();

    ASSERT_TRUE(testsupport::waitUntil([&] { return handler->events().size() == 3; }));
    EXPECT_EQ(handler->events(), (std::vector<std::string>{"Key 30 down (1)", "Button 272 down (1)", "Key 30 up (0)"}));
    EXPECT_EQ(out.str(), "[HID] Monitoring 2 input device(s)\n");
}

TEST(KeyboardHIDInitializer, WithoutAnyDevicePrintsTheWarningOnceAndEnds) {
    testsupport::TempDir tmp;
    std::ostringstream out;
    platform::KeyboardHIDInitializer hid({(tmp.path() / "event0").string(), (tmp.path() / "event1").string()}, out);
    const platform::tasks::Job job = hid.initialize();
    // Waiting for the job to end proves that the task stops by itself, and keeps out from being
    // read while it might still be written.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !job.isActive(); }));
    EXPECT_EQ(out.str(), "[HID] No input event devices found \u2014 ensure user is in 'input' group\n");
}

TEST(KeyboardHIDInitializer, DefaultDevicesAreEvent0ToEvent31InOrder) {
    const std::vector<std::string> paths = platform::inputEventDevicePaths();
    ASSERT_EQ(paths.size(), 32u);
    EXPECT_EQ(paths.front(), "/dev/input/event0");
    // Index 10 tells numeric from alphabetical order, in which event10 would come right after
    // event1, at index 2.
    EXPECT_EQ(paths[10], "/dev/input/event10");
    EXPECT_EQ(paths.back(), "/dev/input/event31");
}

}  // namespace
