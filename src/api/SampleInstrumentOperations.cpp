// Samplers and one-shots made from the client's samples, and the outline,
// trim and remap of samples held in the instrument cache.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/SideEffectCreator.hpp"
#include "engine/Block.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/VocoderUtility.hpp"
#include "platform/Uuid.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/Stores.hpp"

namespace api {
namespace {

using engine::Instrument::SampleMap;
using engine::Instrument::SampleTable;
using engine::Instrument::SharedSampleTable;
using engine::StandardInstrumentConstruction::toInt32;
using model::InstrumentType;
using reporters::CachedInstrument;
using reporters::CachedOneShot;
using reporters::CachedSampler;
using reporters::CollectionReporter;

// peakOutline multiplies by 0.001953125, which is 1/512, so a change to this count has to change
// that factor too.
constexpr std::size_t OUTLINE_BINS = 512;

// Seconds as a sample index at 48,000 Hz, truncated; NaN gives 0 and values
// beyond 32 bits the nearest limit.
std::int32_t sampleIndexAt(double seconds) {
    // At 48,000 Hz, 1.5 seconds becomes index 72000. The range checks come before the cast because
    // converting an out-of-range double or NaN to an integer is undefined.
    const double index = seconds * static_cast<double>(engine::SAMPLE_RATE);
    // NaN is the one value unequal to itself, and it would slip past both limit checks below.
    if (index != index) return 0;
    if (index >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (index <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(index);
}

// The map is walked in its own order, which a remap can leave unsorted by appending a new note
// last, so the notes are sorted here.
std::vector<std::int32_t> ascendingNotes(const SampleMap& map) {
    std::vector<std::int32_t> notes;
    notes.reserve(map.size());
    for (const auto& [note, sample] : map) notes.push_back(note);
    std::sort(notes.begin(), notes.end());
    return notes;
}

// A sample's length as the wire's 32-bit count (no sample comes near its end).
std::int32_t lengthOf(std::span<const float> x) {
    // The minimum is taken in size_t before the narrowing, so an oversized length becomes the
    // 32-bit limit and not a negative number.
    return static_cast<std::int32_t>(std::min<std::size_t>(x.size(), std::numeric_limits<std::int32_t>::max()));
}

// The largest |x| of each of 512 bins of the sample, in single precision;
// bins of a short sample overlap so that each holds at least one sample.
std::vector<float> peakOutline(std::span<const float> x) {
    // An empty sample gives an empty outline, not 512 zeros. It also has to leave here because the
    // clamp below would get an upper bound of -1 under its lower bound of 0.
    if (x.empty()) return {};
    const std::int32_t n = lengthOf(x);
    // The width may be a fraction. With 1024 samples it is 2, so bin 3 covers samples 6 and 7;
    // with 256 samples it is 0.5, and bin 2 covers just sample 1.
    const float width = static_cast<float>(n) * 0.001953125f;
    std::vector<float> peaks(OUTLINE_BINS);
    for (std::size_t bin = 0; bin < OUTLINE_BINS; ++bin) {
        const std::int32_t start = std::clamp(toInt32(static_cast<float>(bin) * width), 0, n - 1);
        // Since start is at most n - 1, start + 1 never exceeds n. That keeps the clamp's bounds
        // in order and gives each bin at least one sample to read.
        const std::int32_t end = std::clamp(toInt32(static_cast<float>(bin + 1) * width), start + 1, n);
        float peak = 0.0f;
        for (std::int32_t j = start; j < end; ++j) {
            const float magnitude = std::fabs(x[static_cast<std::size_t>(j)]);
            if (magnitude > peak) peak = magnitude;  // NaN keeps the peak
        }
        peaks[bin] = peak;
    }
    return peaks;
}

// A half-open range: `start` is the first sample kept and `end` is one past the last. trimRange
// makes it non-empty and inside the sample.
struct Cut {
    std::int32_t start;
    std::int32_t end;
};

// trimStart into [0, n - 1], trimEnd into [start + 1, n]. An empty sample has
// no range to keep: refused before anything is built.
Cut trimRange(std::size_t length, std::int32_t trimStart, std::int32_t trimEnd) {
    if (length == 0) throw std::invalid_argument("An empty sample cannot be trimmed");
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("The sample is too long to trim");
    const auto n = static_cast<std::int32_t>(length);
    // Odd requests are pulled into range, not refused. For 100 samples, a trim from 120 to 50
    // gives start 99 and end 100, which keeps the last sample.
    const std::int32_t start = std::clamp(trimStart, 0, n - 1);
    return {start, std::clamp(trimEnd, start + 1, n)};
}

// Copies the kept part into a new table and checks nothing itself, so the cut must come from
// trimRange for this same sample.
SampleTable cutOut(const SampleTable& sample, Cut cut) {
    return SampleTable(sample.begin() + cut.start, sample.begin() + cut.end);
}

// The sustain points follow the cut so that they mark the same audio; an end
// that no longer fits after the start refuses the trim.
std::optional<CachedInstrument> trimmedSampler(const CachedSampler& sampler, const TrimInstrumentRequest& request) {
    // Stands in for a missing table, so that a sampler without one is refused by trimRange just
    // like a sampler with an empty one.
    static const SampleTable none;
    const SampleTable& table = sampler.table ? *sampler.table : none;
    const Cut cut = trimRange(table.size(), request.trimStart, request.trimEnd);
    const std::int64_t length = cut.end - cut.start;
    // The subtraction is done in 64 bits because a stored point near the lower 32-bit limit would
    // overflow when the cut start is taken off. A sustain start before the cut moves to 0.
    const std::int64_t sustainStart = std::max<std::int64_t>(0, std::int64_t{sampler.sustainStart} - cut.start);
    std::optional<std::int32_t> sustainEnd;
    if (sampler.sustainEnd) {
        // The clamp below needs sustainStart + 1 to be no more than length, and this check
        // guarantees it. For sustain points 1000 and 3000 and a cut from 400 to 2500, the length
        // is 2100, the start becomes 600 and the end, 2600 after the shift, is limited to 2100. A
        // sustain start of 2600 would shift to 2200 and be refused.
        if (sustainStart + 1 > length)
            throw std::invalid_argument("The trim ends at or before the sampler's sustain start");
        sustainEnd = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(std::int64_t{*sampler.sustainEnd} - cut.start, sustainStart + 1, length));
    }
    // The record passed in is const, so the changes go into a copy, which carries over the fields
    // that the trim does not touch.
    CachedSampler trimmed = sampler;
    trimmed.table = std::make_shared<const SampleTable>(cutOut(table, cut));
    trimmed.sustainStart = static_cast<std::int32_t>(sustainStart);
    trimmed.sustainEnd = sustainEnd;
    return trimmed;
}

std::optional<CachedInstrument> trimmedOneShot(const CachedOneShot& oneShot, std::int32_t note,
                                               const TrimInstrumentRequest& request) {
    const SampleTable* sample = oneShot.sampleMap ? oneShot.sampleMap->find(note) : nullptr;
    // A missing map or note is reported as nullopt, which the trim operation answers with
    // NOT_FOUND, whereas an empty sample throws from trimRange.
    if (sample == nullptr) return std::nullopt;
    SampleTable kept = cutOut(*sample, trimRange(sample->size(), request.trimStart, request.trimEnd));
    // The map is held through a shared pointer, so the edit goes into a copy and other holders of
    // the old map do not see it change. The cut is made first, so a refused trim never gets as far
    // as copying the map.
    auto map = std::make_shared<SampleMap>(*oneShot.sampleMap);
    map->insertOrAssign(note, std::move(kept));  // in its place
    return oneShot.copy(oneShot.id, oneShot.name, std::move(map));
}

// The sample moves from one note to another: a note that had a sample keeps
// its place in the map, a new one goes last.
SampleMap remapped(const SampleMap& map, std::int32_t fromNote, std::int32_t toNote, const SampleTable& moved) {
    SampleMap next;
    next.reserve(map.size());
    // With notes 60, 62 and 64, moving 60 to 64 leaves 62 and 64, and 64 now has the sample from
    // 60. The toNote test comes first, so moving a note onto itself keeps it instead of dropping
    // it.
    for (const auto& [note, sample] : map) {
        if (note == toNote)
            next.insertOrAssign(note, moved);
        else if (note != fromNote)
            next.insertOrAssign(note, sample);
    }
    // Reached with toNote absent when the old map had no such note: moving 60 to 65 in the map
    // above gives 62, 64, 65.
    if (next.find(toNote) == nullptr) next.insertOrAssign(toNote, moved);
    return next;
}

}  // namespace

AddSamplerFromSampleResponse SideEffectCreator::causeAddSamplerFromSampleSideEffect(
    const AddSamplerFromSampleRequest& request) {
    // A request without samples is treated as one with an empty table, so the code below can
    // dereference freely.
    const SharedSampleTable samples = request.samples ? request.samples : std::make_shared<const SampleTable>();
    SharedSampleTable table;
    // Samples already at the output rate skip the conversion, so their length is checked here
    // directly. Others go through tableAtOutputRate, which builds a new table.
    if (request.sampleRate == engine::SAMPLE_RATE) {
        engine::Instrument::requirePlayableTableLength(samples->size());
        table = samples;  // kept as sent, shared
    } else {
        table =
            std::make_shared<const SampleTable>(engine::Instrument::tableAtOutputRate(*samples, request.sampleRate));
    }
    // Measured on the table at the output rate, and before the std::move below, which leaves
    // `table` empty.
    const float fundamentalHz = engine::StandardInstrumentConstruction::VocoderUtility::extractFundamental(*table);
    std::optional<std::int32_t> sustainEnd;
    // The sustain points arrive in seconds and are converted at the output rate whatever
    // request.sampleRate says, because they index the converted table. Half a second is index
    // 24000.
    if (request.sustainEndSec) sustainEnd = sampleIndexAt(*request.sustainEndSec);
    stores.collection.addSampler(reporters::makeLibraryName(stores.collection, stores.recents), std::move(table),
                                 fundamentalHz, sampleIndexAt(request.sustainStartSec), sustainEnd);
    return {true, std::nullopt};
}

AddOneShotInstrumentFromMapResponse SideEffectCreator::causeAddOneShotInstrumentFromMapSideEffect(
    const AddOneShotInstrumentFromMapRequest& request) {
    stores.collection.refuseUnlessKept();  // before the record is written
    const std::string name = reporters::makeLibraryName(stores.collection, stores.recents);
    const std::string id = platform::randomUuid();
    auto map = request.sampleMap ? request.sampleMap : std::make_shared<const SampleMap>();
    // The notes have to be read before `map` is moved into the record below.
    std::vector<std::int32_t> notes = ascendingNotes(*map);
    CollectionReporter& collection = stores.collection;
    auto record = std::make_shared<const CachedInstrument>(CachedOneShot{id, name, std::move(map)});
    // One id serves as cache key, file name argument and collection member id, which ties the
    // three together. The member is added last, so if writing the file throws, no member is added
    // for the record.
    collection.cachedInstruments().put(id, record);
    collection.writeCacheFile(id, *record);
    collection.add(reporters::CollectionMemberDescriptionKind::OneShot{id, name, id, std::move(notes)});
    return {true, std::nullopt};
}

GetInstrumentAmplitudeResponse SideEffectCreator::causeGetInstrumentAmplitudeSideEffect(
    const GetInstrumentAmplitudeRequest& request) {
    const GetInstrumentAmplitudeResponse notFound{false, {}, 0, GetInstrumentAmplitudeError::NOT_FOUND};
    if (request.instrumentType == InstrumentType::STANDARD) return notFound;
    // A one-shot holds one sample per note, so a note is required. The dereference of midiNote in
    // the one-shot branch below counts on this check.
    if (request.instrumentType == InstrumentType::ONE_SHOT && !request.midiNote) return notFound;
    const auto record = stores.collection.getCachedInstrument(request.cacheId, request.instrumentType);
    if (!record) return notFound;
    // Will point into the record and own nothing, so `record` has to stay in scope until the
    // outline is built.
    const SampleTable* sample = nullptr;
    if (const auto* oneShot = std::get_if<CachedOneShot>(record.get()))
        sample = oneShot->sampleMap ? oneShot->sampleMap->find(*request.midiNote) : nullptr;
    else if (const auto* sampler = std::get_if<CachedSampler>(record.get()))
        sample = sampler->table.get();
    // Null covers a missing map, a note without a sample and a sampler without a table. An empty
    // table is not null: it succeeds with no peaks and length 0.
    if (sample == nullptr) return notFound;
    return {true, peakOutline(*sample), lengthOf(*sample), std::nullopt};
}

TrimInstrumentResponse SideEffectCreator::causeTrimInstrumentSideEffect(const TrimInstrumentRequest& request) {
    const TrimInstrumentResponse notFound{false, TrimInstrumentError::NOT_FOUND};
    if (request.instrumentType == InstrumentType::STANDARD) return notFound;
    if (request.instrumentType == InstrumentType::ONE_SHOT && !request.midiNote) return notFound;
    // The callback returns a replacement record, or nullopt when there is nothing to trim. Trims
    // that trimRange or trimmedSampler refuse leave the callback as std::invalid_argument and are
    // not turned into an error answer here.
    const auto trimmed = stores.collection.editCachedInstrument(
        request.cacheId, request.instrumentType,
        [&request](const CachedInstrument& record) -> std::optional<CachedInstrument> {
            if (const auto* sampler = std::get_if<CachedSampler>(&record)) return trimmedSampler(*sampler, request);
            if (const auto* oneShot = std::get_if<CachedOneShot>(&record))
                return trimmedOneShot(*oneShot, *request.midiNote, request);
            return std::nullopt;
        });
    if (!trimmed) return notFound;
    return {true, std::nullopt};
}

RemapOneShotNoteResponse SideEffectCreator::causeRemapOneShotNoteSideEffect(const RemapOneShotNoteRequest& request) {
    CollectionReporter& collection = stores.collection;
    const auto remappedRecord = collection.editCachedInstrument(
        request.cacheId, InstrumentType::ONE_SHOT,
        [&request](const CachedInstrument& record) -> std::optional<CachedInstrument> {
            const auto* oneShot = std::get_if<CachedOneShot>(&record);
            // Another kind of record, a missing map and a fromNote without a sample all give
            // nullopt, and so all end as NOTE_NOT_FOUND.
            if (oneShot == nullptr || !oneShot->sampleMap) return std::nullopt;
            const SampleTable* moved = oneShot->sampleMap->find(request.fromNote);
            if (moved == nullptr) return std::nullopt;
            auto map = std::make_shared<const SampleMap>(
                remapped(*oneShot->sampleMap, request.fromNote, request.toNote, *moved));
            return oneShot->copy(oneShot->id, oneShot->name, std::move(map));
        },
        // Under the same edit, so the member's notes follow the records in order.
        [&collection, &request](const CachedInstrument& stored) {
            // The std::get and the map dereference rely on the first callback, which only returns
            // a one-shot with a map. The notes come from the stored record, so the member lists
            // what was actually kept.
            collection.setOneShotNotes(request.cacheId, ascendingNotes(*std::get<CachedOneShot>(stored).sampleMap));
        });
    if (!remappedRecord) return {false, RemapOneShotNoteError::NOTE_NOT_FOUND};
    return {true, std::nullopt};
}

}  // namespace api
