#pragma once
// The live-tree server over the process's voice store and the engine's mixer
// as after a fresh start on the test's storage root, with the preview tasks on a manual
// clock. Afterwards the store writes what is pending into that root and
// starts again on an empty one, so no test sees another's voices or previews.
#include <memory>
#include <numbers>
#include <cmath>
#include <optional>
#include <string>
#include <vector>
#include <tuple>

#include <gtest/gtest.h>

#include "codec/Json.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "engine/Mixer.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/ManualScheduler.hpp"

namespace testsupport {

// A 0.5-amplitude sine at 48 kHz.
inline std::vector<float> sine(std::size_t length, float hz = 440.0f) {
    std::vector<float> samples(length);
    for (std::size_t n = 0; n < length; ++n)
        samples[n] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(n) / 48000.0f);
    return samples;
}

class LiveVoicesServer : public LiveTreeServer {
protected:
    ManualScheduler clock;

    void SetUp() override {
        reporters::VoiceOverseer::shared().restart();
        reporters::VoiceOverseer::shared().setScheduler(&clock);
        LiveTreeServer::SetUp();
    }
    void TearDown() override {
        LiveTreeServer::TearDown();
        reporters::VoiceOverseer::shared().setScheduler(nullptr);
        reporters::VoiceOverseer::shared().restart();
        TempStorage empty;
        reporters::VoiceOverseer::shared().restart();
    }

    HttpReply post(const std::string& path, const std::string& body) { return postJson(server.port(), path, body); }
    void expectSuccess(const std::string& path, const std::string& body) {
        const HttpReply reply = post(path, body);
        EXPECT_EQ(reply.status, 200) << path << " " << body;
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})") << path << " " << body;
    }

    engine::Voice& voice(int index) { return engine.mixer().voice(index); }
    engine::Voice& preview() { return engine.mixer().previewVoice(); }
    // The notes the voice sounds and has not released, in slot order.
    std::vector<int> soundingNotes(int voiceIndex) {
        std::vector<int> notes;
        for (int slot = 0; slot < engine::Voice::NOTE_SLOTS; ++slot) {
            const auto info = voice(voiceIndex).noteInfo(slot);
            if (info.state == engine::NoteState::ONSET || info.state == engine::NoteState::HOLD)
                notes.push_back(info.midiNote);
        }
        return notes;
    }
    static std::optional<reporters::VoiceSnapshot> snapshot(int index) {
        const auto* stored = reporters::VoiceOverseer::shared().snapshots()->find(std::to_string(index));
        return stored ? std::optional(*stored) : std::nullopt;
    }
    // The eight snapshots of the newest tree pushed on "/ws".
    api::tree::VoiceSnapshots pushedSnapshots() {
        struct Probe {
            api::tree::VoiceSnapshots voiceSnapshots;
            static constexpr auto fields() { return std::tuple{codec::json::field("voiceSnapshots", &Probe::voiceSnapshots)}; }
        };
        return codec::json::decode<Probe>(frames().back()).voiceSnapshots;
    }
};

}  // namespace testsupport
