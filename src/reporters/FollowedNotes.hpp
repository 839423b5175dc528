#pragma once
// What a follower does with one "/ws/midi" frame of its master.
#include <cstdint>
#include <set>
#include <string_view>

namespace engine {
class AmpInterface;
}

namespace reporters {

// Plays the frame's note on or off through `amp`; `sounding` keeps the notes
// started and not yet released, so a dropped link can release them. A note
// outside 0-127 is dropped: `sounding` never holds more than 128. Throws
// codec::json::DecodeError for a frame that is no note event.
void playFollowedFrame(std::string_view text, engine::AmpInterface& amp, std::set<std::int32_t>& sounding);

}  // namespace reporters
