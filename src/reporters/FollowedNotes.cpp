#include "reporters/FollowedNotes.hpp"

#include "codec/Json.hpp"
#include "engine/AmpInterface.hpp"
#include "model/NoteEvents.hpp"

namespace reporters {

void playFollowedFrame(std::string_view text, engine::AmpInterface& amp, std::set<std::int32_t>& sounding) {
    const auto event = codec::json::decode<model::ClientMidiBroadcast>(text);
    if (event.on) {
        sounding.insert(event.note);
        amp.midiNoteOn(event.note);
    } else {
        amp.midiNoteOff(event.note);
        sounding.erase(event.note);
    }
}

}  // namespace reporters
