// The control surface through its real entry: input records written into a
// named pipe that the keyboard/HID reader serves, the real server on a
// loopback port with "/ws" and "/ws/midi" clients, files under a temporary
// storage root and the saves on a manual clock.
#include "api/ControlSurface.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/SocketManager.hpp"
#include "engine/VoiceState.hpp"
#include "support/LiveControlServer.hpp"

namespace {

using engine::VoiceState;
using testsupport::buttonMapping;

class ControlSurface : public testsupport::LiveControlServer {
protected:
    // Waits for the frame count to reach `count` and returns it.
    std::size_t settled(std::size_t count) {
        EXPECT_TRUE(testsupport::waitUntil([&] { return frames().size() >= count; })) << frames().size();
        EXPECT_EQ(frames().size(), count);
        return frames().size();
    }
    std::optional<VoiceState> stateOf(int voiceIndex) {
        const auto stored = snapshot(voiceIndex);
        return stored ? std::optional(stored->voiceState) : std::nullopt;
    }
};

TEST_F(ControlSurface, KeyboardAsMidiPlaysMappedKeysOnceAndReleasesHeldKeysWhenSwitchedOff) {
    testsupport::ChannelReader midi(server.port(), "/ws/midi");
    ASSERT_TRUE(midi.waitOpen());
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.midiListeners.size() >= 1; }));
    expectSuccess("/setKeyboardAsMidi", R"({"enabled":true})");
    std::size_t count = settled(2);
    EXPECT_TRUE(latest().cursorState.keyboardAsMidi);

    press(30);
    ASSERT_TRUE(testsupport::waitUntil([&] { return midi.frames().size() == 1; }));
    EXPECT_EQ(soundingNotes(0), std::vector<int>{58});
    press(30);     // a second keyboard's press of a key already held
    press(30, 2);  // a repeat
    release(30);
    // Without a note, even in learn: neither played nor learned. The button
    // after it is learned, so the key was handled before it.
    expectSuccess("/startInputLearn", "{}");
    press(57);
    press(300);
    count = settled(count + 1);
    EXPECT_EQ(latest().learnedTrigger, api::tree::LearnedTrigger(platform::HidButtonTrigger{300}));

    press(31);
    ASSERT_TRUE(testsupport::waitUntil([&] { return midi.frames().size() == 3; }));
    EXPECT_EQ(soundingNotes(0), std::vector<int>{59});
    // Switching off pushes twice; the second may merge into the first's frame.
    const auto asked = hub.pushesAsked();
    expectSuccess("/setKeyboardAsMidi", R"({"enabled":false})");
    awaitNewestTree();
    EXPECT_EQ(hub.pushesAsked() - asked, 2u);
    const auto pushes = pushesAfter(count, frames().size() - count);
    ASSERT_FALSE(pushes.empty());
    for (const auto& pushed : pushes) EXPECT_FALSE(pushed.cursorState.keyboardAsMidi);
    ASSERT_TRUE(testsupport::waitUntil([&] { return midi.frames().size() == 4; }));
    EXPECT_EQ(midi.frames(), (std::vector<std::string>{R"({"on":true,"note":58})", R"({"on":false,"note":58})",
                                                       R"({"on":true,"note":59})", R"({"on":false,"note":59})"}));
    EXPECT_TRUE(soundingNotes(0).empty());
}

TEST_F(ControlSurface, ALearnedPressIsPublishedInsteadOfActingAndItsReleaseActs) {
    setMappings("[" + buttonMapping(300, "SelectVoice3", "SelectVoice5") + "]");
    std::size_t count = settled(2);
    const auto reply = testsupport::httpRequest(server.port(), "GET", "/startInputLearn");
    EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");

    press(300);
    auto pushes = pushesAfter(count, 1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].learnedTrigger, api::tree::LearnedTrigger(platform::HidButtonTrigger{300}));
    EXPECT_EQ(pushes[0].cursorState.cursoredVoiceIndex, 0);
    release(300);  // learn is over: the release takes the mapping
    pushes = pushesAfter(count + 1, 1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].cursorState.cursoredVoiceIndex, 5);
    press(300);
    pushes = pushesAfter(count + 2, 1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].cursorState.cursoredVoiceIndex, 3);

    // A keyboard key is learned as its code in text.
    expectSuccess("/startInputLearn", "{}");
    press(30);
    pushes = pushesAfter(count + 3, 1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].learnedTrigger, api::tree::LearnedTrigger(platform::KeyboardKeyTrigger{"30"}));
}

