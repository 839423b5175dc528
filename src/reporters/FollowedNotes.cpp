#include "reporters/FollowedNotes.hpp"

#include "api/SharedModels/Json.hpp"
#include "api/SharedModels/NoteMessages.hpp"
#include "engine/AmpInterface.hpp"

namespace reporters {

void playFollowedFrame(std::string_view text, engine::AmpInterface& amp, std::set<std::int32_t>& sounding) {
    const auto event = api::json::decode<api::ClientMidiBroadcast>(text);
    if (event.on) {
        sounding.insert(event.note);
        amp.midiNoteOn(event.note);
    } else {
        amp.midiNoteOff(event.note);
        sounding.erase(event.note);
    }
}

}  // namespace reporters
