// The sequence operations through the real server on a loopback port, on a
// storage root of their own, with the players on a manual clock: what each
// answers, what it changes and whether it pushes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/SharedModels/SequenceMessages.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/LiveSequencesServer.hpp"

namespace {

using namespace std::chrono_literals;
using engine::NoteState;
using engine::VoiceState;

// Step 0 sounds 60 and 64 from 0 to 500 ms, step 1 sounds 67 from 1000 to 1250 ms. The clock
// advances in the tests below are taken from these times, so a change here must be carried over to
// them.
const std::string CHORD_THEN_NOTE =
    R"({"sequence":{"name":"Tune","id":"tune","sequence":{"clockTime":0,"steps":[)"
    R"({"startTime":0,"children":[{"midiNote":60,"durationMs":500},{"midiNote":64,"durationMs":500}],"restMs":0},)"
    R"({"startTime":1000,"children":[{"midiNote":67,"durationMs":250}],"restMs":0}]}}})";

// Builds the whole answer body as text. Bodies are compared character for character, so key order
// and the absence of blanks matter, and the error name is inserted without escaping.
std::string failure(const char* error) { return std::string(R"({"isSuccessful":false,"error":")") + error + "\"}"; }

// Reads the steps straight from the engine's store instead of asking the server, so a test can
// compare what was answered with what was really stored.
class SequenceOperations : public testsupport::LiveSequencesServer {
protected:
    // "start+rest[note/duration ...]" per step.
    std::string stepsOf(const std::string& id) {
        const auto record = engine.stores().sequences.fetchById(id);
        // An unknown id must differ from a sequence without steps, which gives an empty text.
        if (!record) return "(none)";
        std::string text;
        for (const auto& step : *record->sequence->steps()) {
            // The text is empty only before the first step, so every later step gets a blank in
            // front. A step at 100 with rest 0 and notes 60 for 100 ms and 64 for 200 ms reads
            // "100+0[60/100 64/200]".
            text.append(text.empty() ? "" : " ").append(std::to_string(step->startTime()));
            text.append("+").append(std::to_string(step->restMs())).append("[");
            for (const auto& child : *step->children()) {
                // A bracket as the last character means that no child of this step has been
                // written yet, so no blank is needed.
                text.append(text.back() == '[' ? "" : " ").append(std::to_string(child.midiNote));
                text.append("/").append(std::to_string(child.durationMs));
            }
            text += "]";
        }
        return text;
    }
};

// The rows run in order on one sequence, each starting from the steps the row before left behind.
// Moving, adding or removing a row that changes something shifts the expected steps of those after
// it.
TEST_F(SequenceOperations, StepEditsAnswerWhatIsMissingAndOnlyAChangePushes) {
    const auto created = testsupport::httpRequest(server.port(), "GET", "/createSequence");
    ASSERT_EQ(created.status, 200);
    // The id comes from the answer, so the requests below have to be put together at run time.
    const std::string id = codec::json::decode<api::CreateSequenceResponse>(created.body).sequenceId;
    // Also proves that the sequence was stored, since an unknown id would give "(none)".
    ASSERT_EQ(stepsOf(id), "");
    // Both prefixes are unfinished objects ending in a comma; each row adds its remaining keys and
    // the closing brace.
    const std::string sid = R"({"sequenceId":")" + id + R"(",)";
    const std::string missing = R"({"sequenceId":"missing",)";

    // The steps column describes the created sequence even in rows that address the missing one.
    // Deleting child 0 moves 65 to index 0, which is why child 1 is not found afterwards. Adding a
    // child to a missing step answers success, while the other edits name the missing step. The
    // last row combines a missing sequence with index -1 and expects the 500, which shows that the
    // index is checked first.
    const struct {
        const char* path;
        std::string body;
        std::string answer;  // empty: the server's error answer, 500
        const char* steps;   // afterwards
    } edits[] = {
        {"/addStep", sid + R"("Step":{"startTime":100,"children":[{"midiNote":60,"durationMs":100}]}})", SUCCESS,
         "100+0[60/100]"},
        {"/addStepChild", sid + R"("stepIndex":0,"note":64,"durationMs":200})", SUCCESS, "100+0[60/100 64/200]"},
        {"/replaceStepChild", sid + R"("stepIndex":0,"childIndex":1,"note":65,"durationMs":-5})", SUCCESS,
         "100+0[60/100 65/-5]"},
        {"/setRest", sid + R"("stepIndex":0,"ms":300})", SUCCESS, "100+300[60/100 65/-5]"},
        {"/deleteStepChild", sid + R"("stepIndex":0,"childIndex":0})", SUCCESS, "100+300[65/-5]"},
        // Missing: nothing changes, nothing is pushed.
        {"/addStepChild", sid + R"("stepIndex":1,"note":64,"durationMs":200})", SUCCESS, "100+300[65/-5]"},
        {"/replaceStepChild", sid + R"("stepIndex":0,"childIndex":1,"note":1,"durationMs":1})",
         failure("CHILD_NOT_FOUND"), "100+300[65/-5]"},
        {"/deleteStepChild", sid + R"("stepIndex":0,"childIndex":1})", failure("CHILD_NOT_FOUND"), "100+300[65/-5]"},
        {"/replaceStepChild", sid + R"("stepIndex":1,"childIndex":0,"note":1,"durationMs":1})",
         failure("STEP_NOT_FOUND"), "100+300[65/-5]"},
        {"/deleteStepChild", sid + R"("stepIndex":1,"childIndex":0})", failure("STEP_NOT_FOUND"), "100+300[65/-5]"},
        {"/setRest", sid + R"("stepIndex":1,"ms":1})", failure("STEP_NOT_FOUND"), "100+300[65/-5]"},
        {"/addStep", missing + R"("Step":{}})", failure("SEQUENCE_NOT_FOUND"), "100+300[65/-5]"},
        {"/addStepChild", missing + R"("stepIndex":0,"note":1,"durationMs":1})", failure("SEQUENCE_NOT_FOUND"),
         "100+300[65/-5]"},
        {"/replaceStepChild", missing + R"("stepIndex":0,"childIndex":0,"note":1,"durationMs":1})",
         failure("SEQUENCE_NOT_FOUND"), "100+300[65/-5]"},
        {"/deleteStepChild", missing + R"("stepIndex":0,"childIndex":0})", failure("SEQUENCE_NOT_FOUND"),
         "100+300[65/-5]"},
        {"/setRest", missing + R"("stepIndex":0,"ms":1})", failure("SEQUENCE_NOT_FOUND"), "100+300[65/-5]"},
        // Negative indexes are refused before anything is looked at.
        {"/addStepChild", sid + R"("stepIndex":-1,"note":1,"durationMs":1})", "", "100+300[65/-5]"},
        {"/replaceStepChild", sid + R"("stepIndex":0,"childIndex":-1,"note":1,"durationMs":1})", "", "100+300[65/-5]"},
        {"/deleteStepChild", sid + R"("stepIndex":-1,"childIndex":0})", "", "100+300[65/-5]"},
        {"/setRest", missing + R"("stepIndex":-1,"ms":1})", "", "100+300[65/-5]"},
    };
    std::string before = stepsOf(id);
    for (const auto& edit : edits) {
        SCOPED_TRACE(std::string(edit.path) + " " + edit.body);
        testsupport::HttpReply reply;
        // The request runs inside the callback so that only pushes it causes are counted; the
        // reply is captured by reference to outlive the call.
        const std::size_t pushes = pushesOf([&] { reply = post(edit.path, edit.body); });
        if (edit.answer.empty()) {
            EXPECT_EQ(reply.status, 500);
        } else {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, edit.answer);
        }
        EXPECT_EQ(stepsOf(id), edit.steps);
        // The expected count follows from the stored steps, not from the answer: adding a child to
        // step 1 succeeds but changes nothing, so it must push nothing.
        EXPECT_EQ(pushes, stepsOf(id) == before ? 0u : 1u);
        // Has to come after the push check, which still needs the steps from before this request.
        before = stepsOf(id);
    }
}

