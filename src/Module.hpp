#pragma once
// The engine: one object that owns everything a server application is made
// of, built in the order each part needs the ones before it, and stopped in
// the reverse order.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "engine/Mixer.hpp"
#include "platform/Tasks.hpp"
#include "platform/http/HttpServer.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "reporters/Stores.hpp"
#include "sequences/Recorder.hpp"
#include "sequences/SequenceManager.hpp"
#include "sequences/SequencePlayer.hpp"
#include "sequences/VoiceSequences.hpp"

namespace api {
class ControlSurface;
}

class Engine {
public:
    // Makes the stores over `storageRoot` and reads the voice store and the
    // cache there to restore the mixer's voices; serves nothing and opens no
    // device before start(). The stores' saves wait on `saves` when given (a
    // manual clock in tests), else on their own task scopes. Firmware uploads
    // are announced under `launcherHome`, when there is one.
    Engine(std::string storageRoot, std::string host, std::uint16_t port, platform::http::ServerOptions options = {},
           platform::tasks::Scheduler* saves = nullptr, std::optional<std::string> launcherHome = std::nullopt);
    // Stops first.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The set-up, on the calling thread, then the server: the routes and
    // channels, the stores wired to the hub and seeded into it, the
    // performance reports, the devices (a missing one is printed and start-up
    // goes on); then the server binds (a failure throws std::system_error)
    // and accepts. wait=true returns once the server is stopped. Call once;
    // after stop() it starts nothing.
    void start(bool wait = false);

    // The orderly exit, in an order where nothing runs after what it uses is
    // gone: renders in flight are stopped (they end between frames and abandon
    // the plugin call under way); the server stops taking requests and
    // finishes those under way; the swap loop, the sequence players and the preview tasks stop, waiting for
    // what runs; the audio streams close and leave their line; pending saves are
    // written. Only the first call acts; a later or concurrent one returns
    // once it is done. Never call it from a request handler or a pool thread.
    // The task pools are the process's: its exit stops them after this.
    void stop();

    const std::string& storageRoot() const { return storageRoot_; }
    std::uint16_t port() const { return server_.port(); }  // the bound port, once started
    platform::http::Server& server() { return server_; }
    reporters::Stores& stores() { return stores_; }
    engine::Mixer& mixer() { return mixer_; }
    reporters::PerformanceReporter& monitor() { return monitor_; }
    sequences::SequenceManager& sequenceManager() { return sequenceManager_; }
    sequences::Recorder& recorder() { return recorder_; }
    sequences::SequencePlayer& player() { return player_; }
    sequences::VoiceSequences& voiceSequences() { return voiceSequences_; }
    api::SocketManager& hub() { return hub_; }
    api::SideEffectCreator& operations() { return operations_; }
    // Also the keyboard/HID reader's handler.
    const std::shared_ptr<api::ControlSurface>& controls() { return operations_.controls; }

private:
    void setUp();
    // The mixer from the voice store, attached to the stores.
    engine::Mixer& restoreMixer();

    const std::string storageRoot_;
    // Before the stores: they reach the mixer until they are gone.
    std::optional<engine::Mixer> mixerPlace_;
    reporters::Stores stores_;
    engine::Mixer& mixer_;
    reporters::PerformanceReporter& monitor_;  // the stores'
    sequences::SequenceManager sequenceManager_;
    sequences::Recorder recorder_;
    sequences::SequencePlayer player_;
    sequences::VoiceSequences voiceSequences_;
    api::SocketManager hub_;
    api::SideEffectCreator operations_;
    platform::http::Server server_;

    // The set-up and the exit, one at a time: a signal during start-up waits
    // for the set-up to end, and a set-up after the exit has begun starts nothing.
    std::mutex lifecycle_;
    bool setUp_ = false;               // under lifecycle_
    bool stopped_ = false;             // under lifecycle_
    platform::tasks::Job keysReader_;  // under lifecycle_
};
