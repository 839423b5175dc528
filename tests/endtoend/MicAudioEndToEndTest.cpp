// Microphone sampling through the real audio path: the server process records
// from an ALSA file tap clocked by a dummy JACK server, whose capture side
// hands the stream a file of a 440 Hz tone as mono float32 at 48 kHz.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/SharedModels/ServerTree.hpp"
#include "reporters/CachedInstrument.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

using testsupport::kServerPort;
namespace fs = std::filesystem;

const std::string SUCCESS = R"({"isSuccessful":true,"error":null})";
// JACK's server registry holds eight names and the audio tests use them all:
// this test shares one, and its lock takes turns with the preview test.
constexpr const char* kJackName = "vantro-test-preview";

// 20 s of a 440 Hz tone at 0.5, longer than any take here (capture repeats
// stale data past the file's end).
std::vector<float> tone() {
    std::vector<float> samples(20 * 48000);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] =
            static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(n) / 48000.0));
    return samples;
}

void writeRaw(const fs::path& path, const std::vector<float>& samples) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// Whether the table is tone[o, o + size) for some o, bit for bit.
bool isOneRunOf(const std::vector<float>& table, const std::vector<float>& source) {
    if (table.empty() || table.size() > source.size()) return false;
    for (std::size_t o = 0; o + table.size() <= source.size(); ++o) {
        if (std::memcmp(&source[o], table.data(), sizeof(float)) != 0) continue;
        if (std::memcmp(&source[o], table.data(), table.size() * sizeof(float)) == 0) return true;
    }
    return false;
}

std::vector<std::string> cacheFiles(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("cache_")) names.push_back(entry.path().filename().string());
    return names;
}

// Whether the process holds the file open (the capture side opens it with the stream).
bool holdsOpen(pid_t pid, const fs::path& file) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link;
        if (fs::read_symlink(fd.path(), link) == fs::canonical(file)) return true;
    }
    return false;
}

std::string get(const std::string& path) { return testsupport::httpRequest(kServerPort, "GET", path).body; }

struct CollectionProbe {
    api::tree::Collection collection;
    static constexpr auto fields() {
        return std::tuple{codec::json::field("collection", &CollectionProbe::collection)};
    }
};

// The server on the file tap, with the tone as its microphone, on port 8080
// of a network of its own: never the machine's, nor another run's. Each case
// starts with RUN_IN_PRIVATE_NAMESPACE(); outside, only its re-run is started.
class MicEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
        if (!testsupport::inPrivateNamespace()) return;
        ASSERT_TRUE(testsupport::bringUpLoopback());
        lock.emplace();
        jack.emplace(kJackName, tmp.path() / "jackd.log");
        ASSERT_TRUE(jack->ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");
        writeRaw(toneFile, source);
        testsupport::EnvOverrides env = jack->env();
        env.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
        env.emplace_back("AUDIO_TAP_IN", toneFile.string());
        server.emplace(storage.root().parent_path().string(), out, env, tmp.path() / "err.txt");
        ASSERT_TRUE(server->waitUntilServing());
    }
    void TearDown() override {
        if (server) server->terminate();
    }

    // What the server printed while `action` ran.
    template <class F>
    std::string printedBy(F action) {
        const std::size_t before = testsupport::readFile(out).size();
        action();
        return testsupport::readFile(out).substr(before);
    }
    reporters::CachedSampler sampler(const std::string& file) {
        return codec::json::decode<reporters::CachedSampler>(testsupport::readFile(storage.root() / file));
    }
    static void record(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    std::optional<testsupport::PortLock> lock;
    testsupport::TempStorage storage;
    testsupport::TempDir tmp;
    const std::vector<float> source = tone();
    const fs::path toneFile = tmp.path() / "tone.raw";
    const fs::path out = tmp.path() / "out.txt";
    std::optional<testsupport::DummyJackServer> jack;
    std::optional<testsupport::RunningServer> server;
};

