// The codec of the records this layer declares that many source files read or
// write, compiled once here (their headers declare them extern).
#include "codec/Json.hpp"
#include "platform/HardwareTrigger.hpp"

template struct codec::json::RecordCodec<platform::MidiCCTrigger>;
template struct codec::json::RecordCodec<platform::MidiNoteTrigger>;
template struct codec::json::RecordCodec<platform::KeyboardKeyTrigger>;
template struct codec::json::RecordCodec<platform::HidButtonTrigger>;
