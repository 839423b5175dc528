// Random instrument swapping through the real server on a loopback port, with
// a storage root of its own and a real "/ws" client. The loop's pauses run on
// a manual clock, so a round happens only inside advance(); instruments are
// made by a replaceable preparation where a test needs to hold or break them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/HubWiring.hpp"
#include "api/SideEffectCreator.hpp"
#include "engine/Mixer.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/Conversions.hpp"
#include "reporters/GeneratorConfigReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/ManualScheduler.hpp"

namespace {

using namespace std::chrono_literals;
using api::SideEffectCreator;
using engine::VoiceState;
using reporters::GeneratorConfigReporter;
using reporters::LastTenReporter;
using reporters::VoiceOverseer;
using Configuration = engine::StandardInstrumentConstruction::GeneratorConfiguration;

const std::string SUCCESS = R"({"isSuccessful":true,"error":null})";
const std::string HASH_LINE(56, '#');
const std::string PRIMITIVES[] = {"Sine", "Square", "Saw", "Triangle"};

// The parts of a pushed tree a swap changes.
struct SwapProbe {
    api::tree::LastTen lastTen;
    api::tree::VoiceSnapshots voiceSnapshots;
    Configuration generatorConfiguration;
    static constexpr auto fields() {
        using codec::json::field;
        return std::tuple{field("lastTen", &SwapProbe::lastTen), field("voiceSnapshots", &SwapProbe::voiceSnapshots),
                          field("generatorConfiguration", &SwapProbe::generatorConfiguration)};
    }
};

SwapProbe probe(const std::string& frame) { return codec::json::decode<SwapProbe>(frame); }

bool hasLine(const std::string& printed, const std::string& line) {
    std::size_t at = 0;
    for (std::size_t end; (end = printed.find('\n', at)) != std::string::npos; at = end + 1)
        if (printed.compare(at, end - at, line) == 0) return true;
    return false;
}

// A one-leaf diagram on the k-th primitive (cycling), really rendered.
SideEffectCreator::PreparedInstrument leafInstrument(std::size_t k) {
    model::NodeDescription node;
    node.primitive = model::PrimitiveDescription{PRIMITIVES[k % std::size(PRIMITIVES)]};
    auto instrument = std::make_shared<const engine::Instrument::StandardInstrument>(
        engine::StandardInstrumentConstruction::createInstrumentFromDiagram(
            model::toNode(node, engine::UserBlocks::none())));
    return {node, instrument};
}

// Preparations that wait to be let through one by one, counting how many run at once.
class HeldRenders {
public:
    SideEffectCreator::PreparedInstrument prepare(const Configuration& configuration) {
        std::unique_lock lock(mutex_);
        const std::size_t k = started_++;
        configurations_.push_back(configuration);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
        changed_.wait(lock, [&] { return released_ > k; });
        --inFlight_;
        return leafInstrument(k);
    }
    void release(std::size_t count = 1) {
        std::lock_guard lock(mutex_);
        released_ += count;
        changed_.notify_all();
    }
    // Every preparation, now and later, goes through at once.
    void releaseAll() {
        std::lock_guard lock(mutex_);
        released_ = std::numeric_limits<std::size_t>::max();
        changed_.notify_all();
    }
    std::size_t started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::size_t inFlight() const {
        std::lock_guard lock(mutex_);
        return inFlight_;
    }
    std::size_t maxInFlight() const {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }
    std::vector<Configuration> configurations() const {
        std::lock_guard lock(mutex_);
        return configurations_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t started_ = 0, released_ = 0, inFlight_ = 0, maxInFlight_ = 0;
    std::vector<Configuration> configurations_;
};

class SwapOperations : public testsupport::LiveTreeServer {
protected:
    SideEffectCreator& creator = engine.operations();
    // Shared with the preparations, which TearDown waits for; a preparation
    // never reaches into a destroyed fixture.
    std::shared_ptr<std::atomic<std::size_t>> quickRenders = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<HeldRenders> heldRenders;