TEST_F(ControlSurface, ACycleButtonCountsItsPressesRepeatsIncludedAndIgnoresReleases) {
    setMappings("[" + buttonMapping(288, "CycleCursoredVoiceByCCValue") + "]");
    const std::size_t count = settled(2);
    const auto asked = hub.pushesAsked();
    for (int k = 0; k < 9; ++k) {
        press(288, k % 3 == 2 ? 2 : 1);  // a held button repeats its press
        if (k % 3 == 0) release(288);
    }
    // A push per press; presses that come while one runs merge into the next.
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.pushesAsked() - asked == 9; })) << hub.pushesAsked() - asked;
    hub.awaitPushes();
    EXPECT_EQ(hub.pushesAsked() - asked, 9u);
    // The ninth press leaves the tree as the first did, so a client still
    // behind shows the newest-looking tree early: wait for every frame.
    awaitFramesArrived();
    const auto pushes = pushesAfter(count, frames().size() - count);
    const std::vector<int> cycle{1, 2, 3, 4, 5, 6, 7, 0, 1};
    std::size_t at = 0;
    std::optional<int> previous;
    for (const auto& pushed : pushes) {
        const int cursor = pushed.cursorState.cursoredVoiceIndex;
        if (cursor == previous) continue;  // the waiting's own two frames repeat the last
        previous = cursor;
        while (at < cycle.size() && cycle[at] != cursor) ++at;
        ASSERT_LT(at++, cycle.size()) << "a cursor out of the presses' order";
    }
    EXPECT_EQ(latest().cursorState.cursoredVoiceIndex, 1);  // the last press
}

TEST_F(ControlSurface, ARecordedMacroIsSavedAfterTheDelayAndReplaysItsSteps) {
    setMappings("[" + buttonMapping(300, "ArmMacroRecord") + "," + buttonMapping(301, "SelectVoice2") + "," +
                buttonMapping(302, "ToggleMuteCursoredVoice") + "," + buttonMapping(303, "SelectMacroFromBankSlot0") +
                "," + buttonMapping(304, "SelectVoice0") + "]");
    settled(2);
    clock.advance(std::chrono::milliseconds(2000));  // the mapping's own save
    ASSERT_EQ(stateOf(2).value_or(VoiceState::MUTED), VoiceState::MUTED);

    for (int code : {300, 301, 302}) press(static_cast<std::uint16_t>(code));
    ASSERT_TRUE(testsupport::waitUntil([&] { return stateOf(2) == VoiceState::ACTIVE; }));  // ran while recorded
    press(303);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !latest().bankState.macroBank.empty(); }));
    EXPECT_EQ(latest().cursorState.armState, model::ArmStateSnapshot::IDLE);
    // The banks' save, beside the voices' (the mute), both on the clock.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingCount() == 2; }));

    const auto banks = library.file("control_banks");
    clock.advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(std::filesystem::exists(banks));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(testsupport::readFile(banks),
              R"({"instrumentBank":{},"sequenceBank":{},"mixBank":{},"macroBank":{"0":[)"
              R"({"action":"SelectVoice2","ccValue":0},{"action":"ToggleMuteCursoredVoice","ccValue":0}]}})");

    press(304);
    ASSERT_TRUE(testsupport::waitUntil([&] { return latest().cursorState.cursoredVoiceIndex == 0; }));
    press(303);
    // The store's state leads the frames: wait for both.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return stateOf(2) == VoiceState::MUTED && latest().cursorState.cursoredVoiceIndex == 2; }));
}

