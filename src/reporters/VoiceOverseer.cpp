#include "reporters/VoiceOverseer.hpp"

#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace reporters {

namespace construction = engine::StandardInstrumentConstruction;

std::shared_ptr<engine::Instrument::StandardInstrument> VoiceOverseer::defaultSawInstrument() {
    const construction::EffectList effects{std::make_shared<construction::StaticGainEffect>(1.0f)};
    return std::make_shared<engine::Instrument::StandardInstrument>(
        construction::InstrumentMaker::makeFromPrimitive(construction::Saw().generateFrame(), effects));
}

}  // namespace reporters
