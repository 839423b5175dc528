#include "platform/KeyboardHIDInitializer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "platform/TypeName.hpp"

namespace platform {
namespace {

constexpr int kDeviceCount = 32;

void reportHandlerFailure(const char* what) {
    std::fprintf(stderr, "[HID] handling an input event failed: %s\n", what);
    std::fflush(stderr);
}

class DroppedEvents final : public HardwareEventHandler {
public:
    void receiveHardwareEvent(const platform::HardwareTrigger&, int, bool) override {}
};

std::uint32_t littleEndian(const unsigned char* bytes, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

std::vector<std::string> inputEventDevicePaths() {
    std::vector<std::string> paths;
    for (int i = 0; i < kDeviceCount; ++i) paths.push_back("/dev/input/event" + std::to_string(i));
    return paths;
}

// ---- InputEventReader -----------------------------------------------------------

InputEventReader::InputEventReader(std::vector<std::string> paths, std::shared_ptr<HardwareEventHandler> handler)
    : paths_(std::move(paths)), handler_(std::move(handler)) {}

InputEventReader::~InputEventReader() {
    for (int fd : fds_) ::close(fd);
}

std::size_t InputEventReader::openDevices() {
    for (const std::string& path : paths_) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) fds_.push_back(fd);
    }
    return fds_.size();
}

bool InputEventReader::pass() {
    bool delivered = false;
    for (int fd : fds_) {
        // No data, an error, a short read or a device gone: skip it this pass.
        if (::read(fd, record_.data(), record_.size()) != static_cast<ssize_t>(record_.size())) continue;
        delivered = true;
        handleRecord();
    }
    return delivered;
}

void InputEventReader::handleRecord() {
    // Bytes 0-15 are the time stamp, which is not used.
    const auto type = static_cast<int>(littleEndian(&record_[16], 2));
    const auto code = static_cast<int>(littleEndian(&record_[18], 2));
    const auto value = static_cast<std::int32_t>(littleEndian(&record_[20], 4));
    if (type != kKeyEvent) return;

    // Buttons (a held one keeps counting as pressed, autorepeat included) and
    // keyboard keys (autorepeat dropped; only 1 is a press).
    const bool button = code >= kFirstButtonCode;
    if (!button && value == 2) return;
    const platform::HardwareTrigger trigger =
        button ? platform::HardwareTrigger{platform::HidButtonTrigger{code}}
               : platform::HardwareTrigger{platform::KeyboardKeyTrigger{std::to_string(code)}};
    const bool pressed = button ? value != 0 : value == 1;
    try {
        handler_->receiveHardwareEvent(trigger, value, pressed);
    } catch (const std::exception& e) {
        reportHandlerFailure(messageOf(e).c_str());
    } catch (...) {
        reportHandlerFailure("unknown exception");
    }
}

// ---- KeyboardHIDInitializer -----------------------------------------------------

KeyboardHIDInitializer& KeyboardHIDInitializer::instance() {
    static KeyboardHIDInitializer initializer;
    return initializer;
}

KeyboardHIDInitializer::KeyboardHIDInitializer() : KeyboardHIDInitializer(inputEventDevicePaths(), std::cout) {}

KeyboardHIDInitializer::KeyboardHIDInitializer(std::vector<std::string> devicePaths, std::ostream& out)
    : paths_(std::move(devicePaths)), out_(out) {}

KeyboardHIDInitializer::~KeyboardHIDInitializer() = default;

void KeyboardHIDInitializer::setHandler(std::shared_ptr<HardwareEventHandler> handler) {
    handler_ = std::move(handler);
}

tasks::Job KeyboardHIDInitializer::initialize() {
    auto reader = std::make_shared<InputEventReader>(paths_, handler_ ? handler_ : std::make_shared<DroppedEvents>());
    // Opening never blocks, and the line is out before the caller goes on:
    // no task is left printing into whatever comes next.
    const std::size_t count = reader->openDevices();
    if (count == 0) {
        out_ << "[HID] No input event devices found \u2014 ensure user is in 'input' group" << std::endl;
        return {};  // no later retry
    }
    out_ << "[HID] Monitoring " << count << " input device(s)" << std::endl;
    return scope_.loop([reader]() -> std::optional<std::chrono::milliseconds> {
        // Sleep only after a pass in which no device had a full record.
        return reader->pass() ? std::chrono::milliseconds(0) : kIdlePause;
    });
}

}  // namespace platform
