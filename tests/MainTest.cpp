// End-to-end: the real executable on a scratch storage root, talked to as a
// client would. The executable always listens on 8080, so these tests take a
// machine-wide lock on that port, or run in a network namespace of their own.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "api/GeneratedResources.hpp"
#include "api/SharedModels/GeneratorConfigMessages.hpp"
#include "api/SharedModels/PluginMessages.hpp"
#include "codec/Json.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"

namespace {

constexpr unsigned short kPort = testsupport::kServerPort;
using testsupport::PortLock;
using testsupport::RunningServer;
using Configuration = engine::StandardInstrumentConstruction::GeneratorConfiguration;

// The parts of a pushed tree the exit test follows.
struct TreeProbe {
    reporters::TransformationsReporter::Catalogue transformationsCatalogue;
    Configuration generatorConfiguration;
    static constexpr auto fields() {
        using codec::json::field;
        return std::tuple{field("transformationsCatalogue", &TreeProbe::transformationsCatalogue),
                          field("generatorConfiguration", &TreeProbe::generatorConfiguration)};
    }
};

// A transformation that takes about 200 ms of every frame it makes, within
// the 250 ms a frame call may take.
const char* const kSlowTransformation =
    "function getTransformationName() { return 'Slow'; }\n"
    "function applyTransformation(frames) {\n"
    "  const end = Date.now() + 200; while (Date.now() < end) {}\n"
    "  return frames[0];\n"
    "}";

}  // namespace

TEST(Executable, FirstStartExtractsThenSecondStartSkips) {
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    PortLock lock;
    testsupport::TempDir tmp;
    const std::string root = tmp.str() + "/VantroEngine";
    {
        RunningServer server(tmp.str(), tmp.path() / "first.txt");
        ASSERT_TRUE(server.waitUntilServing());
        const auto reply = testsupport::postJson(kPort, "/insertLog", R"({"message":"hello"})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");
        const int status = server.terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string first = testsupport::readFile(tmp.path() / "first.txt");
    EXPECT_EQ(first.rfind("[VANTRO] storageRoot = " + root + "\n[VANTRO] clientCacheDir = " + root +
                              "/vantro_client, exists = false\n[VANTRO] cache absent \u2014 extracting " +
                              std::to_string(api::GeneratedResources::files().size()) + " bundled files\n",
                          0),
              0u)
        << first;
    EXPECT_NE(first.find("[VANTRO] cache extraction complete\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/vantro_client/index.html"));
    EXPECT_TRUE(std::regex_match(testsupport::readFile(root + "/logs"), std::regex("LOGS START\n\nhello[0-9]+\n")));

    {
        RunningServer server(tmp.str(), tmp.path() / "second.txt");
        ASSERT_TRUE(server.waitUntilServing());
        server.terminate();
    }
    const std::string second = testsupport::readFile(tmp.path() / "second.txt");
    EXPECT_NE(second.find("exists = true\n[VANTRO] cache dir already exists \u2014 skipping extraction\n" +
                          api::bundledFileKeysLine(api::GeneratedResources::files().keys()) + "\n"),
              std::string::npos)
        << second;
}

TEST(Executable, ABusyPortEndsStartUpWithAFailure) {
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    PortLock lock;
    testsupport::TempDir tmp;
    RunningServer first(tmp.str(), tmp.path() / "first.txt");
    ASSERT_TRUE(first.waitUntilServing());
    RunningServer second(tmp.str(), tmp.path() / "second.txt");
    const auto status = second.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
}

// A signal while a swap renders and saves wait: the orderly exit stops the
// render (its instrument is never placed), writes every pending save and
// leaves with status 0. The render is slow by a transformation plugin that
// every random diagram of the configuration runs on each of its frames (one
// frame for each of onset, hold and exit, with short envelopes and no slides).
TEST(Executable, ASignalStopsTheRenderInFlightAndWritesWhatIsPending) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        testsupport::TempDir tmp;
        const std::filesystem::path root = tmp.path() / "VantroEngine";
        RunningServer server(tmp.str(), tmp.path() / "out.txt",
                             {{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()}},
                             tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing()) << testsupport::readFile(tmp.path() / "err.txt");
        testsupport::ChannelReader client(kPort, "/ws");
        const auto lastTree = [&] {
            const auto frames = client.frames();
            return frames.empty() ? TreeProbe{} : codec::json::decode<TreeProbe>(frames.back());
        };
        ASSERT_EQ(
            testsupport::postJson(kPort, "/submitTransformationPlugin",
                                  codec::json::encode(api::SubmitTransformationPluginRequest{kSlowTransformation}))
                .status,
            200);
        std::string slow;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            for (const auto& [key, row] : lastTree().transformationsCatalogue)
                if (row.displayName == "Slow") slow = key;
            return !slow.empty();
        }));
        Configuration configuration;
        configuration.meanDepth = 1;  // mostly a root with two leaves: the lowest transformations run the plugin
        configuration.wobble = 0;     // no slides, and envelopes that end within a frame
        configuration.womp = 0;
        configuration.attackMax = configuration.decayMax = configuration.releaseMax = configuration.attackMin;
        configuration.alwaysUse.transformations = {slow};
        ASSERT_EQ(testsupport::postJson(kPort, "/setGeneratorConfig",
                                        codec::json::encode(api::SetGeneratorConfigRequest{configuration}))
                      .status,
                  200);

        // The swap pushes "loading" just before it renders; the signal comes then.
        std::thread swap([] {
            try {
                testsupport::postJson(kPort, "/swapInstrument", R"({"intervalDurationSeconds":0})");
            } catch (const std::exception&) {
                // The server may close the connection before it answers.
            }
        });
        const bool rendering = testsupport::waitUntil([&] { return lastTree().generatorConfiguration.loadingRandom; });
        const int status = server.stop(signal);
        swap.join();
        ASSERT_TRUE(rendering);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // The swap stopped with its render, and the changes made before the signal, all saved.
        EXPECT_EQ(testsupport::readFile(root / "recents").find(slow), std::string::npos);
        EXPECT_EQ(testsupport::readFile(root / "voices").find("transient_0"), std::string::npos);
        EXPECT_NE(testsupport::readFile(root / "generator_config").find(slow), std::string::npos);
        EXPECT_NE(testsupport::readFile(root / "user_transformations").find("Slow"), std::string::npos);
        const std::string errors = testsupport::readFile(tmp.path() / "err.txt");
        EXPECT_EQ(errors.find("background task failed"), std::string::npos) << errors;
    }
}
