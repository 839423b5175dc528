#pragma once
// The one object through which other subsystems change what a voice holds.
// For now it only knows the built-in default instrument; the voice store,
// snapshots and assignments join it later.
#include <memory>

#include "engine/Instrument/StandardInstrument.hpp"

namespace reporters {

class VoiceOverseer {
public:
    VoiceOverseer() = delete;

    // "default_saw": one saw frame made into a standard instrument with a
    // static gain of 1. Each call builds a new one; nothing is cached.
    static std::shared_ptr<engine::Instrument::StandardInstrument> defaultSawInstrument();
};

}  // namespace reporters