    void SetUp() override {
        creator.setSwapScheduler(&clock);
        LiveTreeServer::SetUp();
    }
    void TearDown() override {
        // A held preparation is let through first: the stop waits for it.
        if (heldRenders) heldRenders->releaseAll();
        creator.stopSwapping();
        creator.setSwapScheduler(nullptr);
        creator.setInstrumentPreparation({});
    }

    void useQuickRenders() {
        creator.setInstrumentPreparation(
            [renders = quickRenders](const Configuration&) { return leafInstrument((*renders)++); });
    }
    HeldRenders& useHeldRenders() {
        heldRenders = std::make_shared<HeldRenders>();
        creator.setInstrumentPreparation(
            [renders = heldRenders](const Configuration& configuration) { return renders->prepare(configuration); });
        return *heldRenders;
    }
    testsupport::HttpReply post(const std::string& path, const std::string& body) {
        return testsupport::postJson(server.port(), path, body);
    }
    void swapEvery(int seconds) {
        EXPECT_EQ(post("/swapInstrument", R"({"intervalDurationSeconds":)" + std::to_string(seconds) + "}").body,
                  SUCCESS);
    }
    // The newest recents entry: a new one is the mark of a swap.
    std::string newestRecent() {
        const auto recents = engine.stores().recents.recents();
        return recents->empty() ? "" : recents->begin()->first;
    }
    // Moves the clock and waits for the swap that must follow; false when none came.
    bool advanceToSwap(std::chrono::milliseconds step) {
        const std::string before = newestRecent();
        clock.advance(step);
        return testsupport::waitUntil([&] { return newestRecent() != before; });
    }
    // Moves the clock and tells whether a round swapped (rounds run only inside advance()).
    bool advanceSwaps(std::chrono::milliseconds step) {
        const std::string before = newestRecent();
        clock.advance(step);
        return newestRecent() != before;
    }
    // Waits until the loop is idle between swaps: its next instrument made, its pause pending.
    bool settled() {
        return testsupport::waitUntil([&] { return creator.instrumentPrepared() && clock.pendingCount() >= 1; });
    }
};

// Four pushes (loading, the recents, the voice, loaded); those asked for while
// one runs merge into the next, so the frames are up to four, loading until
// the last.
TEST_F(SwapOperations, IntervalZeroPlacesOnTheConfiguredVoiceAloneWithFourPushesInOrder) {
    struct Case {
        int configured;
        int voice;
    };
    for (const Case c : {Case{3, 3}, Case{11, 7}}) {
        SCOPED_TRACE(c.configured);
        Configuration configuration;
        configuration.voiceIndex = c.configured;
        configuration.meanDepth = 2;  // trees with two random diagrams stay within the test client's frame limit
        engine.stores().generatorConfig.setConfiguration(configuration);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return probe(frames().back()).generatorConfiguration.voiceIndex == c.configured; }));
        const std::size_t base = frames().size();
        const auto before = probe(frames().back()).voiceSnapshots;
        ASSERT_EQ(before[c.voice].voiceState, VoiceState::MUTED);
        hub.awaitPushes();
        const auto asked = hub.pushesAsked();
        testing::internal::CaptureStdout();
        const auto reply = post("/swapInstrument", R"({"intervalDurationSeconds":0})");
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(reply.body, SUCCESS);
        EXPECT_TRUE(hasLine(printed, HASH_LINE)) << printed;

        awaitNewestTree();
        EXPECT_EQ(hub.pushesAsked() - asked, 4u);
        const auto pushed = frames();
        ASSERT_GT(pushed.size(), base);
        ASSERT_LE(pushed.size(), base + 4);
        for (std::size_t k = base; k + 1 < pushed.size(); ++k)
            EXPECT_TRUE(probe(pushed[k]).generatorConfiguration.loadingRandom) << k;
        const SwapProbe placed = probe(pushed.back()), &done = placed;
        ASSERT_EQ(done.lastTen.size(), probe(pushed[base - 1]).lastTen.size() + 1);
        const auto& [id, diagram] = *done.lastTen.begin();
        EXPECT_EQ(id, newestRecent());
        EXPECT_FALSE(done.generatorConfiguration.loadingRandom);
        EXPECT_EQ(done.generatorConfiguration.voiceIndex, c.configured);

