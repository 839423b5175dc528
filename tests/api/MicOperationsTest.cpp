// Microphone sampling through the real server on a loopback port, on a storage
// root of its own. There is no input device here: the test calls the
// microphone callback itself, block by block, as PortAudio's thread would.
#include <gtest/gtest.h>

#include <portaudio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/SideEffectCreator.hpp"
#include "platform/AudioCallbacks.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionReporter.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/MicReclaimer.hpp"

namespace {

using platform::PortAudioInitializer;

const std::string SUCCESS = R"({"isSuccessful":true,"error":null})";
constexpr int BLOCK = PortAudioInitializer::kFramesPerBuffer;

class MicSampling : public testsupport::LiveTreeServer {
protected:
    void SetUp() override {
        LiveTreeServer::SetUp();
        testsupport::handMicReclaimer();
        reset();
    }
    void TearDown() override { reset(); }

    static PortAudioInitializer& mic() { return PortAudioInitializer::instance(); }
    // An empty take, as a start leaves it.
    static void reset() {
        mic().stopMic();
        mic().newMicTake();
        fed_ = 0;
    }
    static std::int32_t recorded() { return mic().micTake()->writePosition(); }
    // Blocks of a sample sequence no two positions share, continuing from the last call.
    static void feed(int blocks) {
        std::vector<float> block(BLOCK);
        for (int b = 0; b < blocks; ++b) {
            for (float& s : block) s = valueAt(fed_++);
            ASSERT_EQ(platform::micStreamCallback(block.data(), nullptr, block.size(), nullptr, 0, nullptr),
                      paContinue);
        }
    }
    static float valueAt(std::int64_t n) { return static_cast<float>(n % 1'000'003) * 1e-6f - 0.5f; }

