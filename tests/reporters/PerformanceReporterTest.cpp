/*
 * Checks how callback durations held in a ring of atomics turn into a load, a polyphony cutoff and
 * a JSON report handed to a push function. The tests write nanosecond times straight into the
 * fixture's ring and call tick() themselves, so one call gives one report; the last test starts
 * the background loop instead. With dynamic adjustment on, the report's cutoff comes from the load
 * and is set on the voices; with it off, the voices are left alone and voice 0 is read.
 */
#include "reporters/PerformanceReporter.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/Mixer.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

using Ring = std::array<std::atomic<std::int64_t>, PerformanceReporter::RING_SIZE>;

// One block lasts 21.333 ms; a callback taking `share` of it, in ns.
std::int64_t nanosFor(double share) { return static_cast<std::int64_t>(share * 21'333'333.0 + 0.5); }

// The reporter is declared last, so it is built after the ring, mixer, mutex and list it uses and
// destroyed before them. Its push function captures this, so a fixture has to stay where it was
// built.
struct Fixture {
    Ring ring{};
    engine::Mixer mixer{std::array<engine::VoiceSetup, engine::Mixer::VOICE_COUNT>{}};
    std::mutex mutex;
    std::vector<std::string> pushed;
    PerformanceReporter reporter{ring, mixer, [this](std::string frame) {
                                     std::lock_guard lock(mutex);
                                     pushed.push_back(std::move(frame));
                                 }};

    // Takes the lock because the loop started by start() may push while a test is counting.
    std::size_t pushes() {
        std::lock_guard lock(mutex);
        return pushed.size();
    }
};

TEST(PerformanceReporterTest, CutoffFollowsTheLoadClampedBeforeTruncation) {
    struct Case {
        float load;
        std::int32_t cutoff;
    };
    // Between loads 0.3 and 0.7 the cutoff falls from 16 to 4, 3 for each 0.1: 0.35 gives 14.5,
    // truncated to 14. Outside that span it is held at the ends, so 3.0 still gives 4.
    for (const Case c : {Case{0.0f, 16}, Case{0.2f, 16}, Case{0.3f, 16}, Case{0.35f, 14}, Case{0.4f, 13},
                         Case{0.5f, 10}, Case{0.6f, 7}, Case{0.7f, 4}, Case{0.8f, 4}, Case{3.0f, 4}})
        EXPECT_EQ(PerformanceReporter::cutoffForLoad(c.load), c.cutoff) << c.load;
}

TEST(PerformanceReporterTest, NoReportBeforeTheFirstCallback) {
    Fixture f;
    EXPECT_EQ(PerformanceReporter::loadOf(f.ring), std::nullopt);
    EXPECT_EQ(f.reporter.tick(), std::nullopt);
    EXPECT_EQ(f.pushes(), 0u);
}

// Dynamic adjustment sets all eight voices (not the preview) from the load.
TEST(PerformanceReporterTest, LoadSetsTheCutoffWhileAdjustingDynamically) {
    struct Case {
        std::vector<double> shares;  // the ring's written entries, the rest 0
        float load;
        std::int32_t cutoff;
    };
    const std::vector<Case> cases{
        {std::vector<double>(20, 0.5), 0.5f, 10},
        {{0.2, 0.6}, 0.4f, 13},  // only the entries written count
        {{0.1}, 0.1f, 16},
        {{0.8, 0.8, 0.8}, 0.8f, 4},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Zero marks a slot without a callback. Shares 0.2 and 0.6 average to 0.4, hence 13;
        // spread over the whole ring the load would fall below 0.3 and give 16.
        for (std::size_t i = 0; i < c.shares.size(); ++i) f.ring[i] = nanosFor(c.shares[i]);
        f.reporter.adjustDynamically = true;
        f.reporter.simdOptimization = false;
        const auto report = f.reporter.tick();
        ASSERT_TRUE(report.has_value());
        EXPECT_NEAR(report->averageUsage, c.load, 1e-6f);
        EXPECT_EQ(report->polyphonyCutoff, c.cutoff);
        EXPECT_TRUE(report->adjustDynamically);
        EXPECT_FALSE(report->simdOptimization);
        EXPECT_FALSE(f.mixer.simdOptimization);  // the monitor's flag is the mixer's switch
        for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i)
            EXPECT_EQ(f.mixer.voice(i).polyphonyCutoff(), c.cutoff);
        EXPECT_EQ(f.mixer.previewVoice().polyphonyCutoff(), 16);

        ASSERT_EQ(f.pushes(), 1u);
        const std::string& text = f.pushed[0];
        EXPECT_EQ(codec::json::decode<model::PerformanceReport>(text), *report);
        // The decoded report would be equal in any key order, so the order is checked on the text.
        EXPECT_EQ(text.find("{\"averageUsage\":"), 0u);
        EXPECT_LT(text.find("\"polyphonyCutoff\""), text.find("\"adjustDynamically\""));
        EXPECT_LT(text.find("\"adjustDynamically\""), text.find("\"simdOptimization\""));
    }
}

TEST(PerformanceReporterTest, WithoutAdjustmentReportsVoiceZerosCutoff) {
    Fixture f;
    f.ring[3] = nanosFor(0.9);
    // 3 lies below the lowest cutoff a load can give, so it can only have come from the voice; a
    // load of 0.9 would have given 4.
    for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i) f.mixer.voice(i).setPolyphonyCutoff(3);
    const auto report = f.reporter.tick();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->polyphonyCutoff, 3);
    EXPECT_FALSE(report->adjustDynamically);
    EXPECT_EQ(f.mixer.voice(7).polyphonyCutoff(), 3);
}

TEST(PerformanceReporterTest, TheLoopPushesOnceCallbacksHaveRun) {
    Fixture f;
    f.reporter.start();
    f.reporter.start();  // once only
    f.ring[0] = nanosFor(0.25);
    // Waiting for a second push shows that the loop repeats.
    EXPECT_TRUE(testsupport::waitUntil([&] { return f.pushes() >= 2; }));
}

}  // namespace
}  // namespace reporters