TEST_F(MicEndToEnd, ATakeBecomesASamplerMemberHoldingTheToneUnchanged) {
    RUN_IN_PRIVATE_NAMESPACE();
    testsupport::ChannelReader ws(kServerPort, "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return ws.frames().size() == 1; }));

    // Not JSON and no content type: the body is never read.
    const std::string printed = printedBy([] {
        EXPECT_EQ(testsupport::httpRequest(kServerPort, "POST", "/startSamplingFromMic", "garbage").body, SUCCESS);
    });
    EXPECT_EQ(printed, "Success\nSuccess\n");
    EXPECT_TRUE(holdsOpen(server->pid(), toneFile));
    record(600);
    EXPECT_EQ(get("/captureSampleSustainStart"), SUCCESS);
    record(600);
    EXPECT_EQ(get("/captureSampleSustainEnd"), SUCCESS);
    record(300);
    EXPECT_EQ(get("/stopSamplingFromMic"), SUCCESS);
    EXPECT_FALSE(holdsOpen(server->pid(), toneFile));

    EXPECT_EQ(get("/sendMicSampleToCollection"), SUCCESS);
    const auto files = cacheFiles(storage.root());  // written before the answer
    ASSERT_EQ(files.size(), 1u);
    const std::string id = files[0].substr(6);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return codec::json::decode<CollectionProbe>(ws.frames().back()).collection.size() == 1; }));
    const auto pushed = codec::json::decode<CollectionProbe>(ws.frames().back()).collection;
    const auto* member = std::get_if<reporters::CollectionMemberDescriptionKind::Sampler>(&pushed.begin()->second);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(pushed.begin()->first, id);
    EXPECT_EQ(member->cacheId, id);

    const auto take = sampler(files[0]);
    EXPECT_TRUE(isOneRunOf(*take.table, source)) << take.table->size() << " samples";
    EXPECT_GT(take.sustainStart, 0);
    ASSERT_TRUE(take.sustainEnd);
    EXPECT_LT(take.sustainStart, *take.sustainEnd);
    EXPECT_LE(*take.sustainEnd, static_cast<int>(take.table->size()));
    EXPECT_EQ(take.fundamentalHz, 440.0f);

    EXPECT_EQ(get("/sendMicSampleToCollection"), SUCCESS);
    EXPECT_EQ(cacheFiles(storage.root()).size(), 2u);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return codec::json::decode<CollectionProbe>(ws.frames().back()).collection.size() == 2; }));
}

TEST_F(MicEndToEnd, StartsThatOverlapLeaveOneStreamAtATime) {
    RUN_IN_PRIVATE_NAMESPACE();
    // A start over a running take closes it first: the new take is one run.
    EXPECT_EQ(testsupport::httpRequest(kServerPort, "POST", "/startSamplingFromMic").body, SUCCESS);
    record(400);
    EXPECT_EQ(testsupport::httpRequest(kServerPort, "POST", "/startSamplingFromMic").body, SUCCESS);
    record(400);
    EXPECT_EQ(get("/stopSamplingFromMic"), SUCCESS);
    EXPECT_EQ(get("/sendMicSampleToCollection"), SUCCESS);
    const auto files = cacheFiles(storage.root());
    ASSERT_EQ(files.size(), 1u);
    const auto take = sampler(files[0]);
    EXPECT_TRUE(isOneRunOf(*take.table, source)) << take.table->size() << " samples";

    // Eight clients starting and stopping at once.
    std::vector<std::jthread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([] {
            for (int k = 0; k < 20; ++k) {
                EXPECT_EQ(testsupport::httpRequest(kServerPort, "POST", "/startSamplingFromMic").body, SUCCESS);
                EXPECT_EQ(get("/stopSamplingFromMic"), SUCCESS);
            }
        });
    }
    clients.clear();
    EXPECT_TRUE(server->running());
    EXPECT_EQ(get("/stopSamplingFromMic"), SUCCESS);
    EXPECT_FALSE(holdsOpen(server->pid(), toneFile));
    EXPECT_TRUE(server->running());
}

TEST(MicWithoutDevice, StartPrintsTwoErrorsAndASendAddsNothing) {
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempStorage storage;
    testsupport::TempDir tmp;
    const fs::path out = tmp.path() / "out.txt";
    testsupport::RunningServer server(storage.root().parent_path().string(), out,
                                      {{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()}},
                                      tmp.path() / "err.txt");
    ASSERT_TRUE(server.waitUntilServing());

    const std::size_t before = testsupport::readFile(out).size();
    EXPECT_EQ(testsupport::httpRequest(kServerPort, "POST", "/startSamplingFromMic").body, SUCCESS);
    const std::string printed = testsupport::readFile(out).substr(before);
    const auto newline = printed.find('\n');
    ASSERT_NE(newline, std::string::npos) << printed;
    EXPECT_EQ(printed.find('\n', newline + 1), printed.size() - 1) << printed;
    EXPECT_EQ(printed.find("Success"), std::string::npos) << printed;

    EXPECT_EQ(get("/captureSampleSustainStart"), SUCCESS);
    EXPECT_EQ(get("/stopSamplingFromMic"), SUCCESS);
    EXPECT_EQ(get("/sendMicSampleToCollection"), SUCCESS);
    EXPECT_TRUE(cacheFiles(storage.root()).empty());  // a sampler's file is written before the answer
    server.terminate();
}

}  // namespace
