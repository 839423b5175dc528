// Microphone sampling through the real server on a loopback port, on a storage
// root of its own. There is no input device here: the test calls the
// microphone callback itself, block by block, as PortAudio's thread would.
#include <gtest/gtest.h>

#include <portaudio.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/AudioCallbacks.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionReporter.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"

namespace {

using platform::PortAudioInitializer;

const std::string SUCCESS = R"({"isSuccessful":true,"error":null})";
constexpr int BLOCK = PortAudioInitializer::kFramesPerBuffer;

class MicSampling : public testsupport::LiveTreeServer {
protected:
    void SetUp() override {
        LiveTreeServer::SetUp();
        reset();
    }
    void TearDown() override { reset(); }

    static PortAudioInitializer& mic() { return PortAudioInitializer::instance(); }
    static void reset() {
        mic().stopMic();
        mic().micWritePos.store(0);
        mic().sustainStart.store(0);
        mic().sustainEnd.store(0);
        fed_ = 0;
    }
    // Blocks of a sample sequence no two positions share, continuing from the last call.
    static void feed(int blocks) {
        std::vector<float> block(BLOCK);
        for (int b = 0; b < blocks; ++b) {
            for (float& s : block) s = valueAt(fed_++);
            ASSERT_EQ(platform::micStreamCallback(block.data(), nullptr, block.size(), nullptr, 0, nullptr), paContinue);
        }
    }
    static float valueAt(std::int64_t n) { return static_cast<float>(n % 1'000'003) * 1e-6f - 0.5f; }

    void get(const std::string& path) {
        const auto reply = testsupport::httpRequest(server.port(), "GET", path);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.body, SUCCESS) << path;
    }
    static std::size_t memberCount() { return reporters::CollectionReporter::shared().members()->size(); }
    // The newest member's sampler, as its cache file holds it.
    std::optional<reporters::CachedSampler> newestSampler() {
        const auto members = reporters::CollectionReporter::shared().members();
        if (members->size() == 0) return std::nullopt;
        const auto& [id, member] = *(members->end() - 1);
        const auto* sampler = std::get_if<reporters::CollectionMemberDescriptionKind::Sampler>(&member);
        if (!sampler || sampler->cacheId != id) return std::nullopt;
        return api::json::decode<reporters::CachedSampler>(testsupport::readFile(library.file("cache_" + id)));
    }

    static inline std::int64_t fed_ = 0;
};

TEST_F(MicSampling, SendsWhatWasRecordedWithTheMarksAsTaken) {
    // F: one block recorded, S/E: a sustain mark, T: a send that must add a member.
    struct Case {
        const char* steps;
        int sustainStart;
        std::optional<int> sustainEnd;
    };
    const Case cases[] = {
        {"FFT", 0, std::nullopt},               // no marks: start 0, no end
        {"FSFFET", BLOCK, 3 * BLOCK},           // marks where the recording stood
        {"EFSFT", BLOCK, std::nullopt},         // an end mark at 0 is no end
        {"FEFST", 2 * BLOCK, BLOCK},            // an end before the start is kept as taken
        {"FSFSFT", 2 * BLOCK, std::nullopt},    // a later mark replaces the earlier one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        reset();
        const std::size_t before = memberCount();
        get("/sendMicSampleToCollection");  // nothing recorded: nothing added
        ASSERT_EQ(memberCount(), before);
        for (const char* step = c.steps; *step; ++step) {
            if (*step == 'F') feed(1);
            if (*step == 'S') get("/captureSampleSustainStart");
            if (*step == 'E') get("/captureSampleSustainEnd");
            if (*step == 'T') get("/sendMicSampleToCollection");
        }
        ASSERT_EQ(memberCount(), before + 1);
        const auto sampler = newestSampler();
        ASSERT_TRUE(sampler);
        EXPECT_EQ(sampler->sustainStart, c.sustainStart);
        EXPECT_EQ(sampler->sustainEnd, c.sustainEnd);
        ASSERT_EQ(sampler->table->size(), static_cast<std::size_t>(fed_));
        for (std::int64_t n = 0; n < fed_; ++n) ASSERT_EQ((*sampler->table)[n], valueAt(n)) << n;
    }
}

TEST_F(MicSampling, TwoSendsAddTwoMembersAndRecordingGoesOn) {
    feed(2);
    get("/sendMicSampleToCollection");
    const auto first = newestSampler();
    get("/sendMicSampleToCollection");
    const auto second = newestSampler();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(*first->table, *second->table);

    // A send while recording takes what is there; a later one takes more.
    feed(1);
    get("/sendMicSampleToCollection");
    const auto third = newestSampler();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->table->size(), 3u * BLOCK);
    EXPECT_EQ(mic().micWritePos.load(), 3 * BLOCK);
}

TEST_F(MicSampling, TheCallbackFillsThirtySecondsAndDropsTheRest) {
    const int capacity = PortAudioInitializer::kMicCapacity;
    feed(capacity / BLOCK);  // 1,406 whole blocks, 256 samples short of full
    ASSERT_EQ(mic().micWritePos.load(), capacity - capacity % BLOCK);
    feed(3);
    EXPECT_EQ(mic().micWritePos.load(), capacity);
    // The block that filled it wrote its first 256 samples and no more.
    EXPECT_EQ(mic().micBuffer[capacity - 1], valueAt(capacity - 1));
    // No input pointer: nothing written, nothing moved.
    mic().micWritePos.store(5);
    EXPECT_EQ(platform::micStreamCallback(nullptr, nullptr, BLOCK, nullptr, 0, nullptr), paContinue);
    EXPECT_EQ(mic().micWritePos.load(), 5);
    mic().micWritePos.store(capacity);

    get("/sendMicSampleToCollection");
    const auto sampler = newestSampler();
    ASSERT_TRUE(sampler);
    ASSERT_EQ(sampler->table->size(), static_cast<std::size_t>(capacity));
    for (int n = 0; n < capacity; n += 997) ASSERT_EQ((*sampler->table)[n], valueAt(n)) << n;
}

TEST_F(MicSampling, AStartWithABodyThatIsNoJsonResetsTheTakeAndPrintsTwoResults) {
    feed(3);
    get("/captureSampleSustainStart");
    get("/captureSampleSustainEnd");
    // Without an input device here, neither result is a success, and no stream is left.
    testing::internal::CaptureStdout();
    const auto reply = testsupport::httpRequest(server.port(), "POST", "/startSamplingFromMic", "garbage");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, SUCCESS);
    std::istringstream lines(printed);
    std::vector<std::string> results;
    for (std::string line; std::getline(lines, line);) results.push_back(line);
    ASSERT_EQ(results.size(), 2u) << printed;
    EXPECT_NE(results[0], "Success");
    EXPECT_EQ(mic().micStream.load(), nullptr);
    EXPECT_EQ(mic().micWritePos.load(), 0);
    EXPECT_EQ(mic().sustainStart.load(), 0);
    EXPECT_EQ(mic().sustainEnd.load(), 0);

    // A stop without a stream, then a send of nothing: success, no member.
    const std::size_t before = memberCount();
    get("/stopSamplingFromMic");
    get("/sendMicSampleToCollection");
    EXPECT_EQ(memberCount(), before);
}

}  // namespace
