/*
 * Converts between playing instruments and the records the cache keeps, compares records by
 * content and turns them into text and back. A record is a variant of three kinds, and most
 * functions here branch on which one it holds. Arrays are passed along as shared pointers in both
 * directions, so a conversion copies no frames or samples. unplayableReason is a separate check
 * that toInstrument does not make, so callers have to ask it first.
 */
#include "reporters/CachedInstrument.hpp"

#include <cmath>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include <boost/core/demangle.hpp>

#include "engine/Instrument/OneShotInstrument.hpp"
#include "engine/Instrument/SamplerInstrument.hpp"
#include "engine/Instrument/StandardInstrument.hpp"

namespace reporters {

namespace {

using engine::Instrument::FrameImage;
using engine::Instrument::SharedFrameImage;

// The same pointer, or two nulls, counts as equal without looking at the content. A null and an
// empty object are different.
template <class T>
bool sameContent(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    if (a == b) return true;
    return a && b && *a == *b;
}

// Goes frame by frame, so two images with separate frame objects still match when the frames hold
// equal values.
bool sameImage(const SharedFrameImage& a, const SharedFrameImage& b) {
    if (a == b) return true;
    if (!a || !b || a->size() != b->size()) return false;
    for (std::size_t k = 0; k < a->size(); ++k)
        if (!sameContent((*a)[k], (*b)[k])) return false;
    return true;
}

// A missing image becomes an empty one, so records made by toCached hold no null image.
// emptyRegion treats both alike.
SharedFrameImage orEmpty(const SharedFrameImage& image) { return image ? image : std::make_shared<const FrameImage>(); }

const char* emptyRegion(const CachedStandard& record) {
    const auto empty = [](const SharedFrameImage& image) { return !image || image->empty(); };
    if (empty(record.onsetFrames)) return "onset";
    if (empty(record.holdFrames)) return "hold";
    if (empty(record.exitFrames)) return "exit";
    return nullptr;
}

}  // namespace

// The id and name take part too: the same frames under another id make a different record.
bool CachedStandard::operator==(const CachedStandard& other) const {
    return id == other.id && name == other.name && sameImage(onsetFrames, other.onsetFrames) &&
           sameImage(holdFrames, other.holdFrames) && sameImage(exitFrames, other.exitFrames);
}

bool CachedOneShot::operator==(const CachedOneShot& other) const {
    return id == other.id && name == other.name && sameContent(sampleMap, other.sampleMap);
}

CachedOneShot CachedOneShot::copy(std::string newId, std::optional<std::string> newName,
                                  engine::Instrument::SharedSampleMap newSampleMap) const {
    return CachedOneShot{std::move(newId), std::move(newName), std::move(newSampleMap)};
}

// The pitch is compared as a plain float, so a record whose fundamentalHz is NaN is not equal even
// to itself.
bool CachedSampler::operator==(const CachedSampler& other) const {
    return id == other.id && name == other.name && sameContent(table, other.table) &&
           fundamentalHz == other.fundamentalHz && sustainStart == other.sustainStart &&
           sustainEnd == other.sustainEnd && samplerEffects == other.samplerEffects;
}

model::InstrumentType instrumentTypeOf(const CachedInstrument& record) noexcept {
    // The numbers follow the order of the kinds in the CachedInstrument variant; reordering that
    // list means changing these cases.
    switch (record.index()) {
        case 0: return model::InstrumentType::STANDARD;
        case 1: return model::InstrumentType::ONE_SHOT;
        default: return model::InstrumentType::SAMPLER;
    }
}

const std::string& idOf(const CachedInstrument& record) noexcept {
    // The written return type is needed: without it the lambda would return a copy, and the
    // caller's reference would dangle. The result is valid as long as the record is.
    return std::visit([](const auto& kind) -> const std::string& { return kind.id; }, record);
}

const std::optional<std::string>& nameOf(const CachedInstrument& record) noexcept {
    return std::visit([](const auto& kind) -> const std::optional<std::string>& { return kind.name; }, record);
}

// The first problem found is the one reported, with regions tried in the order onset, hold, exit.
// A one-shot record has no check and yields nothing.
std::optional<std::string> unplayableReason(const CachedInstrument& record) {
    if (const auto* standard = std::get_if<CachedStandard>(&record)) {
        if (const char* region = emptyRegion(*standard)) return std::string("the ") + region + " region holds no frame";
    } else if (const auto* sampler = std::get_if<CachedSampler>(&record)) {
        // Both tests are needed: infinity passes the comparison with 0, and 0 or a negative number
        // passes isfinite.
        if (!(std::isfinite(sampler->fundamentalHz) && sampler->fundamentalHz > 0.0f))
            return "the fundamental frequency is not a finite number above 0";
        if (sampler->table && sampler->table->size() > engine::Instrument::MAX_TABLE_SAMPLES)
            return "the table is longer than a sampler can play";
    }
    return std::nullopt;
}

std::shared_ptr<engine::Instrument::Instrument> toInstrument(const CachedInstrument& record) {
    using namespace engine::Instrument;
    if (const auto* standard = std::get_if<CachedStandard>(&record))
        return std::make_shared<StandardInstrument>(standard->onsetFrames, standard->holdFrames, standard->exitFrames);
    if (const auto* oneShot = std::get_if<CachedOneShot>(&record))
        return std::make_shared<OneShotInstrument>(oneShot->sampleMap);
    const auto& sampler = std::get<CachedSampler>(record);
    // The record's samplerEffects stop here, so a record taken back from this instrument with
    // toCached has none.
    return std::make_shared<SamplerInstrument>(sampler.table, sampler.fundamentalHz, sampler.sustainStart,
                                               sampler.sustainEnd);
}

CachedInstrument toCached(const engine::Instrument::Instrument& instrument, std::string id,
                          std::optional<std::string> name) {
    using namespace engine::Instrument;
    if (const auto* standard = dynamic_cast<const StandardInstrument*>(&instrument))
        return CachedStandard{std::move(id), std::move(name), orEmpty(standard->onsetFrames()),
                              orEmpty(standard->holdFrames()), orEmpty(standard->exitFrames())};
    if (const auto* oneShot = dynamic_cast<const OneShotInstrument*>(&instrument))
        return CachedOneShot{std::move(id), std::move(name),
                             oneShot->sampleMap() ? oneShot->sampleMap() : std::make_shared<const SampleMap>()};
    if (const auto* sampler = dynamic_cast<const SamplerInstrument*>(&instrument))
        return CachedSampler{std::move(id),
                             std::move(name),
                             sampler->table() ? sampler->table() : std::make_shared<const SampleTable>(),
                             sampler->fundamentalHz(),
                             sampler->sustainStart(),
                             sampler->sustainEnd(),
                             std::nullopt};
    // typeid on the reference gives the object's actual class, so the message names the
    // unsupported kind and not the base class.
    throw std::invalid_argument("Unsupported instrument type for caching: " +
                                boost::core::demangle(typeid(instrument).name()));
}

std::string encodeCacheRecord(const CachedInstrument& record) {
    // The visit calls the encoder with the concrete kind, so nothing in the text tells which
    // alternative it was.
    return std::visit([](const auto& kind) { return codec::json::encode(kind); }, record);
}

CachedInstrument decodeCacheRecord(std::string_view text, model::InstrumentType type) {
    // The text cannot reveal its kind, so the caller must pass the type that was kept with the id,
    // as instrumentTypeOf gives it.
    switch (type) {
        case model::InstrumentType::STANDARD: return codec::json::decode<CachedStandard>(text);
        case model::InstrumentType::ONE_SHOT: return codec::json::decode<CachedOneShot>(text);
        case model::InstrumentType::SAMPLER: break;
    }
    // Reached for SAMPLER, and for any value outside the listed ones.
    return codec::json::decode<CachedSampler>(text);
}

}  // namespace reporters
