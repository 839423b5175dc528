#pragma once
#include <boost/describe/enum.hpp>

namespace engine {

// What a voice does with note-ons, note-offs and the mixer:
//   ACTIVE            plays and is mixed
//   MUTED             ignores note-ons, accepts note-offs, is not rendered (its notes freeze)
//   GATE              ignores both; sounding notes keep holding
//   RECORDING         like ACTIVE, and hands every note to the sequence recorder
//   PLAYING_SEQUENCE  accepts note-ons only from a sequence player
enum class VoiceState { ACTIVE, MUTED, GATE, RECORDING, PLAYING_SEQUENCE };
BOOST_DESCRIBE_ENUM(VoiceState, ACTIVE, MUTED, GATE, RECORDING, PLAYING_SEQUENCE)

}  // namespace engine
