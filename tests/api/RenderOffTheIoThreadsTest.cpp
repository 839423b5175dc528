// Slow renders run off the server's I/O threads. The real executable gets a
// plugin that spends about 200 ms on every frame and ten renders of a diagram
// of many frames using it, all sent before anything else. Once as many have
// started as can run at once, and while none of the ten has been answered, a
// page request is answered and a change is pushed on the state channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/SharedModels/OperationMessages.hpp"
#include "api/SharedModels/PluginMessages.hpp"
#include "api/SharedModels/PreviewMessages.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "platform/Tasks.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/SlowPlugin.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"

namespace {

using testsupport::kServerPort;

constexpr const char* kOk = R"({"isSuccessful":true,"error":null})";
constexpr int kRenders = 10;

TEST(RenderOffTheIoThreads, APageAndAPushAreAnsweredWhileTenSlowRendersRun) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    testsupport::TempDir tmp;
    const auto output = tmp.path() / "out.txt";
    std::filesystem::create_directories(tmp.path() / "home");
    testsupport::RunningServer server(tmp.str(), output,
                                      {{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()},
                                       {"JACK_DEFAULT_SERVER", "vantro-test-none"},
                                       {"JACK_NO_START_SERVER", "1"},
                                       {"HOME", (tmp.path() / "home").string()}},
                                      tmp.path() / "err.txt");
    ASSERT_TRUE(server.waitUntilServing())
        << testsupport::readFile(output) << testsupport::readFile(tmp.path() / "err.txt");

    ASSERT_EQ(testsupport::postJson(kServerPort, "/submitPlugin",
                                    codec::json::encode(api::SubmitPluginRequest{testsupport::kSlowPlugin}))
                  .body,
              kOk);
    const std::optional<std::string> key = testsupport::effectKeyNamed(kServerPort, "Slow frames");
    ASSERT_TRUE(key) << testsupport::readFile(output);
    testsupport::ChannelReader state(kServerPort, "/ws");
    ASSERT_TRUE(state.waitOpen());

    // Every render request is written whole before the probes go out.
    const std::string render = codec::json::encode(api::MakeWaveTableRequest{testsupport::slowDiagram(*key)});
    std::vector<int> sockets;
    for (int i = 0; i < kRenders; ++i)
        sockets.push_back(testsupport::openRequest("", "127.0.0.1", kServerPort, "POST", "/makeWaveTable", render,
                                                   {{"Content-Type", "application/json"}}));
    const auto answered = std::make_shared<std::atomic<int>>(0);
    std::vector<std::jthread> readers;
    for (const int socket : sockets)
        readers.emplace_back([socket, answered] {
            try {
                testsupport::readReply(socket);
            } catch (const std::exception&) {  // the server is killed below
            }
            ++*answered;
        });
    // Killed before the readers are joined, also when a check below ends the test early.
    struct KillOnExit {
        testsupport::RunningServer& server;
        ~KillOnExit() { server.stop(SIGKILL); }
    } killOnExit{server};
    // A render prints the plugin's effect line as it starts. As many start
    // at once as there are render threads; the others wait for one.
    const std::string line = "EffectDescription.toEffect called with slideableKey " + *key;
    const auto started = [&] {
        const std::string text = testsupport::readFile(output);
        int count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    };
    const int renderThreads = static_cast<int>(std::max<std::size_t>(1, platform::tasks::helperLimit()));
    const int atOnce = std::min(kRenders, renderThreads);
    ASSERT_TRUE(testsupport::waitUntil([&] { return started() >= atOnce; }))
        << started() << " renders started, not " << atOnce;

    const auto page = testsupport::httpRequest(kServerPort, "GET", "/");
    EXPECT_EQ(answered->load(), 0) << "a render was answered before the page";
    EXPECT_EQ(page.status, 200);

    ASSERT_EQ(testsupport::postJson(kServerPort, "/addTreeBuilderMacro",
                                    R"({"macro":{"id":"","name":"Pushed while rendering","node":{}}})")
                  .body,
              kOk);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        for (const std::string& frame : state.frames())
            if (frame.find("Pushed while rendering") != std::string::npos) return true;
        return false;
    })) << "the change was not pushed";
    EXPECT_EQ(answered->load(), 0) << "a render was answered before the push";

    // The renders would hold the plugin engine for minutes more: the server
    // is killed on the way out, which ends them and their connections.
    std::printf("[render off the I/O threads] %d of %d renders had started when the page and the push were answered\n",
                started(), kRenders);
}

}  // namespace
