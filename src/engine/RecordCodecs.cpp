// The codec of the records this layer declares that many source files read or
// write, compiled once here (their headers declare them extern).
#include "codec/Json.hpp"
#include "engine/SamplerEffects.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "engine/VoiceEffect.hpp"

template struct codec::json::RecordCodec<engine::StandardInstrumentConstruction::Envelope>;
template struct codec::json::RecordCodec<engine::StandardInstrumentConstruction::ParameterRow>;
template struct codec::json::RecordCodec<engine::StandardInstrumentConstruction::DiagramElements>;
template struct codec::json::RecordCodec<engine::StandardInstrumentConstruction::GeneratorConfiguration>;
template struct codec::json::RecordCodec<engine::SamplerEffects>;
template struct codec::json::RecordCodec<engine::VoiceEffect>;
