#pragma once
// The live voices server with the engine's sequence player on the same
// manual clock as the previews.
#include <functional>
#include <string>

#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "sequences/Recorder.hpp"
#include "sequences/SequencePlayer.hpp"
#include "support/LiveVoicesServer.hpp"

namespace testsupport {

class LiveSequencesServer : public LiveVoicesServer {
protected:
    static constexpr const char* SUCCESS = R"({"isSuccessful":true,"error":null})";

    void engineStarted() override {
        LiveVoicesServer::engineStarted();
        player().setScheduler(&clock);
    }
    void engineStopping() override {
        player().cancelAll();
        player().setScheduler(nullptr);
        LiveVoicesServer::engineStopping();
    }

    sequences::SequencePlayer& player() { return engine.player(); }

    // The sequences of the newest tree pushed on "/ws".
    api::tree::Sequences pushedSequences() {
        struct Probe {
            api::tree::Sequences sequences;
            static constexpr auto fields() { return std::tuple{codec::json::field("sequences", &Probe::sequences)}; }
        };
        return codec::json::decode<Probe>(frames().back()).sequences;
    }

    // How many pushes `act` asks for, counted between two marks (those asked
    // for while one runs share its frame).
    std::size_t pushesOf(const std::function<void()>& act) {
        mark();
        const std::uint64_t before = hub.pushesAsked();
        act();
        mark();
        return hub.pushesAsked() - before - 1;
    }
    // Returns once every tree pushed so far has arrived: a mute toggle of
    // voice 7 is pushed after them, and its tree is the first to show
    // voice 7's new state.
    void mark() {
        expectSuccess("/toggleMute", R"({"voiceIndex":7})");
        const engine::VoiceState marked = voice(7).state();
        EXPECT_TRUE(waitUntil([&] { return pushedSnapshots()[7].voiceState == marked; }));
    }
};

}  // namespace testsupport
