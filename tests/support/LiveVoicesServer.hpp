/*
 * Lets a test drive voices over HTTP and check the outcome at three places: the mixer's live
 * voices, the voice store's snapshots and the tree pushed to clients. The two engine hooks lend
 * the store the fixture's clock and take it back, so scheduled store work waits until the test
 * advances that clock.
 */
#pragma once
// The live-tree server with the preview tasks of the engine's voice store on
// the manual clock.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "engine/Mixer.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/ManualScheduler.hpp"
#include "support/NotesOf.hpp"
#include "support/SineSamples.hpp"

namespace testsupport {

class LiveVoicesServer : public LiveTreeServer {
protected:
    explicit LiveVoicesServer(Saves saves = Saves::onTheirOwn) : LiveTreeServer(saves) {}

    void engineStarted() override { engine.stores().voices.setScheduler(&clock); }
    // Null replaces the clock's address, so the store keeps no pointer to the clock beyond this
    // hook.
    void engineStopping() override { engine.stores().voices.setScheduler(nullptr); }

    HttpReply post(const std::string& path, const std::string& body) { return postJson(server.port(), path, body); }
    // Compares the body as exact text, so field order and spacing count; a mismatch is recorded
    // and the test carries on.
    void expectSuccess(const std::string& path, const std::string& body) {
        const HttpReply reply = post(path, body);
        EXPECT_EQ(reply.status, 200) << path << " " << body;
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})") << path << " " << body;
    }

    engine::Voice& voice(int index) { return engine.mixer().voice(index); }
    engine::Voice& preview() { return engine.mixer().previewVoice(); }
    // The notes the voice sounds and has not released, in slot order.
    std::vector<int> soundingNotes(int voiceIndex) { return testsupport::soundingNotes(voice(voiceIndex)); }
    std::optional<reporters::VoiceSnapshot> snapshot(int index) {
        // Snapshots are keyed by the index as decimal text: voice 3 is found under "3".
        const auto* stored = engine.stores().voices.snapshots()->find(std::to_string(index));
        // Copies the entry out; an index without one gives nullopt.
        return stored ? std::optional(*stored) : std::nullopt;
    }
    // The eight snapshots of the newest tree pushed on "/ws".
    api::tree::VoiceSnapshots pushedSnapshots() {
        struct Probe {
            api::tree::VoiceSnapshots voiceSnapshots;
            static constexpr auto fields() {
                return std::tuple{codec::json::field("voiceSnapshots", &Probe::voiceSnapshots)};
            }
        };
        // Needs at least one frame to have arrived, since it reads the last.
        return codec::json::decode<Probe>(frames().back()).voiceSnapshots;
    }
};

}  // namespace testsupport