// A miss leaves the voice as it was: still playing its sequence, which goes
// on, also after the sequence is deleted.
TEST_F(SequenceOperations, APlayThatMissesLeavesTheVoiceAsItWasAndADeletedSequencePlaysOn) {
    expectSuccess("/toggleMute", R"({"voiceIndex":2})");
    expectSuccess("/addSequence", CHORD_THEN_NOTE);
    expectSuccess("/playSequence", R"({"sequenceId":"tune","voiceIndex":2})");
    // Moves no time but lets work due at this instant run, so the chord of step 0 sounds.
    clock.advance(0ms);
    ASSERT_EQ(soundingNotes(2), (std::vector<int>{60, 64}));

    // The tune has steps 0 and 1, so index 2 is the first that is not found, whereas -1 gets the
    // error answer. Voice indexes -1, 8 and 9 are refused the same way, even with a sequence that
    // exists.
    const struct {
        const char* path;
        const char* body;
        std::string answer;  // empty: the server's error answer, 500
    } misses[] = {
        {"/playSequence", R"({"sequenceId":"missing","voiceIndex":2})", failure("SEQUENCE_NOT_FOUND")},
        {"/playSequenceOnVoiceFromStep", R"({"sequenceId":"missing","voiceIndex":2,"stepIndex":0})",
         failure("SEQUENCE_NOT_FOUND")},
        {"/playSequenceOnVoiceFromStep", R"({"sequenceId":"tune","voiceIndex":2,"stepIndex":2})",
         failure("STEP_NOT_FOUND")},
        {"/playStepOneShot", R"({"sequenceId":"missing","stepIndex":0,"voiceIndex":2})", failure("SEQUENCE_NOT_FOUND")},
        {"/playStepOneShot", R"({"sequenceId":"tune","stepIndex":2,"voiceIndex":2})", failure("STEP_NOT_FOUND")},
        {"/playSequenceOnVoiceFromStep", R"({"sequenceId":"tune","voiceIndex":2,"stepIndex":-1})", ""},
        {"/playSequenceOnVoiceFromStep", R"({"sequenceId":"tune","voiceIndex":8,"stepIndex":0})", ""},
        {"/playSequence", R"({"sequenceId":"tune","voiceIndex":-1})", ""},
        {"/playStepOneShot", R"({"sequenceId":"tune","stepIndex":0,"voiceIndex":9})", ""},
        {"/playStepOneShot", R"({"sequenceId":"tune","stepIndex":-1,"voiceIndex":2})", ""},
        {"/stopPlayback", R"({"voiceIndex":8})", ""},
        {"/recordingControl", R"({"start":true,"voiceIndex":8,"sequenceId":null})", ""},
    };
    for (const auto& miss : misses) {
        SCOPED_TRACE(std::string(miss.path) + " " + miss.body);
        // Taken right before the request. The clock stands still throughout the loop, so a
        // different count afterwards would come from the request.
        const std::size_t tasks = clock.pendingCount();
        testsupport::HttpReply reply;
        EXPECT_EQ(pushesOf([&] { reply = post(miss.path, miss.body); }), 0u);
        if (miss.answer.empty()) {
            EXPECT_EQ(reply.status, 500);
        } else {
            EXPECT_EQ(reply.body, miss.answer);
        }
        EXPECT_EQ(clock.pendingCount(), tasks);  // nothing started, nothing cancelled
        EXPECT_EQ(voice(2).state(), VoiceState::PLAYING_SEQUENCE);
        EXPECT_EQ(engine.stores().voices.activeSequences()->at(2), "tune");
    }

    EXPECT_EQ(pushesOf([&] { expectSuccess("/deleteSequence", R"({"id":"tune"})"); }), 1u);
    EXPECT_FALSE(engine.stores().sequences.fetchById("tune"));
    // The chord ended at 500 ms and step 1 starts at 1000, so 67 is the only note left, played
    // from a sequence the store no longer holds.
    clock.advance(1000ms);
    EXPECT_EQ(soundingNotes(2), std::vector<int>{67});
    // The pushed state keeps naming the deleted id for as long as the voice plays it.
    EXPECT_EQ(pushedSnapshots()[2].activeSequenceId, "tune");
    // At 1000 + 250 = 1250 ms the last note ends, and with it the playback and the voice's entry
    // among the active sequences.
    clock.advance(250ms);
    EXPECT_EQ(voice(2).state(), VoiceState::ACTIVE);
    EXPECT_FALSE(engine.stores().voices.activeSequences()->contains(2));
}