    void get(const std::string& path) {
        const auto reply = testsupport::httpRequest(server.port(), "GET", path);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.body, SUCCESS) << path;
    }
    std::size_t memberCount() { return engine.stores().collection.members()->size(); }
    // The newest member's sampler, as its cache file holds it.
    std::optional<reporters::CachedSampler> newestSampler() {
        const auto members = engine.stores().collection.members();
        if (members->size() == 0) return std::nullopt;
        const auto& [id, member] = *(members->end() - 1);
        const auto* sampler = std::get_if<reporters::CollectionMemberDescriptionKind::Sampler>(&member);
        if (!sampler || sampler->cacheId != id) return std::nullopt;
        return codec::json::decode<reporters::CachedSampler>(testsupport::readFile(library.file("cache_" + id)));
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
        {"FFT", 0, std::nullopt},             // no marks: start 0, no end
        {"FSFFET", BLOCK, 3 * BLOCK},         // marks where the recording stood
        {"EFSFT", BLOCK, std::nullopt},       // an end mark at 0 is no end
        {"FEFST", 2 * BLOCK, BLOCK},          // an end before the start is kept as taken
        {"FSFSFT", 2 * BLOCK, std::nullopt},  // a later mark replaces the earlier one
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
    EXPECT_EQ(recorded(), 3 * BLOCK);
}

TEST_F(MicSampling, TheCallbackFillsThirtySecondsAndDropsTheRest) {
    const int capacity = PortAudioInitializer::kMicCapacity;
    // No input pointer: nothing written, nothing moved.
    EXPECT_EQ(platform::micStreamCallback(nullptr, nullptr, BLOCK, nullptr, 0, nullptr), paContinue);
    EXPECT_EQ(recorded(), 0);
    feed(capacity / BLOCK);  // 1,406 whole blocks, 256 samples short of full
    ASSERT_EQ(recorded(), capacity - capacity % BLOCK);
    feed(3);
    EXPECT_EQ(recorded(), capacity);
    // The block that filled it wrote its first 256 samples and no more.
    EXPECT_EQ(mic().micTake()->samples()[capacity - 1], valueAt(capacity - 1));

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
    const auto held = mic().micTake();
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
    const auto take = mic().micTake();
    EXPECT_EQ(take->writePosition(), 0);
    EXPECT_EQ(take->sustainStart.load(), 0);
    EXPECT_EQ(take->sustainEnd.load(), 0);
    // The take held across the start is whole, marks and all.
    EXPECT_NE(take, held);
    EXPECT_EQ(held->writePosition(), 3 * BLOCK);
    EXPECT_EQ(held->sustainStart.load(), 3 * BLOCK);
    EXPECT_EQ(held->sustainEnd.load(), 3 * BLOCK);
    for (int n = 0; n < 3 * BLOCK; n += 101) ASSERT_EQ(held->samples()[n], valueAt(n)) << n;

    // A stop without a stream, then a send of nothing: success, no member.
    const std::size_t before = memberCount();
    get("/stopSamplingFromMic");
    get("/sendMicSampleToCollection");
    EXPECT_EQ(memberCount(), before);
}

// Starts, sustain marks and sends race from three threads while the test
// calls the microphone callback block by block with a counter (sample n is
// n + 1 in units of 2^-22). Each sent take must be one unbroken run of the
// counter from the first sample of a block, never spliced from two takes, and
// its marks are positions that take had reached.
TEST_F(MicSampling, SentTakesAreNeverSplicedWhileStartsMarksAndSendsRace) {
    constexpr int BLOCKS = 600;
    constexpr int ROUNDS = 20;  // of each pacing thread, at least
    constexpr int STRETCH = 6;  // blocks between starts, at most
    constexpr float UNIT = 0x1p-22f;
    auto& ops = engine.operations();
    std::atomic<bool> done{false};
    std::atomic<int> fed{0};
    std::array<std::atomic<int>, 2> rounds{};
    auto pick = [](std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<reporters::CachedSampler> sent;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // marks
        std::mt19937 rng(41);
        while (!done.load()) {
            if (pick(rng, 0, 1) == 0)
                ops.causeCaptureSampleSustainStartSideEffect({});
            else
                ops.causeCaptureSampleSustainEndSideEffect({});
            rounds[0].fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    threads.emplace_back([&] {  // sends, each adding the newest member
        while (!done.load()) {
            const std::size_t before = memberCount();
            ops.causeSendMicSampleToCollectionSideEffect({});
            if (memberCount() > before) {
                const auto members = engine.stores().collection.members();
                const auto cached = engine.stores().collection.cachedInstruments().get((members->end() - 1)->first);
                const auto* sampler = cached ? std::get_if<reporters::CachedSampler>(cached.get()) : nullptr;
                sent.push_back(sampler ? *sampler : reporters::CachedSampler{});
            }
            rounds[1].fetch_add(1);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {  // starts every few blocks
        std::mt19937 rng(43);
        std::ostringstream printed;  // two error lines each: no input device here
        while (!done.load()) {
            mic().startMic(printed);
            const int next = fed.load() + pick(rng, 1, STRETCH);
            while (!done.load() && fed.load() < next) std::this_thread::yield();
        }
    });

    std::vector<float> block(BLOCK);
    for (int b = 0; b < BLOCKS; ++b) {
        // Paced by the threads' rounds, not by the clock.
        const int due = (b + 1) * ROUNDS / BLOCKS;
        while (std::min(rounds[0].load(), rounds[1].load()) < due) std::this_thread::yield();
        for (int k = 0; k < BLOCK; ++k) block[k] = static_cast<float>(b * BLOCK + k + 1) * UNIT;
        EXPECT_EQ(platform::micStreamCallback(block.data(), nullptr, block.size(), nullptr, 0, nullptr), paContinue);
        fed.store(b + 1);
    }
    done.store(true);
    for (std::thread& t : threads) t.join();
    ASSERT_GE(std::min(rounds[0].load(), rounds[1].load()), ROUNDS) << "the threads did not get to run";

    ASSERT_FALSE(sent.empty());
    for (const reporters::CachedSampler& take : sent) {
        ASSERT_TRUE(take.table);
        const std::vector<float>& samples = *take.table;
        ASSERT_FALSE(samples.empty());
        ASSERT_EQ(samples.size() % BLOCK, 0u);
        const auto first = static_cast<std::size_t>(samples[0] * 0x1p22f) - 1;
        ASSERT_EQ(first % BLOCK, 0u) << "begins at sample " << first;
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], static_cast<float>(first + i + 1) * UNIT)
                << "sample " << i << " of " << samples.size();
        EXPECT_LE(take.sustainStart, static_cast<std::int32_t>(samples.size()));
        EXPECT_LE(take.sustainEnd.value_or(0), static_cast<std::int32_t>(samples.size()));
    }
}

}  // namespace
