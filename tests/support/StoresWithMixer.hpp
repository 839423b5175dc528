#pragma once
// A process's stores without the server: TempStores with a mixer built from
// its voice store and attached, as a process starts, and every list of voice
// snapshots the voice store pushes, in order.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/Mixer.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/NotesOf.hpp"
#include "support/TempStores.hpp"

namespace testsupport {

class StoresWithMixer : public ::testing::Test {
protected:
    using SnapshotList = reporters::VoiceOverseer::SnapshotList;

    StoresWithMixer() {
        mixer_ = std::make_unique<engine::Mixer>(stores->voices.restoreSetups());
        stores->attachMixer(*mixer_, callbackTimes_);
        stores->voices.setPublisher([this](std::shared_ptr<const SnapshotList> shown) {
            std::lock_guard lock(pushedMutex_);
            pushed_.push_back(*shown);
        });
    }

private:
    std::array<std::atomic<std::int64_t>, reporters::PerformanceReporter::RING_SIZE> callbackTimes_{};
    std::unique_ptr<engine::Mixer> mixer_;
    std::mutex pushedMutex_;
    std::vector<SnapshotList> pushed_;

protected:
    TempStores stores;  // after the mixer and the pushes: the stores reach both until they go
    reporters::VoiceOverseer& voices = stores->voices;

    engine::Mixer& mixer() { return *mixer_; }
    engine::Voice& voice(int index) { return mixer_->voice(index); }
    // The notes the voice sounds and has not released, in slot order.
    std::vector<int> soundingNotes(int voiceIndex) { return testsupport::soundingNotes(voice(voiceIndex)); }
    std::optional<reporters::VoiceSnapshot> snapshot(int index) {
        const auto* stored = voices.snapshots()->find(std::to_string(index));
        return stored ? std::optional(*stored) : std::nullopt;
    }
    // How many snapshot lists the voice store has pushed.
    std::size_t voicePushes() {
        std::lock_guard lock(pushedMutex_);
        return pushed_.size();
    }
    // The eight snapshots of the newest push; none before the first.
    SnapshotList pushedSnapshots() {
        std::lock_guard lock(pushedMutex_);
        return pushed_.empty() ? SnapshotList{} : pushed_.back();
    }
};

}  // namespace testsupport