TEST_F(SequenceOperations, AStepPlayedOnceLeavesTheVoiceAloneAndPlayingFromAStepUnmutesUntilTheEnd) {
    expectSuccess("/addSequence", CHORD_THEN_NOTE);
    // Unlike starting a sequence, a single step does not show in the pushed state, hence no push.
    EXPECT_EQ(
        pushesOf([&] { expectSuccess("/playStepOneShot", R"({"sequenceId":"tune","stepIndex":1,"voiceIndex":0})"); }),
        0u);
    // Step 1 starts at 1000 ms within the tune, but played on its own it sounds without that wait.
    clock.advance(0ms);
    EXPECT_EQ(soundingNotes(0), std::vector<int>{67});
    expectSuccess("/stopPlayback", R"({"voiceIndex":0})");  // no playback of its own to stop
    EXPECT_EQ(voice(0).state(), VoiceState::ACTIVE);
    // The note lasts 250 ms: still sounding at 249, gone at 250. This shows that the stop request
    // above did not cut it short.
    clock.advance(249ms);
    EXPECT_EQ(soundingNotes(0), std::vector<int>{67});
    clock.advance(1ms);
    EXPECT_EQ(soundingNotes(0), std::vector<int>{});

    // Voice 3 is muted: from step 1 its note sounds at once, and the voice is
    // active, not muted, once the sequence is over.
    ASSERT_EQ(voice(3).state(), VoiceState::MUTED);
    expectSuccess("/playSequenceOnVoiceFromStep", R"({"sequenceId":"tune","voiceIndex":3,"stepIndex":1})");
    EXPECT_EQ(voice(3).state(), VoiceState::PLAYING_SEQUENCE);
    // The start time of the chosen step counts as zero, so 67 sounds now and not after 1000 ms.
    clock.advance(0ms);
    EXPECT_EQ(soundingNotes(3), std::vector<int>{67});
    clock.advance(250ms);
    EXPECT_EQ(soundingNotes(3), std::vector<int>{});
    EXPECT_EQ(voice(3).state(), VoiceState::ACTIVE);
}

}  // namespace
