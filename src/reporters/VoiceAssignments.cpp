// Putting instruments on voices: the voice store's operations that render or
// look up an instrument and then place it, on the eight voices or, for a
// single note life, on the preview voice. Kept apart from the store itself,
// which the audio-path checks build without the collection and the recents.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "engine/Instrument/OneShotInstrument.hpp"
#include "engine/Instrument/SamplerInstrument.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/Conversions.hpp"
#include "platform/SampleRate.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/UserBlockStores.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace reporters {

namespace {

namespace Member = CollectionMemberDescriptionKind;

// A float, so that dividing a sample count by it gives fractional seconds.
constexpr float OUTPUT_RATE = static_cast<float>(platform::SAMPLE_RATE);

// One fixed id per voice: the next transient instrument on the same voice goes under the same id.
std::string transientId(std::int32_t voiceIndex) {
    return std::string(VoiceOverseer::TRANSIENT_PREFIX) + std::to_string(voiceIndex);
}

// Caches the instrument in memory under the voice's transient id.
void cacheTransient(CollectionReporter& collection, const engine::Instrument::Instrument& instrument,
                    const std::string& id, std::optional<std::string> name) {
    collection.cachedInstruments().put(id, toCached(instrument, id, std::move(name)));
}

bool isMember(CollectionReporter& collection, const std::string& id) {
    return collection.ensureLoaded()->find(id) != nullptr;
}

}  // namespace

// The index is checked before the render, so a bad one throws without the cost of rendering.
void VoiceOverseer::assignStandardInstrumentToVoice(std::int32_t voiceIndex, const model::DiagramDescription& diagram) {
    checkVoiceIndex(voiceIndex);
    // One snapshot serves both the conversion and the construction, so a plugin edited in between
    // cannot give the two different code.
    const auto blocks = library_.blocks.snapshot();
    assignStandardInstrumentToVoice(voiceIndex, diagram,
                                    std::make_shared<const engine::Instrument::StandardInstrument>(
                                        engine::StandardInstrumentConstruction::createInstrumentFromDiagram(
                                            model::toNode(diagram.node, *blocks), *blocks)));
}

// Takes an instrument that is already rendered. `rendered` must not be null: it is dereferenced
// for the cache before placeInstrument checks its argument.
void VoiceOverseer::assignStandardInstrumentToVoice(
    std::int32_t voiceIndex, const model::DiagramDescription& diagram,
    std::shared_ptr<const engine::Instrument::StandardInstrument> rendered) {
    checkVoiceIndex(voiceIndex);
    const std::string id = transientId(voiceIndex);
    // Cached before it is placed, so the id in the published snapshot can already be looked up.
    cacheTransient(library_.collection, *rendered, id, diagram.name);
    Placement placement(id, model::InstrumentType::STANDARD, diagram.name);
    // The voice keeps its own copy of the diagram, because getInstrumentSpecForVoice cannot tell
    // from a transient id which diagram was rendered.
    placement.diagram = std::make_shared<const model::DiagramDescription>(diagram);
    placeInstrument(voiceIndex, std::move(rendered), placement);
}

void VoiceOverseer::playSingleNoteLife(const model::DiagramDescription& diagram) {
    // The render happens here, before the other overload takes the preview lock, so a slow diagram
    // does not hold up a stop or another preview.
    const auto blocks = library_.blocks.snapshot();
    playSingleNoteLife(std::make_shared<const engine::Instrument::StandardInstrument>(
        engine::StandardInstrumentConstruction::createInstrumentFromDiagram(model::toNode(diagram.node, *blocks),
                                                                            *blocks)));
}

// Places a standard instrument from the cache or, failing that, from the diagram of its collection
// member. False means nothing was found under the id as a standard instrument, and the voice is
// left as it was.
bool VoiceOverseer::assignFromCollectionToVoice(std::int32_t voiceIndex, const std::string& id) {
    checkVoiceIndex(voiceIndex);
    CollectionReporter& collection = library_.collection;
    std::shared_ptr<const CachedInstrument> record =
        collection.getCachedInstrument(id, model::InstrumentType::STANDARD);
    if (!record) {
        const CollectionMemberDescription* member = collection.ensureLoaded()->find(id);
        // A member of another kind gives null here, just like a missing member.
        const auto* standard = member ? std::get_if<Member::Standard>(member) : nullptr;
        if (standard == nullptr) return false;
        // Adds the member again under its own id and name, then asks the cache a second time; a
        // second miss ends in false before the voice is touched.
        collection.addStandard({id, standard->name, standard->diagram});
        record = collection.getCachedInstrument(id, model::InstrumentType::STANDARD);
        if (!record) return false;
    }
    placeInstrument(voiceIndex, toInstrument(*record), {id, model::InstrumentType::STANDARD, nameOf(*record)});
    return true;
}

