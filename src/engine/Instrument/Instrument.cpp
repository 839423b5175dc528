/*
 * Provides the default unison mix, which asks the concrete kind for its four copies and leaves the
 * weighting to the shared block routine.
 */
#include "engine/Instrument/Instrument.hpp"

#include "engine/BufferHelpers.hpp"

namespace engine::Instrument {

void Instrument::addUnisonMix(const Block& mono, Block& left, Block& right, bool vectorPath) noexcept {
    engine::addUnisonMix(mono, getUnisonBuffers(vectorPath), left, right, vectorPath);
}

}  // namespace engine::Instrument
