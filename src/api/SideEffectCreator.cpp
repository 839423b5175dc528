#include "api/SideEffectCreator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "api/SocketManager.hpp"
#include "engine/AmpInterface.hpp"
#include "engine/Mixer.hpp"
#include "platform/StorageRoot.hpp"
#include "reporters/TreeBuilderMacroReporter.hpp"
#include "reporters/GeneratorConfigReporter.hpp"

namespace api {
namespace {

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends one entry to the client log. A new file starts with "LOGS START";
// an existing one is only ever appended to, so nothing in it can be lost.
bool appendClientLog(const std::string& message) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    const std::string root = platform::storageRoot();
    const std::string path = root + "/logs";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);

    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool fresh = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string entry = fresh ? "LOGS START\n" : "";
    entry += "\n" + message + std::to_string(now) + "\n";
    const bool ok = writeAll(fd, entry);
    return ::close(fd) == 0 && ok;
}

}  // namespace

SideEffectCreator& SideEffectCreator::instance() {
    static SideEffectCreator creator;
    return creator;
}

InsertLogResponse SideEffectCreator::causeInsertLogSideEffect(const InsertLogRequest& request) {
    try {
        if (appendClientLog(request.message)) return {true, std::nullopt};
    } catch (const std::exception&) {
    }
    return {false, InsertLogError::SERVER_WRITE_ERROR};
}

std::shared_ptr<platform::MidiNoteHandler> noteOperationsForMidi() {
    struct NoteOperations final : platform::MidiNoteHandler {
        void noteOn(int note) override { SideEffectCreator::instance().causeMidiNoteOnSideEffect({note}); }
        void noteOff(int note) override { SideEffectCreator::instance().causeMidiNoteOffSideEffect({note}); }
    };
    return std::make_shared<NoteOperations>();
}

MidiNoteOnResponse SideEffectCreator::causeMidiNoteOnSideEffect(const MidiNoteOnRequest& request) {
    auto& mixer = engine::Mixer::shared();
    // The first note of a recording marks where it starts and what it plays.
    if (mixer.tap().isRecording()) mixer.tap().markFirstNote(request.note);
    engine::AmpInterface(mixer).midiNoteOn(request.note);
    SocketManager::instance().notifyMidi({true, request.note});
    return {false, MidiNoteOnError::AUDIO_DEVICE_ERROR};
}

MidiNoteOffResponse SideEffectCreator::causeMidiNoteOffSideEffect(const MidiNoteOffRequest& request) {
    engine::AmpInterface(engine::Mixer::shared()).midiNoteOff(request.note);
    SocketManager::instance().notifyMidi({false, request.note});
    return {false, MidiNoteOffError::AUDIO_DEVICE_ERROR};
}

AddTreeBuilderMacroResponse SideEffectCreator::causeAddTreeBuilderMacroSideEffect(
    const AddTreeBuilderMacroRequest& request) {
    reporters::TreeBuilderMacroReporter::shared().add(request.macro);
    return {true, std::nullopt};
}

SetGeneratorConfigResponse SideEffectCreator::causeSetGeneratorConfigSideEffect(
    const SetGeneratorConfigRequest& request) {
    reporters::GeneratorConfigReporter::setConfiguration(request.configuration);
    return {true, std::nullopt};
}

ServerTreeResponse SideEffectCreator::causeServerTreeSideEffect(const ServerTreeRequest&) {
    return {true, SocketManager::instance().serverTree(), std::nullopt};
}

}  // namespace api
