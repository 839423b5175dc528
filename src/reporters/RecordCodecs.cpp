// The codec of the records this layer declares that many source files read or
// write, compiled once here (their headers declare them extern).
#include "codec/Json.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionMemberDescription.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "reporters/VoiceSnapshot.hpp"

// These definitions emit the code that the extern declarations in the headers tell other source
// files not to generate. Dropping a line whose extern declaration remains can leave those files
// with unresolved symbols at link time. They stand at global scope because an explicit
// instantiation must sit in a namespace enclosing its template, which reporters does not.
template struct codec::json::RecordCodec<reporters::CollectionMemberDescriptionKind::Standard>;
template struct codec::json::RecordCodec<reporters::CollectionMemberDescriptionKind::OneShot>;
template struct codec::json::RecordCodec<reporters::CollectionMemberDescriptionKind::Sampler>;
template struct codec::json::RecordCodec<reporters::VoiceSnapshot>;
template struct codec::json::RecordCodec<reporters::CachedMix>;
template struct codec::json::RecordCodec<reporters::InMemoryUserPrimitive>;
template struct codec::json::RecordCodec<reporters::PrimitiveFacade>;
template struct codec::json::RecordCodec<reporters::InMemoryUserDefinedEffect>;
// The matching extern declarations for this record and TransformationFacade close
// TransformationsReporter.hpp; keep both sides in step.
template struct codec::json::RecordCodec<reporters::InMemoryUserDefinedTransformation>;
template struct codec::json::RecordCodec<reporters::TransformationFacade>;
template struct codec::json::RecordCodec<reporters::CachedStandard>;
template struct codec::json::RecordCodec<reporters::CachedOneShot>;
template struct codec::json::RecordCodec<reporters::CachedSampler>;
