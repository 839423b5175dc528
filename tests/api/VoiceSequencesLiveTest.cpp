// A recording over HTTP through the real server on a loopback port and the
// process's voice store and recorder, on a storage root of their own: what it
// prints, what the "/ws" tree shows of it, and what a restart reads back. The
// same operations on the stores alone: tests/sequences/VoiceSequencesTest.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reporters/SequencesReporter.hpp"
#include "support/LiveSequencesServer.hpp"
#include "support/NotesOf.hpp"

namespace {

using namespace std::chrono_literals;
using engine::VoiceState;

std::string recordingBody(bool start, int voice, const std::string& sequenceId = "null") {
    return std::string(R"({"start":)") + (start ? "true" : "false") + R"(,"voiceIndex":)" + std::to_string(voice) +
           R"(,"sequenceId":)" + sequenceId + "}";
}

using testsupport::notesOf;

using VoiceSequences = testsupport::LiveSequencesServer;

TEST_F(VoiceSequences, ARecordingOverHttpIsPrintedStoredAsANewSequenceAndThereAfterARestart) {
    expectSuccess("/recordingControl", recordingBody(true, 0));
    EXPECT_EQ(voice(0).state(), VoiceState::RECORDING);
    post("/midiNoteOn", R"({"note":60})");
    // Recording takes the wall clock: the note is held for real.
    std::this_thread::sleep_for(300ms);
    post("/midiNoteOff", R"({"note":60})");

    testing::internal::CaptureStdout();
    const std::size_t pushes = pushesOf([&] { expectSuccess("/recordingControl", recordingBody(false, 0)); });
    const std::string printed = testing::internal::GetCapturedStdout();
    std::smatch lines;
    ASSERT_TRUE(std::regex_search(printed, lines, std::regex("Step at 0 ms, rest 0 ms:\n  Note 60 for (\\d+) ms\n")))
        << printed;
    EXPECT_GE(std::stoi(lines[1]), 300);
    EXPECT_EQ(voice(0).state(), VoiceState::ACTIVE);

    // The sequences twice (a new empty one, then the recording in it), the voices once.
    ASSERT_EQ(pushes, 3u);
    const std::vector<std::string> all = frames();
    const auto sequencesIn = [&](std::size_t fromEnd) {
        struct Probe {
            api::tree::Sequences sequences;
            static constexpr auto fields() { return std::tuple{codec::json::field("sequences", &Probe::sequences)}; }
        };
        return codec::json::decode<Probe>(all[all.size() - 1 - fromEnd]).sequences;
    };
    const auto created = sequencesIn(3), recorded = sequencesIn(2), voices = sequencesIn(1);
    ASSERT_EQ(created.size(), 1u);
    const auto& [id, empty] = *created.begin();
    EXPECT_EQ(notesOf(*empty.sequence), "");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded.begin()->second.name, empty.name);
    EXPECT_EQ(notesOf(*recorded.at(id).sequence), "0[60]");
    EXPECT_EQ(codec::json::encode(voices), codec::json::encode(recorded));

    restartEngine();
    const auto reloaded = engine.stores().sequences.fetchById(id);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(codec::json::encode(*reloaded), codec::json::encode(recorded.at(id)));
}

}  // namespace