        for (int v = 0; v < 8; ++v) {
            const auto& was = before[v];
            const auto& now = placed.voiceSnapshots[v];
            if (v != c.voice) {
                EXPECT_EQ(now.voiceState, was.voiceState) << v;
                EXPECT_EQ(now.instrumentCacheId, was.instrumentCacheId) << v;
                EXPECT_EQ(now.instrumentName, was.instrumentName) << v;
            }
        }
        const auto& swapped = placed.voiceSnapshots[c.voice];
        EXPECT_EQ(swapped.voiceState, VoiceState::ACTIVE);
        EXPECT_EQ(swapped.instrumentCacheId, "transient_" + std::to_string(c.voice));
        EXPECT_EQ(swapped.instrumentName, diagram.name);
        EXPECT_EQ(engine.mixer().voice(c.voice).state(), VoiceState::ACTIVE);
        EXPECT_FALSE(creator.swapping);
    }
}

TEST_F(SwapOperations, TheIntervalSetsThePauseAfterEachSwap) {
    useQuickRenders();
    struct Case {
        int seconds;
        std::chrono::milliseconds pause;
    };
    for (const Case c : {Case{1, 1000ms}, Case{-5, 1000ms}, Case{30, 30000ms}}) {
        SCOPED_TRACE(c.seconds);
        swapEvery(c.seconds);
        ASSERT_TRUE(advanceToSwap(0ms));  // the first swap comes at once
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(settled());
            EXPECT_FALSE(advanceSwaps(c.pause - 1ms));
            EXPECT_TRUE(advanceSwaps(1ms));
        }
        EXPECT_EQ(post("/stopSwap", R"({"stop":true})").body, SUCCESS);
        EXPECT_FALSE(advanceSwaps(c.pause));
        EXPECT_EQ(clock.pendingCount(), 0u);
    }
}

TEST_F(SwapOperations, ASecondStartOnlyChangesThePauseAndAStopFalseStops) {
    useQuickRenders();
    swapEvery(30);
    ASSERT_TRUE(advanceToSwap(0ms));
    ASSERT_TRUE(settled());
    swapEvery(1);
    EXPECT_FALSE(advanceSwaps(0ms));      // no second loop
    EXPECT_FALSE(advanceSwaps(29999ms));  // the pause under way keeps its length
    EXPECT_TRUE(advanceSwaps(1ms));
    ASSERT_TRUE(settled());
    EXPECT_EQ(clock.pendingCount(), 1u);
    EXPECT_TRUE(advanceSwaps(1000ms));  // the next pause has the new length

    ASSERT_TRUE(settled());
    testing::internal::CaptureStdout();
    const auto reply = post("/stopSwap", R"({"stop":false})");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.body, SUCCESS);
    EXPECT_TRUE(hasLine(printed, "INSTRUMENT CHOSEN, SWAPPING STOPPED.")) << printed;
    EXPECT_FALSE(creator.swapping);
    EXPECT_FALSE(creator.instrumentPrepared());  // the stop drops what was made ahead
    EXPECT_FALSE(advanceSwaps(1000ms));
    // Nothing swapping: still answered and printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(post("/stopSwap", R"({"stop":true})").body, SUCCESS);
    EXPECT_TRUE(hasLine(testing::internal::GetCapturedStdout(), "INSTRUMENT CHOSEN, SWAPPING STOPPED."));
}

