#include "reporters/FollowedNotes.hpp"

#include "codec/Json.hpp"
#include "engine/AmpInterface.hpp"
#include "model/NoteEvents.hpp"

namespace reporters {

namespace {

constexpr std::int32_t kHighestNote = 127;

}  // namespace

void playFollowedFrame(std::string_view text, engine::AmpInterface& amp, std::set<std::int32_t>& sounding) {
    const auto event = codec::json::decode<model::ClientMidiBroadcast>(text);
    // No voice plays a note outside the MIDI range: such a frame is dropped
    // before anything is kept for it, so a master sending ever new numbers
    // grows nothing here.
    if (event.note < 0 || event.note > kHighestNote) return;
    if (event.on) {
        sounding.insert(event.note);
        amp.midiNoteOn(event.note);
    } else {
        amp.midiNoteOff(event.note);
        sounding.erase(event.note);
    }
}

}  // namespace reporters