// Places a cached instrument and returns its record, so that callers can read its name and notes
// without a second lookup. Null means no record was found and the voice was not changed.
std::shared_ptr<const CachedInstrument> VoiceOverseer::assignFromCacheIdToVoice(std::int32_t voiceIndex,
                                                                                const std::string& cacheId,
                                                                                model::InstrumentType type) {
    checkVoiceIndex(voiceIndex);
    std::shared_ptr<const CachedInstrument> record = library_.collection.getCachedInstrument(cacheId, type);
    if (!record) return nullptr;
    Placement placement(cacheId, type, nameOf(*record));
    if (type == model::InstrumentType::SAMPLER) {
        const auto* sampler = std::get_if<CachedSampler>(record.get());
        // Copied out of the record, because the lambda below runs later, inside placeInstrument's
        // update.
        std::optional<engine::SamplerEffects> stored = sampler ? sampler->samplerEffects : std::nullopt;
        // Flange and unison belong to the voice and carry over; the sampler effects come from the
        // record. With flange 0.3 and unison on before, and no stored effects, the voice gets 0.3,
        // on and none. Without an earlier effect it starts from 0 and off.
        placement.voiceEffect = [stored](const std::optional<engine::VoiceEffect>& before) {
            return std::optional<engine::VoiceEffect>(
                engine::VoiceEffect{before ? before->flange : 0.0f, before && before->unison, stored});
        };
        if (sampler != nullptr) {
            placement.sustainStart = sampler->sustainStart;
            placement.sustainEnd = sampler->sustainEnd;
            // In seconds: at 48 samples per millisecond, a table of 96,000 samples gives 2. A
            // record without a table gives 0.
            placement.sampleLength = static_cast<float>(sampler->table ? sampler->table->size() : 0) / OUTPUT_RATE;
        }
    }
    placeInstrument(voiceIndex, toInstrument(*record), placement);
    return record;
}

// Places the one-shot and then puts it in the collection. The result tells whether the collection
// was given the entry, not whether the voice changed: an id that is in neither the cache nor the
// collection is added under the fallback name with no notes, and gives true.
bool VoiceOverseer::assignOneShotInstrumentToVoice(std::int32_t voiceIndex, const std::string& cacheId) {
    checkVoiceIndex(voiceIndex);
    const auto record = assignFromCacheIdToVoice(voiceIndex, cacheId, model::InstrumentType::ONE_SHOT);
    const auto* oneShot = record ? std::get_if<CachedOneShot>(record.get()) : nullptr;
    // A member of another kind under the id stays: only a record of this kind refreshes it.
    if (oneShot == nullptr && isMember(library_.collection, cacheId)) return false;
    std::vector<std::int32_t> notes;
    if (oneShot != nullptr && oneShot->sampleMap) {
        for (const auto& [note, samples] : *oneShot->sampleMap) notes.push_back(note);
        // Ascending, whatever order the sample map is walked in.
        std::sort(notes.begin(), notes.end());
    }
    const std::optional<std::string> name = oneShot ? oneShot->name : std::nullopt;
    // The cache id serves as both the member's own id and its reference to the cache, so a later
    // lookup by either finds the same record.
    library_.collection.add(Member::OneShot{cacheId, name.value_or("Unknown OneShot"), cacheId, std::move(notes)});
    return true;
}

// The sampler counterpart of the one-shot call above, with the same meaning of the result.
bool VoiceOverseer::assignSamplerInstrumentToVoice(std::int32_t voiceIndex, const std::string& cacheId) {
    checkVoiceIndex(voiceIndex);
    const auto record = assignFromCacheIdToVoice(voiceIndex, cacheId, model::InstrumentType::SAMPLER);
    const auto* sampler = record ? std::get_if<CachedSampler>(record.get()) : nullptr;
    // Without a sampler record, an existing member is kept rather than overwritten with the
    // fallback name.
    if (sampler == nullptr && isMember(library_.collection, cacheId)) return false;
    const std::optional<std::string> name = sampler ? sampler->name : std::nullopt;
    library_.collection.add(Member::Sampler{cacheId, name.value_or("Unknown Sampler"), cacheId});
    return true;
}

// Places an instrument sent as raw samples. It has no name and is cached under the voice's
// transient id; the collection gets no member for it.
void VoiceOverseer::assignOneShotInstrumentToVoice(std::int32_t voiceIndex, const model::OneShotInstrumentSpec& spec) {
    checkVoiceIndex(voiceIndex);
    // The samples are copied into shared ownership, so the instrument does not depend on the
    // caller's spec.
    auto instrument = std::make_shared<const engine::Instrument::OneShotInstrument>(
        std::make_shared<const engine::Instrument::SampleMap>(spec.sampleMap));
    const std::string id = transientId(voiceIndex);
    cacheTransient(library_.collection, *instrument, id, std::nullopt);
    placeInstrument(voiceIndex, std::move(instrument), {id, model::InstrumentType::ONE_SHOT, std::nullopt});
}