TEST_F(SwapOperations, AStopAndStartWithinOnePauseLeaveOneLoop) {
    useQuickRenders();
    swapEvery(1);
    ASSERT_TRUE(advanceToSwap(0ms));
    ASSERT_TRUE(settled());
    clock.advance(400ms);
    EXPECT_EQ(post("/stopSwap", R"({"stop":true})").body, SUCCESS);
    swapEvery(1);
    ASSERT_TRUE(advanceToSwap(0ms));  // the new loop's first swap
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(settled());
        const std::size_t recents = engine.stores().recents.recents()->size();
        EXPECT_FALSE(advanceSwaps(999ms));
        EXPECT_TRUE(advanceSwaps(1ms));
        ASSERT_TRUE(settled());
        EXPECT_EQ(engine.stores().recents.recents()->size(), recents + 1);  // one swap, not two
        EXPECT_EQ(clock.pendingCount(), 1u);                                // one pause pending
    }
}

TEST_F(SwapOperations, AFailingGeneratorPushesLoadingFalseAndEndsTheLoop) {
    creator.setInstrumentPreparation([](const Configuration&) -> SideEffectCreator::PreparedInstrument {
        throw std::runtime_error("no diagram today");
    });
    const auto loadingFlags = [&](std::size_t from) {
        std::vector<bool> flags;
        const auto pushed = frames();
        for (std::size_t k = from; k < pushed.size(); ++k)
            flags.push_back(probe(pushed[k]).generatorConfiguration.loadingRandom);
        return flags;
    };
    std::size_t base = frames().size();
    std::uint64_t asked = hub.pushesAsked();
    testing::internal::CaptureStdout();
    swapEvery(1);
    clock.advance(0ms);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !creator.swapping; }));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(hasLine(printed, "Swap side-effect error: no diagram today")) << printed;
    // Loading, then loaded again: two pushes, which may share a frame (or
    // two frames of the same tree); no frame shows loading after loaded.
    const auto loadingThenLoaded = [&](std::size_t from, std::uint64_t since) {
        const std::uint64_t asked = hub.pushesAsked();
        awaitFramesArrived();
        const auto flags = loadingFlags(from);
        return asked - since == 2 && !probe(frames().back()).generatorConfiguration.loadingRandom &&
               std::is_sorted(flags.begin(), flags.end(), std::greater<>());
    };
    EXPECT_TRUE(loadingThenLoaded(base, asked));
    EXPECT_EQ(clock.pendingCount(), 0u);
    EXPECT_TRUE(engine.stores().recents.recents()->empty());

    // On request the failure reaches the server's answer, and still clears loading.
    base = frames().size();
    asked = hub.pushesAsked();
    testing::internal::CaptureStdout();
    EXPECT_EQ(post("/swapInstrument", R"({"intervalDurationSeconds":0})").status, 500);
    EXPECT_FALSE(hasLine(testing::internal::GetCapturedStdout(), HASH_LINE));
    EXPECT_TRUE(loadingThenLoaded(base, asked));

    // A loop that ended by failure does not block the next start.
    useQuickRenders();
    swapEvery(1);
    EXPECT_TRUE(advanceToSwap(0ms));
}

TEST_F(SwapOperations, RendersSlowerThanThePauseStretchItNeverOverlapOrSkip) {
    HeldRenders& renders = useHeldRenders();
    swapEvery(1);
    clock.advance(0ms);
    ASSERT_TRUE(testsupport::waitUntil([&] { return renders.started() == 1; }));
    for (std::size_t k = 0; k < 4; ++k) {
        // The swap that is due waits for its render, however long the clock runs.
        EXPECT_FALSE(advanceSwaps(k == 0 ? 0ms : 5000ms));
        EXPECT_EQ(clock.pendingCount(), 0u);
        EXPECT_EQ(renders.started(), k + 1);
        const std::string before = newestRecent();
        renders.release();
        ASSERT_TRUE(testsupport::waitUntil([&] { return newestRecent() != before; }));
        EXPECT_EQ(engine.stores().recents.recents()->begin()->second.node, leafInstrument(k).node);
        // Right after the swap the next render starts, alone.
        ASSERT_TRUE(testsupport::waitUntil([&] { return renders.started() == k + 2 && clock.pendingCount() == 1; }));
    }
    EXPECT_EQ(renders.maxInFlight(), 1u);
    EXPECT_EQ(engine.stores().recents.recents()->size(), 4u);

    EXPECT_EQ(post("/stopSwap", R"({"stop":true})").body, SUCCESS);
    renders.release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return renders.inFlight() == 0; }));
    EXPECT_FALSE(creator.instrumentPrepared());  // finished after the stop: dropped
}

