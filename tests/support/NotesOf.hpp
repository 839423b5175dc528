#pragma once
// What a voice sounds and what a sequence holds, as the short lists and texts
// the tests compare.
#include <string>
#include <vector>

#include "engine/NoteState.hpp"
#include "engine/Voice.hpp"
#include "model/Sequence.hpp"

namespace testsupport {

// The notes the voice sounds and has not released, in slot order.
inline std::vector<int> soundingNotes(engine::Voice& voice) {
    std::vector<int> notes;
    for (int slot = 0; slot < engine::Voice::NOTE_SLOTS; ++slot) {
        const auto info = voice.noteInfo(slot);
        if (info.state == engine::NoteState::ONSET || info.state == engine::NoteState::HOLD)
            notes.push_back(info.midiNote);
    }
    return notes;
}

// "start[note note ...]" per step; durations left out.
inline std::string notesOf(const model::Sequence& sequence) {
    std::string text;
    for (const auto& step : *sequence.steps()) {
        text.append(text.empty() ? "" : " ").append(std::to_string(step->startTime())).append("[");
        for (const auto& child : *step->children())
            text.append(text.back() == '[' ? "" : " ").append(std::to_string(child.midiNote));
        text += "]";
    }
    return text;
}

}  // namespace testsupport
