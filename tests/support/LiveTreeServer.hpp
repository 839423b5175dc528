#pragma once
// A fresh storage root, an engine on it with stores of its own serving on a
// free loopback port, and one "/ws" client that already has its initial tree
// and no push of the seeding still to come. The engine stops with the test.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Module.hpp"
#include "api/SocketManager.hpp"
#include "platform/http/HttpServer.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"

namespace testsupport {

// A storage root of its own, made empty (the environment names it too, for the log).
class FreshRoot {
public:
    FreshRoot() { std::filesystem::create_directories(root()); }
    std::filesystem::path root() const { return storage_.root(); }
    std::filesystem::path file(const std::string& name) const { return root() / name; }

private:
    TempStorage storage_;
};

class LiveTreeServer : public ::testing::Test {
protected:
    // Where the stores' saves wait: on their own timers, or on `clock`.
    enum class Saves { onTheirOwn, onClock };
    explicit LiveTreeServer(Saves saves = Saves::onTheirOwn) : saves_(saves == Saves::onClock ? &clock : nullptr) {}

    FreshRoot library;
    // What the fixtures drive by hand; outlives the engine, whose work may wait on it.
    ManualScheduler clock;

private:
    platform::tasks::Scheduler* const saves_;
    std::optional<Engine> running_{
        std::in_place, library.root().string(), "127.0.0.1", 0, platform::http::ServerOptions{}, saves_};

protected:
    // The running engine: after restartEngine() these name the new one's (it
    // takes the old one's place).
    Engine& engine = *running_;
    platform::http::Server& server = engine.server();
    api::SocketManager& hub = engine.hub();
    std::optional<ChannelReader> client;

    void SetUp() override { startEngine(); }
    void TearDown() override {
        hub.awaitPushes();
        engineStopping();
    }

    // What a fixture sets on the engine once it serves, and takes back before it stops.
    virtual void engineStarted() {}
    virtual void engineStopping() {}

    // What a process restart is: the engine stops, writing what is pending,
    // and a new one over the same root starts, with a new client.
    void restartEngine() {
        hub.awaitPushes();
        engineStopping();
        client.reset();
        running_.reset();
        running_.emplace(library.root().string(), "127.0.0.1", 0, platform::http::ServerOptions{}, saves_);
        startEngine();
    }

    std::vector<std::string> frames() { return client->frames(); }
    // Returns once the pushes asked for so far are out and the client has the
    // newest of them: the tree as it stands.
    void awaitNewestTree() {
        hub.awaitPushes();
        const std::string newest = codec::json::encode(hub.serverTree());
        EXPECT_TRUE(waitUntil([&] { return client->lastFrame() == newest; }));
    }
    // Returns once every frame pushed so far has reached the client, also when
    // the newest tree looks like an older one: a marked tree is pushed after
    // them, then the tree as it was again.
    void awaitFramesArrived() {
        const auto was = hub.learnedTrigger.get();
        hub.learnedTrigger.set(api::tree::LearnedTrigger{platform::KeyboardKeyTrigger{"frames arrived"}});
        hub.notify();
        hub.awaitPushes();
        hub.learnedTrigger.set(was);
        EXPECT_TRUE(waitUntil([&] { return client->lastFrameHas(R"("code":"frames arrived")"); }));
        hub.notify();
        awaitNewestTree();
    }

private:
    void startEngine() {
        engine.start();
        hub.awaitPushes();
        engineStarted();
        client.emplace(server.port(), "/ws");
        ASSERT_TRUE(waitUntil([&] { return client->frames().size() == 1; }));
    }
};

}  // namespace testsupport