TEST_F(SwapOperations, APreparationCountsOnlyForItsConfiguration) {
    HeldRenders& renders = useHeldRenders();
    renders.release(100);
    swapEvery(30);
    ASSERT_TRUE(advanceToSwap(0ms));
    ASSERT_TRUE(settled());  // render 1 made ahead

    // Interval 0 takes it, renders nothing and ends the loop.
    EXPECT_EQ(post("/swapInstrument", R"({"intervalDurationSeconds":0})").body, SUCCESS);
    EXPECT_EQ(renders.started(), 2u);
    EXPECT_EQ(engine.stores().recents.recents()->begin()->second.node, leafInstrument(1).node);
    EXPECT_FALSE(advanceSwaps(30000ms));

    swapEvery(30);
    ASSERT_TRUE(advanceToSwap(0ms));  // render 2
    ASSERT_TRUE(settled());           // render 3, under the old configuration
    Configuration changed;
    changed.meanDepth = 2;
    engine.stores().generatorConfig.setConfiguration(changed);
    ASSERT_TRUE(advanceToSwap(30000ms));
    EXPECT_EQ(engine.stores().recents.recents()->begin()->second.node, leafInstrument(4).node);
    const auto made = renders.configurations();
    ASSERT_GE(made.size(), 5u);
    EXPECT_EQ(made[3].meanDepth, 4);
    EXPECT_EQ(made[4].meanDepth, 2);
    EXPECT_EQ(post("/stopSwap", R"({"stop":true})").body, SUCCESS);
}

TEST_F(SwapOperations, AnAwaitedStopReturnsOnceTheRenderInFlightHasEndedAndDropsIt) {
    HeldRenders& renders = useHeldRenders();
    swapEvery(1);
    clock.advance(0ms);
    ASSERT_TRUE(testsupport::waitUntil([&] { return renders.inFlight() == 1; }));
    const std::string before = newestRecent();

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        creator.stopSwapping();
        stopped = true;
    });
    // The stop has begun; it cannot end while the render is held.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !creator.swapping; }));
    EXPECT_FALSE(stopped);
    renders.release();
    stopper.join();
    EXPECT_EQ(renders.inFlight(), 0u);
    EXPECT_FALSE(creator.instrumentPrepared());
    EXPECT_EQ(clock.pendingCount(), 0u);
    EXPECT_FALSE(advanceSwaps(5000ms));
    EXPECT_EQ(newestRecent(), before);
}

TEST_F(SwapOperations, ElevenSwapsLeaveTheTenNewestRecentsNewestFirst) {
    useQuickRenders();
    std::vector<std::string> ids;
    for (int k = 0; k < 11; ++k) {
        ASSERT_EQ(post("/swapInstrument", R"({"intervalDurationSeconds":0})").body, SUCCESS);
        ids.push_back(newestRecent());
    }
    std::vector<std::string> kept;
    for (const auto& [id, diagram] : *engine.stores().recents.recents()) kept.push_back(id);
    EXPECT_EQ(kept, std::vector<std::string>(ids.rbegin(), ids.rend() - 1));
    awaitNewestTree();
    std::vector<std::string> pushed;
    for (const auto& [id, diagram] : probe(frames().back()).lastTen) pushed.push_back(id);
    EXPECT_EQ(pushed, kept);
}

}  // namespace