void VoiceOverseer::assignSamplerInstrumentToVoice(std::int32_t voiceIndex, const model::SamplerInstrumentSpec& spec) {
    checkVoiceIndex(voiceIndex);
    // The constructor takes the sustain points as sample indexes, and the same values go into the
    // placement below.
    auto instrument = std::make_shared<const engine::Instrument::SamplerInstrument>(
        std::make_shared<const engine::Instrument::SampleTable>(spec.table), spec.fundamentalHz, spec.sustainStart,
        spec.sustainEnd);
    const std::string id = transientId(voiceIndex);
    cacheTransient(library_.collection, *instrument, id, std::nullopt);
    Placement placement(id, model::InstrumentType::SAMPLER, std::nullopt);
    // Kept in the snapshot too, since togglePassDirectlyToHold derives its loop points from there
    // when the voice has no sampler effects.
    placement.sustainStart = spec.sustainStart;
    placement.sustainEnd = spec.sustainEnd;
    placement.sampleLength = static_cast<float>(spec.table.size()) / OUTPUT_RATE;
    // The sampler effects belonged to the voice's previous sampler.
    placement.voiceEffect = [](const std::optional<engine::VoiceEffect>& before) -> std::optional<engine::VoiceEffect> {
        // A voice without an effect stays without one, instead of gaining one filled with zeros.
        if (!before) return std::nullopt;
        return engine::VoiceEffect{before->flange, before->unison, std::nullopt};
    };
    placeInstrument(voiceIndex, std::move(instrument), placement);
}

// Describes what a voice plays in a form that could be sent back to place it again. Unlike the
// assignments, a bad index gives no value instead of throwing.
std::optional<model::ConcreteInstrumentSpec> VoiceOverseer::getInstrumentSpecForVoice(std::int32_t voiceIndex) {
    if (voiceIndex < 0 || voiceIndex >= VOICE_COUNT) return std::nullopt;
    const std::shared_ptr<const SnapshotMap> snapshots = ensureLoaded();
    const VoiceSnapshot* snapshot = snapshots->find(std::to_string(voiceIndex));
    // A voice that was never stored has no spec, although clients are shown a default snapshot for
    // it.
    if (snapshot == nullptr) return std::nullopt;
    const std::string& id = snapshot->instrumentCacheId;
    CollectionReporter& collection = library_.collection;
    // The snapshot's type picks the source: samples are read back from the cache, while a standard
    // instrument is described by its diagram and the cache is not asked.
    switch (snapshot->instrumentType) {
        case model::InstrumentType::SAMPLER: {
            const auto record = collection.getCachedInstrument(id, model::InstrumentType::SAMPLER);
            const auto* sampler = record ? std::get_if<CachedSampler>(record.get()) : nullptr;
            // The record may be gone from the cache, or be of another kind.
            if (sampler == nullptr) return std::nullopt;
            // The table is copied into the spec; a record without one gives an empty table, not a
            // missing spec.
            return model::SamplerInstrumentSpec{sampler->table ? *sampler->table : engine::Instrument::SampleTable{},
                                                sampler->fundamentalHz, sampler->sustainStart, sampler->sustainEnd};
        }
        case model::InstrumentType::ONE_SHOT: {
            const auto record = collection.getCachedInstrument(id, model::InstrumentType::ONE_SHOT);
            const auto* oneShot = record ? std::get_if<CachedOneShot>(record.get()) : nullptr;
            if (oneShot == nullptr) return std::nullopt;
            return model::OneShotInstrumentSpec{oneShot->sampleMap ? *oneShot->sampleMap
                                                                   : engine::Instrument::SampleMap{}};
        }
        case model::InstrumentType::STANDARD: {
            // The transient id names the voice, not the diagram: the voice
            // remembers what it was given.
            if (id.starts_with(TRANSIENT_PREFIX))
                if (const auto diagram = diagramOf(voiceIndex)) return model::StandardInstrumentSpec{*diagram};
            // Also reached by a transient id whose voice holds no diagram. The recents are asked
            // before the collection, so a diagram found in both comes from the recents.
            if (const model::DiagramDescription* recent = library_.recents.ensureLoaded()->find(id))
                return model::StandardInstrumentSpec{*recent};
            const CollectionMemberDescription* member = collection.ensureLoaded()->find(id);
            const auto* standard = member ? std::get_if<Member::Standard>(member) : nullptr;
            // Neither the recents nor a standard member knows the id.
            if (standard == nullptr) return std::nullopt;
            return model::StandardInstrumentSpec{{standard->id, standard->name, standard->diagram}};
        }
    }
    // Reached only if the type holds a value that no case names.
    return std::nullopt;
}

}  // namespace reporters
