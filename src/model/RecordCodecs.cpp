// The codec of the records this layer declares that many source files read or
// write, compiled once here (their headers declare them extern).
#include "codec/Json.hpp"
#include "model/ConcreteInstrumentSpec.hpp"
#include "model/ControlMapping.hpp"
#include "model/Descriptions.hpp"
#include "model/Mixes.hpp"
#include "model/Sequence.hpp"
#include "model/TreeBuilderMacro.hpp"

// Each line here is the one definition behind an extern template declaration in a header. The
// extern form keeps other source files from instantiating the codec themselves, so dropping a line
// here while the header keeps its declaration can leave them with unresolved symbols at link time.
// Add or remove both together.
template struct codec::json::RecordCodec<model::PrimitiveDescription>;
template struct codec::json::RecordCodec<model::BoundParameterDescription>;
template struct codec::json::RecordCodec<model::TransformationDescription>;
template struct codec::json::RecordCodec<model::EffectDescription>;
template struct codec::json::RecordCodec<model::NodeDescription>;
template struct codec::json::RecordCodec<model::DiagramDescription>;
// The three kinds are compiled one by one; the InstrumentDescription variant over them is not a
// record and has no line of its own.
template struct codec::json::RecordCodec<model::InstrumentDescriptionKind::Standard>;
template struct codec::json::RecordCodec<model::InstrumentDescriptionKind::OneShot>;
template struct codec::json::RecordCodec<model::InstrumentDescriptionKind::Sampler>;
template struct codec::json::RecordCodec<model::PeerConfig>;
template struct codec::json::RecordCodec<model::ControlMapping>;
template struct codec::json::RecordCodec<model::ControlMappingConfiguration>;
template struct codec::json::RecordCodec<model::MacroStep>;
template struct codec::json::RecordCodec<model::CursorState>;
template struct codec::json::RecordCodec<model::BankState>;
// These four match the extern declarations at the end of Sequence.hpp, from a single note up to
// the stored record.
template struct codec::json::RecordCodec<model::StepChild>;
template struct codec::json::RecordCodec<model::Step>;
template struct codec::json::RecordCodec<model::Sequence>;
template struct codec::json::RecordCodec<model::InMemorySequence>;
// The three records of Mixes.hpp; its map and list aliases are built from them and need no line.
template struct codec::json::RecordCodec<model::ConcreteMixSpec>;
template struct codec::json::RecordCodec<model::MixDescription>;
template struct codec::json::RecordCodec<model::MixVoiceSnapshot>;
template struct codec::json::RecordCodec<model::TreeBuilderMacroNodeDescription>;
template struct codec::json::RecordCodec<model::TreeBuilderMacro>;
template struct codec::json::RecordCodec<model::StandardInstrumentSpec>;
template struct codec::json::RecordCodec<model::SamplerInstrumentSpec>;
template struct codec::json::RecordCodec<model::OneShotInstrumentSpec>;
