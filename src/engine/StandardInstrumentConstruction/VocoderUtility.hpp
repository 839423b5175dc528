#pragma once
// Pitch detection for recorded samples: the loudest stretch of up to 4,096
// samples within the first second, a harmonic product spectrum, and the
// nearest equal-tempered MIDI note.
#include <span>

namespace engine::StandardInstrumentConstruction {

class VocoderUtility {
public:
    VocoderUtility() = delete;

    // The frequency (Hz) of the MIDI note, 0 to 127, nearest to the pitch of
    // mono samples at 48,000 Hz; any length, none included. Prints one
    // "[VocoderUtility]" line with what it found.
    static float extractFundamental(std::span<const float> samples);
};

}  // namespace engine::StandardInstrumentConstruction
