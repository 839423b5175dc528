#pragma once
// The rendered image of a standard instrument: onset, hold and exit frames.
// The three images are held by shared pointer, never copied, so that clones,
// caches and reconciled children share them.
#include "engine/Instrument/Frame.hpp"
#include "engine/NoteState.hpp"

namespace engine::Instrument {

class StandardInstrument {
public:
    // A null image is taken as an empty one; any lengths are accepted.
    StandardInstrument(SharedFrameImage onset, SharedFrameImage hold, SharedFrameImage exit);
    StandardInstrument(FrameImage onset, FrameImage hold, FrameImage exit);

    SharedFrameImage onsetFrames;
    SharedFrameImage holdFrames;
    SharedFrameImage exitFrames;

    int onsetFrameCount = 0;
    int exitFrameCount = 0;
    NoteState noteState = NoteState::OFF;
};

}  // namespace engine::Instrument