// A hand-edited file: a macro that selects its own slot and a negative value.
TEST_F(ControlSurface, AfterARestartMappingsActOnTheStoredBanksWhichAreShownOnlyAfterAChange) {
    setMappings("[" + buttonMapping(300, "SelectMacroFromBankSlot1") + "," +
                buttonMapping(301, "SelectInstrumentFromBankSlot0") + "," +
                buttonMapping(302, "SelectInstrumentFromBankSlot5") + "," + buttonMapping(303, "ArmMacroRecord") + "," +
                buttonMapping(304, "SelectMacroFromBankSlot2") + "]");
    settled(2);
    clock.advance(std::chrono::milliseconds(2000));
    testsupport::writeFile(library.file("control_banks"),
                           R"({"instrumentBank":{"0":{"type":"Sampler","id":"s1","name":"Kept"}},)"
                           R"("macroBank":{"1":[{"action":"CycleCursoredVoiceByCCValue","ccValue":-1},)"
                           R"({"action":"ToggleMuteCursoredVoice"},{"action":"SelectMacroFromBankSlot1"}]}})");
    restartEngine();

    press(300);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return stateOf(7) == VoiceState::ACTIVE && latest().cursorState.cursoredVoiceIndex == 7; }));
    press(301);
    ASSERT_TRUE(testsupport::waitUntil([&] { return latest().cursorState.cursoredInstrumentId == "s1"; }));
    press(302);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !latest().cursorState.cursoredInstrumentId; }));
    EXPECT_NE(frames().back().find(R"("cursoredInstrumentId":null)"), std::string::npos);
    EXPECT_EQ(latest().bankState, model::BankState{});
    EXPECT_EQ(stateOf(7), VoiceState::ACTIVE);  // the macro ran once

    press(303);
    press(304);  // an empty recording into slot 2: the first change of the banks
    ASSERT_TRUE(testsupport::waitUntil([&] { return latest().bankState.macroBank.size() == 2; }));
    const model::BankState shown = latest().bankState;
    EXPECT_EQ(shown.instrumentBank.size(), 1u);
    ASSERT_NE(shown.macroBank.find("1"), nullptr);
    EXPECT_EQ(shown.macroBank.find("1")->size(), 3u);
    EXPECT_EQ(shown.macroBank.find("2")->size(), 0u);
}

TEST_F(ControlSurface, ABankWriteStoresWhatTheCursorHoldsAndStaysArmedWhenItHoldsNothing) {
    setMappings("[" + buttonMapping(300, "ArmBankWrite") + "," + buttonMapping(301, "SelectInstrumentFromBankSlot0") +
                "," + buttonMapping(302, "SelectSequenceFromBankSlot2") + "," +
                buttonMapping(303, "CycleCursoredSequenceByCCValue") + "]");
    for (const char* id : {"a", "b"})
        expectSuccess("/addSequence", std::string(R"({"sequence":{"name":"N","id":")") + id + R"(","sequence":{}}})");
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() == 4; }));

    // Voice 0 plays the built-in saw and no sequence is cursored: nothing to store.
    press(300);
    press(301);
    press(302);
    press(303);  // the first press selects the second stored sequence
    ASSERT_TRUE(testsupport::waitUntil([&] { return latest().cursorState.cursoredSequenceId == "b"; }));
    EXPECT_EQ(latest().cursorState.armState, model::ArmStateSnapshot::BANK_WRITE);
    EXPECT_EQ(latest().bankState, model::BankState{});

    press(302);
    ASSERT_TRUE(testsupport::waitUntil([&] { return latest().bankState.sequenceBank.size() == 1; }));
    ASSERT_NE(latest().bankState.sequenceBank.find("2"), nullptr);
    EXPECT_EQ(latest().bankState.sequenceBank.find("2")->id, "b");
    EXPECT_EQ(latest().cursorState.armState, model::ArmStateSnapshot::IDLE);
}

TEST_F(ControlSurface, ThePeerCursorKeepsForwardableActionsOffThisInstanceOnlyForAConfiguredPeer) {
    setMappings("[" + buttonMapping(300, "SelectPeerFromBankSlot0") + "," +
                    buttonMapping(301, "SelectPeerFromBankSlot1") + "," +
                    buttonMapping(302, "ToggleMuteCursoredVoice") + "," + buttonMapping(303, "SelectVoice3") + "]",
                R"([{"address":"http://127.0.0.1:9","name":"B"}])");
    settled(2);
    const auto before = stateOf(0);

    press(300);
    press(302);  // goes to the peer
    press(303);  // stays here
    ASSERT_TRUE(testsupport::waitUntil([&] { return latest().cursorState.cursoredVoiceIndex == 3; }));
    EXPECT_EQ(latest().cursorState.cursoredPeerIndex, 1);
    EXPECT_EQ(stateOf(0), before);

    press(301);  // past the end of the peer list: everything runs here
    press(302);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return stateOf(3) == VoiceState::ACTIVE && latest().cursorState.cursoredPeerIndex == 2; }));
}

}  // namespace
