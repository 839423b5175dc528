// The engine switches through the real server, seen the way a client sees
// them: in the next frame of "/ws/performance".
//
// No audio device runs under the tests, so the ring of callback durations
// stays empty and the monitor sends nothing until a test writes it. Each
// reading fills the ring with a load no earlier reading used: the first frame
// carrying that load comes from a round that started after the ring was
// written, so after the requests before it had been answered.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/SocketManager.hpp"
#include "codec/Json.hpp"
#include "engine/Mixer.hpp"
#include "model/PerformanceReport.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/WebSocketTestClient.hpp"

namespace api {
namespace {

class EngineSettingsOperations : public testsupport::LiveTreeServer {
protected:
    std::optional<testsupport::ChannelReader> performance;
    double nextShare = 0.05;

    void SetUp() override {
        LiveTreeServer::SetUp();
        performance.emplace(server.port(), "/ws/performance");
        ASSERT_TRUE(performance->waitOpen());
        ASSERT_TRUE(testsupport::waitUntil([&] { return hub.performanceListeners.size() == 1; }));
    }
    void TearDown() override {
        auto& mixer = engine.mixer();
        engine.monitor().adjustDynamically = false;
        fillRing(0);
        mixer.simdOptimization = true;
        for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i) mixer.voice(i).setPolyphonyCutoff(16);
    }

    static void fillRing(std::int64_t nanoseconds) {
        for (auto& entry : platform::PortAudioInitializer::instance().callbackTimes) entry.store(nanoseconds);
    }

    void expectSuccess(const std::string& path, const std::string& body) {
        const testsupport::HttpReply reply = testsupport::postJson(server.port(), path, body);
        EXPECT_EQ(reply.status, 200) << path << " " << body;
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})") << path << " " << body;
    }

    // The first report measured after this call; `share` of a block sets the
    // load (a fresh one when not given).
    model::PerformanceReport nextReport(std::optional<double> share = std::nullopt) {
        const double load = share.value_or(nextShare);
        nextShare += 0.01;
        fillRing(static_cast<std::int64_t>(load * 21'333'333.0));
        std::optional<model::PerformanceReport> found;
        EXPECT_TRUE(testsupport::waitUntil([&] {
            for (const std::string& frame : performance->frames()) {
                const auto report = codec::json::decode<model::PerformanceReport>(frame);
                if (std::abs(report.averageUsage - load) < 1e-5) {
                    found = report;
                    return true;
                }
            }
            return false;
        })) << "no report at load "
            << load;
        return found.value_or(model::PerformanceReport{});
    }

    void expectEveryVoiceAt(std::int32_t cutoff) {
        for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i)
            EXPECT_EQ(engine.mixer().voice(i).polyphonyCutoff(), cutoff) << "voice " << i;
    }
};

TEST_F(EngineSettingsOperations, TheCutoffIsLimitedToOneToSixteenOnEveryVoice) {
    EXPECT_EQ(nextReport().polyphonyCutoff, 16);  // as the process starts
    const struct { int sent, set; } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {16, 16}, {40, 16}};
    for (const auto c : cases) {
        expectSuccess("/setPolyphonyCutoff", R"({"value":)" + std::to_string(c.sent) + "}");
        expectEveryVoiceAt(c.set);
        const model::PerformanceReport report = nextReport();
        EXPECT_EQ(report.polyphonyCutoff, c.set) << c.sent;
        EXPECT_FALSE(report.adjustDynamically);
    }
}

// While the load sets the cutoff, a set value lasts until the next report;
// switched off, the voices keep the last value the load gave them.
TEST_F(EngineSettingsOperations, LoadAdjustmentOverwritesTheSetCutoff) {
    expectSuccess("/setAdjustDynamically", R"({"on":true})");
    expectSuccess("/setPolyphonyCutoff", R"({"value":2})");
    model::PerformanceReport report = nextReport(0.45);  // 16 - 30 * 0.15 = 11.5
    EXPECT_TRUE(report.adjustDynamically);
    EXPECT_EQ(report.polyphonyCutoff, 11);
    expectEveryVoiceAt(11);

    expectSuccess("/setAdjustDynamically", R"({"on":false})");
    report = nextReport(0.9);
    EXPECT_FALSE(report.adjustDynamically);
    EXPECT_EQ(report.polyphonyCutoff, 11);
    expectEveryVoiceAt(11);

    expectSuccess("/setPolyphonyCutoff", R"({"value":3})");
    EXPECT_EQ(nextReport(0.95).polyphonyCutoff, 3);
}

TEST_F(EngineSettingsOperations, VectorPathsOffShowInTheReportAndTheMixer) {
    EXPECT_TRUE(nextReport().simdOptimization);
    expectSuccess("/setSIMDOptimization", R"({"on":false})");
    EXPECT_FALSE(engine.mixer().simdOptimization);
    EXPECT_FALSE(nextReport().simdOptimization);
    expectSuccess("/setSIMDOptimization", R"({"on":true})");
    EXPECT_TRUE(engine.mixer().simdOptimization);
    EXPECT_TRUE(nextReport().simdOptimization);
}

TEST_F(EngineSettingsOperations, ABodyWithoutItsKeyIsRefusedAndChangesNothing) {
    for (const std::string path : {"/setAdjustDynamically", "/setSIMDOptimization", "/setPolyphonyCutoff"})
        for (const std::string body : {R"({})", R"({"on":null,"value":null})", R"({"enabled":false,"v":3})"})
            EXPECT_EQ(testsupport::postJson(server.port(), path, body).status, 400) << path << " " << body;
    const model::PerformanceReport report = nextReport();
    EXPECT_EQ(report.polyphonyCutoff, 16);
    EXPECT_FALSE(report.adjustDynamically);
    EXPECT_TRUE(report.simdOptimization);
    EXPECT_TRUE(engine.mixer().simdOptimization);
    expectEveryVoiceAt(16);
}

}  // namespace
}  // namespace api
