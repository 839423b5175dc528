#pragma once
// The note entry points of request execution, the computer keyboard and the
// peer follower: a note goes to all eight mixer voices (never the preview).
#include <cstdint>

namespace engine {

class Mixer;

class AmpInterface {
public:
    explicit AmpInterface(Mixer& mixer) : mixer_(mixer) {}

    // startNote(note, false) on voices 0 to 7 in order.
    void midiNoteOn(std::int32_t note);
    // releaseNote(note) on voices 0 to 7 in order. Each voice is guarded on
    // its own: a failure is printed to stderr and the other voices are still
    // released, so no note stays stuck.
    void midiNoteOff(std::int32_t note) noexcept;

private:
    Mixer& mixer_;
};

}  // namespace engine
