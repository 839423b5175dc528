/*
 * Checks how AmpInterface spreads one note over the voices of a Mixer, and that a voice failing on
 * note-off does not hold up the others. Each test first puts the voices into chosen states, then
 * sends the note through the interface and reads the first note slot of every voice. No audio is
 * rendered in between, so the slots show what the calls themselves left there.
 */
#include "engine/AmpInterface.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/Mixer.hpp"

namespace engine {
namespace {

// Voice 0 takes the note in its initial state and voice 3 because it is ACTIVE. Voice 5, in GATE,
// and the preview voice must stay untouched.
TEST(AmpInterfaceTest, NoteOnGoesToEveryVoiceThatTakesIt) {
    Mixer mixer;
    mixer.voice(3).setState(VoiceState::ACTIVE);
    mixer.voice(5).setState(VoiceState::GATE);
    mixer.previewVoice().setState(VoiceState::ACTIVE);
    // With an instrument and the ACTIVE state, the preview voice lacks neither, so its silence
    // shows that live notes pass it by.
    mixer.previewVoice().setInstrument(mixer.voice(0).instrument());
    AmpInterface amp(mixer);
    amp.midiNoteOn(62);
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) {
        const bool takes = i == 0 || i == 3;
        EXPECT_EQ(mixer.voice(i).noteInfo(0).state == NoteState::ONSET, takes) << i;
        EXPECT_EQ(mixer.voice(i).noteInfo(0).midiNote, takes ? 62 : 0) << i;
    }
    EXPECT_EQ(mixer.previewVoice().noteInfo(0).state, NoteState::OFF);

    amp.midiNoteOff(62);
    EXPECT_EQ(mixer.voice(0).noteInfo(0).state, NoteState::EXIT);
    EXPECT_EQ(mixer.voice(3).noteInfo(0).state, NoteState::EXIT);
}

// A voice whose note-off fails (here its recorder throws) does not keep the
// note stuck on the voices after it.
TEST(AmpInterfaceTest, NoteOffGuardsEachVoiceOnItsOwn) {
    Mixer mixer;
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) mixer.voice(i).setState(VoiceState::ACTIVE);
    AmpInterface amp(mixer);
    amp.midiNoteOn(70);
    // Set up after the note-on, so the note is already held on these voices. Voices 0 and 4 both
    // have others after them that must still be released.
    for (const std::int32_t failing : {0, 4}) {
        mixer.voice(failing).setState(VoiceState::RECORDING);
        mixer.voice(failing).setNoteRecorder([](std::int32_t, bool on, std::int64_t) {
            if (!on) throw std::runtime_error("recorder gone");
        });
    }
    // The exception must not leave midiNoteOff; its message is expected on stderr instead.
    testing::internal::CaptureStderr();
    amp.midiNoteOff(70);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("recorder gone"), std::string::npos);
    // Includes voices 0 and 4: even where the recorder threw, the note itself must be released.
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i)
        EXPECT_EQ(mixer.voice(i).noteInfo(0).state, NoteState::EXIT) << i;
}

}  // namespace
}  // namespace engine
