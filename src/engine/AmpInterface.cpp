/*
 * Fans one note call out to the mixer's voices in index order, where only the release is guarded
 * against a voice that throws.
 */
#include "engine/AmpInterface.hpp"

#include <cstdio>
#include <exception>

#include "engine/Mixer.hpp"
#include "platform/TypeName.hpp"

namespace engine {

void AmpInterface::midiNoteOn(std::int32_t note) {
    // An exception from a voice leaves this loop, so the voices after it don't start the note.
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) mixer_.voice(i).startNote(note, false);
}

void AmpInterface::midiNoteOff(std::int32_t note) noexcept {
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) {
        // The try sits inside the loop so that a throw ends one voice's turn only; escaping this
        // noexcept function would terminate the program.
        try {
            mixer_.voice(i).releaseNote(note);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "midiNoteOff: voice %d failed: %s\n", i, platform::messageOf(e).c_str());
        } catch (...) {
            std::fprintf(stderr, "midiNoteOff: voice %d failed\n", i);
        }
    }
}

}  // namespace engine
