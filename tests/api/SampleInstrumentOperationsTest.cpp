// Samplers and one-shots made from samples, their peak outline, trim and
// remap, through the real server on a loopback port with a storage root of
// its own and a "/ws" client. Cache files and the collection are read back
// directly.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/SharedModels/SampleInstrumentMessages.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "api/SideEffectCreator.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionReporter.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"

namespace {

namespace fs = std::filesystem;
using engine::Instrument::SampleMap;
using engine::Instrument::SampleTable;
using model::InstrumentType;
using reporters::CachedOneShot;
using reporters::CachedSampler;
using reporters::CollectionReporter;
namespace Member = reporters::CollectionMemberDescriptionKind;

// Compared with the whole reply body, so the key order and the explicit null count too.
const std::string SUCCESS = R"({"isSuccessful":true,"error":null})";

// The collection of a pushed tree.
struct CollectionProbe {
    // Naming just this key is enough to read a complete tree frame, because the decoder ignores
    // keys that a type does not list.
    api::tree::Collection collection;
    static constexpr auto fields() {
        return std::tuple{codec::json::field("collection", &CollectionProbe::collection)};
    }
};

// Each value encodes its own index. With the default step, sample 2000 is 2000.0f, so a test can
// tell from the values alone which part of a table was kept.
std::vector<float> ramp(std::size_t n, float step = 1.0f) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i) * step;
    return samples;
}

// `end` is pasted in as raw JSON, so a caller can pass "null" as well as a number. The sustain
// start is fixed at 0.5 seconds.
std::string samplerBody(const std::vector<float>& samples, int rate, const std::string& end = "1.5",
                        const std::string& name = "Mine") {
    return R"({"samples":)" + codec::json::encode(samples) + R"(,"name":")" + name +
           R"(","sustainStartSec":0.5,"sustainEndSec":)" + end + R"(,"sampleRate":)" + std::to_string(rate) + "}";
}

// Builds the object by hand to keep the pairs in the order given, since the order of the notes is
// part of what the tests check. An empty sample becomes "72":[].
std::string oneShotBody(const std::vector<std::pair<int, std::vector<float>>>& notes) {
    std::string map;
    for (const auto& [note, sample] : notes)
        map.append(map.empty() ? "\"" : ",\"")
            .append(std::to_string(note))
            .append("\":")
            .append(codec::json::encode(sample));
    return R"({"sampleMap":{)" + map + R"(},"sampleRates":[44100],"name":"Mine"})";
}

// Returns the notes in the map's own iteration order. It must not sort, or the order checks would
// prove nothing.
std::vector<int> notesOf(const SampleMap& map) {
    std::vector<int> notes;
    for (const auto& [note, sample] : map) notes.push_back(note);
    return notes;
}

// Adds to the live server fixture the means to compare the three places where a record or member
// shows up: the engine's memory, the cache file and the newest pushed tree.
class SampleInstrumentOperations : public testsupport::LiveTreeServer {
protected:
    // Looked up on each call instead of being held as a reference, so tests can go on using it
    // after restartEngine().
    CollectionReporter& collection() { return engine.stores().collection; }

    testsupport::HttpReply post(const std::string& path, const std::string& body) {
        return testsupport::postJson(server.port(), path, body);
    }
    void expectAnswer(const std::string& path, const std::string& body, const std::string& answer) {
        const auto reply = post(path, body);
        // The body is cut to 200 characters in messages, because sample bodies can run to many
        // thousands of numbers.
        EXPECT_EQ(reply.status, 200) << path << " " << body.substr(0, 200);
        EXPECT_EQ(reply.body, answer) << path << " " << body.substr(0, 200);
    }
    // Sends an add and returns the id of the one member it made.
    std::string add(const std::string& path, const std::string& body) {
        // `before` is a snapshot that the add does not change, so the new id is the one found in
        // the current members but not in it. Two new ids, or none, fail the test.
        const auto before = collection().members();
        expectAnswer(path, body, SUCCESS);
        std::string added;
        for (const auto& [id, member] : *collection().members())
            if (before->find(id) == nullptr) {
                EXPECT_TRUE(added.empty()) << "two members added";
                added = id;
            }
        EXPECT_FALSE(added.empty()) << "no member added";
        return added;
    }
    // The collection of the newest frame once there are `count` frames.
    api::tree::Collection pushedCollection(std::size_t count) {
        // Waits for at least `count` frames and then demands exactly that many, so a surplus push
        // is caught as well as an absent one. The count includes the tree sent on connecting.
        EXPECT_TRUE(testsupport::waitUntil([&] { return frames().size() >= count; }));
        const auto all = frames();
        EXPECT_EQ(all.size(), count);
        return codec::json::decode<CollectionProbe>(all.back()).collection;
    }
    // The member as the newest push shows it, once there are `count` frames.
    std::optional<reporters::CollectionMemberDescription> pushedMember(std::size_t count, const std::string& id) {
        // find() points into the decoded collection, which ends with this function, so the member
        // is copied out.
        const api::tree::Collection pushed = pushedCollection(count);
        const auto* member = pushed.find(id);
        return member ? std::optional(*member) : std::nullopt;
    }
    std::string cacheFile(const std::string& id) const { return testsupport::readFile(library.file("cache_" + id)); }
    CachedSampler storedSampler(const std::string& id) const {
        // Decoding has to be told which kind of record to expect. std::get throws if the result is
        // of the other kind, which fails the test.
        return std::get<CachedSampler>(reporters::decodeCacheRecord(cacheFile(id), InstrumentType::SAMPLER));
    }
    CachedOneShot storedOneShot(const std::string& id) const {
        return std::get<CachedOneShot>(reporters::decodeCacheRecord(cacheFile(id), InstrumentType::ONE_SHOT));
    }
    // A cached record as if an earlier run had left it: in its file only.
    void cache(const reporters::CachedInstrument& record) {
        // Dropping the memory entry after the write makes the next request load the record from
        // disk. It also clears what an earlier case left under the same id.
        collection().writeCacheFile(reporters::idOf(record), record);
        collection().cachedInstruments().erase(reporters::idOf(record));
    }
};

TEST_F(SampleInstrumentOperations, ASamplerKeepsItsSamplesAt48000HzAndResamplesOtherRates) {
    struct Case {
        int rate;
        std::size_t samples;
        std::size_t tableLength;
        const char* sustainEnd;
        std::optional<std::int32_t> storedEnd;
    };
    // Tables are kept at 48,000 Hz: 96,000 samples at 44,100 Hz become 96,000 * 48,000 / 44,100 =
    // 104,489.8, cut to 104,489. Sustain points count in table samples, so 1.5 seconds is 72,000
    // at any request rate. The last case shows that an add does not clamp them to the table's
    // length.
    const Case cases[] = {
        {48000, 96'000, 96'000, "1.5", 72'000},
        {44100, 96'000, 104'489, "1.5", 72'000},
        {22050, 22'050, 48'000, "null", std::nullopt},
        {48000, 0, 0, "1.5", 72'000},  // silent, but an instrument
    };
    std::size_t pushes = frames().size();
    std::vector<std::string> names;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // The small step keeps the longest ramp below 1, with its last value near 0.96.
        const std::vector<float> samples = ramp(c.samples, 1e-5f);
        const std::string id = add("/addSamplerFromSample", samplerBody(samples, c.rate, c.sustainEnd));
        // Written before the answer, under the member's id.
        const CachedSampler stored = storedSampler(id);
        EXPECT_EQ(stored.id, id);
        ASSERT_EQ(stored.table->size(), c.tableLength);
        // Only here can the values be compared one for one. At other rates the table is resampled
        // and just its length is checked.
        if (c.rate == 48000) {
            EXPECT_EQ(*stored.table, samples);
        }
        EXPECT_EQ(stored.sustainStart, 24'000);
        EXPECT_EQ(stored.sustainEnd, c.storedEnd);
        EXPECT_EQ(stored.samplerEffects, std::nullopt);
        // This must hold for the empty table too, where there is no pitch to detect.
        EXPECT_TRUE(std::isfinite(stored.fundamentalHz) && stored.fundamentalHz > 0.0f);
        ASSERT_TRUE(stored.name);
        EXPECT_NE(*stored.name, "Mine");
        names.push_back(*stored.name);
        // The id appears twice because the member and its cached record share it.
        const reporters::CollectionMemberDescription member = Member::Sampler{id, *stored.name, id};
        EXPECT_EQ(*collection().members()->find(id), member);
        // Counting up by one per turn also checks that each add pushes exactly once.
        EXPECT_EQ(pushedMember(++pushes, id), member);
    }
    EXPECT_NE(names[0], names[1]);  // the same request name, two made names
    EXPECT_EQ(collection().members()->size(), std::size(cases));

    // Without "sustainEndSec": not decoded, nothing stored.
    const auto before = collection().members();
    // The end may be null, as in the third case above, but the key itself has to be there.
    const std::string noEnd = R"({"samples":[0.5],"name":"n","sustainStartSec":0,"sampleRate":48000})";
    EXPECT_EQ(post("/addSamplerFromSample", noEnd).status, 400);
    // A table the sampler cannot address: refused before anything is stored.
    api::AddSamplerFromSampleRequest tooLong;
    tooLong.samples = std::make_shared<const SampleTable>(2'796'203, 0.5f);  // 16,777,218 at 48,000 Hz
    tooLong.sampleRate = 8000;
    // Called directly on the operations, so the exception type can be seen and millions of samples
    // need not be sent as JSON. Going from 8,000 to 48,000 Hz multiplies the length by six, which
    // lands two samples above 2^24. One input sample fewer would give 16,777,212.
    EXPECT_THROW(engine.operations().causeAddSamplerFromSampleSideEffect(tooLong), std::invalid_argument);
    // Compares the handles themselves, while the check after the restart compares the members they
    // lead to.
    EXPECT_EQ(collection().members(), before);
    EXPECT_EQ(collection().cachedInstruments().size(), std::size(cases));

    // After a restart the members and their instruments load from their files.
    std::map<std::string, std::shared_ptr<const reporters::CachedInstrument>> held;
    // The shared pointers keep the old records alive across the restart, so they can be compared
    // with what is read back.
    for (const auto& [id, member] : *before) held[id] = collection().cachedInstruments().get(id);
    restartEngine();
    // Records are not loaded at start but when first asked for. Equality with the held record then
    // means that every sample came through the file unchanged.
    EXPECT_EQ(collection().cachedInstruments().size(), 0u);
    EXPECT_EQ(*collection().members(), *before);
    for (const auto& [id, record] : held) {
        const auto loaded = collection().getCachedInstrument(id, InstrumentType::SAMPLER);
        ASSERT_TRUE(loaded) << id;
        EXPECT_EQ(*loaded, *record) << id;
    }
}

TEST_F(SampleInstrumentOperations, AOneShotKeepsItsMapInTheOrderSentAndListsItsNotesAscending) {
    const std::size_t pushes = frames().size();
    const std::string id =
        add("/addOneShotInstrumentFromMap", oneShotBody({{64, {0.5f, 0.25f}}, {60, {0.125f}}, {72, {}}}));
    const CachedOneShot stored = storedOneShot(id);
    EXPECT_EQ(notesOf(*stored.sampleMap), (std::vector<int>{64, 60, 72}));
    EXPECT_EQ(stored.sampleMap->at(64), (SampleTable{0.5f, 0.25f}));
    ASSERT_TRUE(stored.name);
    EXPECT_NE(*stored.name, "Mine");
    // The member lists the notes sorted, unlike the record, whose map stays in the order 64, 60,
    // 72.
    const reporters::CollectionMemberDescription member = Member::OneShot{id, *stored.name, id, {60, 64, 72}};
    EXPECT_EQ(*collection().members()->find(id), member);
    EXPECT_EQ(pushedMember(pushes + 1, id), member);

    restartEngine();
    const auto loaded = collection().getCachedInstrument(id, InstrumentType::ONE_SHOT);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(notesOf(*std::get<CachedOneShot>(*loaded).sampleMap), (std::vector<int>{64, 60, 72}));
}

TEST_F(SampleInstrumentOperations, TheOutlineHolds512PeaksOfTheAskedSample) {
    // The ramp is negative so that the peaks prove to be absolute values. Sample 0 would be zero
    // and is set to 0.5 to make its bins recognisable.
    std::vector<float> hundred = ramp(100, -0.01f);
    hundred[0] = 0.5f;
    hundred[50] = std::numeric_limits<float>::quiet_NaN();  // leaves its bins' peaks as they are
    auto notes = std::make_shared<SampleMap>();
    notes->insertOrAssign(60, ramp(1024, 1.0f / 1024.0f));
    cache(CachedOneShot{"o", std::nullopt, notes});
    // This record is placed in memory, while the other two are left in their files, so the
    // requests below find records in both ways.
    collection().cachedInstruments().put(
        "s", CachedSampler{"s", "S", std::make_shared<const SampleTable>(hundred), 440.0f, 0, std::nullopt, {}});
    cache(CachedSampler{"e", "E", std::make_shared<const SampleTable>(), 440.0f, 0, std::nullopt, {}});
    const std::size_t pushes = frames().size();

    const auto outline = [&](const std::string& body) {
        const auto reply = post("/getInstrumentAmplitude", body);
        EXPECT_EQ(reply.status, 200);
        return codec::json::decode<api::GetInstrumentAmplitudeResponse>(reply.body);
    };
    // A sampler has a single sample, so the note sent along has no effect.
    const auto sampler = outline(R"({"cacheId":"s","instrumentType":"SAMPLER","midiNote":12})");
    EXPECT_TRUE(sampler.isSuccessful);
    EXPECT_EQ(sampler.sampleCount, 100);
    ASSERT_EQ(sampler.amplitudes.size(), 512u);
    // Bin i starts at sample i * 100 / 512, rounded down, and covers at least one sample. Bin 5
    // starts at 0.98 and so still shows sample 0, bin 6 starts at 1.17 and shows sample 1, and bin
    // 511 starts at 99.8 and shows the last one.
    for (int bin = 0; bin <= 5; ++bin) EXPECT_EQ(sampler.amplitudes[bin], 0.5f) << bin;
    EXPECT_EQ(sampler.amplitudes[6], std::fabs(hundred[1]));
    EXPECT_EQ(sampler.amplitudes[256], 0.0f);  // sample 50 alone
    EXPECT_EQ(sampler.amplitudes[511], std::fabs(hundred[99]));

    // 1,024 samples: bin i holds samples 2i and 2i + 1.
    const auto note = outline(R"({"cacheId":"o","instrumentType":"ONE_SHOT","midiNote":60})");
    EXPECT_EQ(note.sampleCount, 1024);
    ASSERT_EQ(note.amplitudes.size(), 512u);
    // The ramp rises, so the peak of a bin is its second sample: bin 100 gives 201 / 1024.
    for (int bin : {0, 100, 511}) EXPECT_EQ(note.amplitudes[bin], (2.0f * bin + 1.0f) / 1024.0f) << bin;

    // An empty sample is a success with no peaks at all, not 512 zeros and not an error.
    expectAnswer("/getInstrumentAmplitude", R"({"cacheId":"e","instrumentType":"SAMPLER"})",
                 R"({"isSuccessful":true,"amplitudes":[],"sampleCount":0,"error":null})");
    const std::string notFound = R"({"isSuccessful":false,"amplitudes":[],"sampleCount":0,"error":"NOT_FOUND"})";
    // One error covers all of these: a kind without samples, a one-shot asked without a note or
    // with one it does not hold, a record of the other kind, and an unknown id. An id with a path
    // step in it is answered like an unknown one.
    for (const char* body : {
             R"({"cacheId":"s","instrumentType":"STANDARD"})",
             R"({"cacheId":"o","instrumentType":"ONE_SHOT"})",
             R"({"cacheId":"o","instrumentType":"ONE_SHOT","midiNote":61})",
             R"({"cacheId":"o","instrumentType":"SAMPLER"})",
             R"({"cacheId":"s","instrumentType":"ONE_SHOT","midiNote":60})",
             R"({"cacheId":"none","instrumentType":"SAMPLER"})",
             R"({"cacheId":"../collection","instrumentType":"SAMPLER"})",
         })
        expectAnswer("/getInstrumentAmplitude", body, notFound);
    // Pushes nothing: the next push is the add's.
    add("/addOneShotInstrumentFromMap", oneShotBody({{1, {0.5f}}}));
    pushedCollection(pushes + 1);
}

TEST_F(SampleInstrumentOperations, ATrimKeepsAClampedRangeAndMovesTheSustainWithIt) {
    struct Case {
        int trimStart, trimEnd;
        std::int32_t sustainStart;
        std::optional<std::int32_t> sustainEnd;
        float first;
        std::size_t length;
        std::int32_t newStart;
        std::optional<std::int32_t> newEnd;
    };
    // The range is clamped to the table and keeps at least one sample: 2000 to 1000 keeps sample
    // 2000 alone. Sustain points move back by the start and stop at 0. The end is also held to the
    // new length: 20,000 - 2000 = 18,000 becomes 7000. Without an end the start is not held to it,
    // so the last case has a start of 1000 in 500 samples.
    const Case cases[] = {
        {-50, 20'000, 1500, 6000, 0.0f, 10'000, 1500, 6000},
        {2000, 1000, 1500, 3000, 2000.0f, 1, 0, 1},
        {2000, 10'000, 1500, 6000, 2000.0f, 8000, 0, 4000},
        {2000, 9000, 3000, 20'000, 2000.0f, 7000, 1000, 7000},
        {2000, 2500, 3000, std::nullopt, 2000.0f, 500, 1000, std::nullopt},
    };
    const auto table = std::make_shared<const SampleTable>(ramp(10'000));
    const std::size_t pushes = frames().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.trimStart) + " " + std::to_string(c.trimEnd));
        // Written afresh each turn, so each case trims the full table and not the result of the
        // case before.
        cache(CachedSampler{"s", "S", table, 220.0f, c.sustainStart, c.sustainEnd, {}});
        expectAnswer("/trimInstrument",
                     R"({"cacheId":"s","instrumentType":"SAMPLER","trimStart":)" + std::to_string(c.trimStart) +
                         R"(,"trimEnd":)" + std::to_string(c.trimEnd) + "}",
                     SUCCESS);
        const CachedSampler stored = storedSampler("s");
        EXPECT_EQ(stored, std::get<CachedSampler>(*collection().cachedInstruments().get("s")));
        ASSERT_EQ(stored.table->size(), c.length);
        EXPECT_EQ(stored.table->front(), c.first);
        // First value, last value and length together show that one unbroken stretch was kept.
        EXPECT_EQ(stored.table->back(), c.first + static_cast<float>(c.length - 1));
        EXPECT_EQ(stored.sustainStart, c.newStart);
        EXPECT_EQ(stored.sustainEnd, c.newEnd);
        EXPECT_EQ(stored.name, "S");
        EXPECT_EQ(stored.fundamentalHz, 220.0f);
    }

    // One note of a one-shot; the others stay as they were.
    auto notes = std::make_shared<SampleMap>();
    notes->insertOrAssign(60, ramp(10));
    notes->insertOrAssign(62, ramp(10));
    cache(CachedOneShot{"o", "O", notes});
    expectAnswer("/trimInstrument",
                 R"({"cacheId":"o","instrumentType":"ONE_SHOT","trimStart":3,"trimEnd":5,"midiNote":60})", SUCCESS);
    const CachedOneShot trimmed = storedOneShot("o");
    EXPECT_EQ(notesOf(*trimmed.sampleMap), (std::vector<int>{60, 62}));
    // The end is exclusive, so 3 to 5 keeps samples 3 and 4.
    EXPECT_EQ(trimmed.sampleMap->at(60), (SampleTable{3.0f, 4.0f}));
    EXPECT_EQ(trimmed.sampleMap->at(62), ramp(10));

    const std::string notFound = R"({"isSuccessful":false,"error":"NOT_FOUND"})";
    for (const char* body : {
             R"({"cacheId":"o","instrumentType":"ONE_SHOT","trimStart":0,"trimEnd":1})",
             R"({"cacheId":"o","instrumentType":"ONE_SHOT","trimStart":0,"trimEnd":1,"midiNote":61})",
             R"({"cacheId":"s","instrumentType":"STANDARD","trimStart":0,"trimEnd":1})",
             R"({"cacheId":"o","instrumentType":"SAMPLER","trimStart":0,"trimEnd":1})",
             R"({"cacheId":"none","instrumentType":"SAMPLER","trimStart":0,"trimEnd":1})",
         })
        expectAnswer("/trimInstrument", body, notFound);

    // No range to keep: the server's error answer, files as they were.
    cache(CachedSampler{"empty", "E", std::make_shared<const SampleTable>(), 220.0f, 0, 10, {}});
    // Trimming to 3000 samples would cut the sustain end from 6000 to 3000, which is not after the
    // sustain start at 3000. The other two records fail because the sample to trim is empty.
    cache(CachedSampler{"late", "L", table, 220.0f, 3000, 6000, {}});
    auto withEmpty = std::make_shared<SampleMap>(*notes);
    withEmpty->insertOrAssign(64, SampleTable{});
    cache(CachedOneShot{"o2", "O", withEmpty});
    for (const auto& [id, body] : std::vector<std::pair<std::string, std::string>>{
             {"empty", R"({"cacheId":"empty","instrumentType":"SAMPLER","trimStart":0,"trimEnd":5})"},
             {"late", R"({"cacheId":"late","instrumentType":"SAMPLER","trimStart":0,"trimEnd":3000})"},
             {"o2", R"({"cacheId":"o2","instrumentType":"ONE_SHOT","trimStart":0,"trimEnd":5,"midiNote":64})"},
         }) {
        const std::string before = cacheFile(id);
        EXPECT_EQ(post("/trimInstrument", body).status, 500) << id;
        EXPECT_EQ(cacheFile(id), before) << id;
        // The failed request has loaded the record into memory, so that copy must be unchanged
        // too, or a later save would write the damage to the file.
        EXPECT_EQ(reporters::encodeCacheRecord(*collection().cachedInstruments().get(id)), before) << id;
    }
    // Nothing was pushed: the next push is the add's.
    add("/addOneShotInstrumentFromMap", oneShotBody({{1, {0.5f}}}));
    pushedCollection(pushes + 1);
}

TEST_F(SampleInstrumentOperations, ARemapMovesASampleKeepsTheMapOrderAndPushesTheMembersNotes) {
    const std::string id =
        add("/addOneShotInstrumentFromMap", oneShotBody({{64, {0.64f}}, {60, {0.60f}}, {72, {0.72f}}}));
    std::size_t pushes = 2;  // the tree on connecting, the add
    pushedCollection(pushes);
    // An unknown record and a note the record does not hold get the same error. Neither pushes,
    // since the first step below expects the very next frame.
    const std::string noteNotFound = R"({"isSuccessful":false,"error":"NOTE_NOT_FOUND"})";
    expectAnswer("/remapOneShotNote", R"({"cacheId":"none","fromNote":60,"toNote":61})", noteNotFound);
    expectAnswer("/remapOneShotNote", R"({"cacheId":")" + id + R"(","fromNote":59,"toNote":61})", noteNotFound);

    struct Step {
        int from, to;
        std::vector<int> mapOrder;
        std::vector<std::int32_t> midiNotes;
        std::vector<float> firsts;  // in map order
    };
    // The steps build on each other, starting from 64, 60, 72. The second moves the sample of 72
    // onto 64, which loses its own sample but keeps first place, and 72 disappears from the map.
    const Step steps[] = {
        {60, 61, {64, 72, 61}, {61, 64, 72}, {0.64f, 0.72f, 0.60f}},  // a new note goes last
        {72, 64, {64, 61}, {61, 64}, {0.72f, 0.60f}},                 // a held note keeps its place
        {61, 61, {64, 61}, {61, 64}, {0.72f, 0.60f}},                 // onto itself: unchanged, still pushed
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.from) + " -> " + std::to_string(s.to));
        expectAnswer("/remapOneShotNote",
                     R"({"cacheId":")" + id + R"(","fromNote":)" + std::to_string(s.from) + R"(,"toNote":)" +
                         std::to_string(s.to) + "}",
                     SUCCESS);
        const CachedOneShot stored = storedOneShot(id);
        EXPECT_EQ(stored, std::get<CachedOneShot>(*collection().cachedInstruments().get(id)));
        EXPECT_EQ(notesOf(*stored.sampleMap), s.mapOrder);
        std::vector<float> firsts;
        // The first value names the note a sample was sent under, so 0.60 in third place shows
        // that the sample moved along with its note.
        for (const auto& [note, sample] : *stored.sampleMap) firsts.push_back(sample.front());
        EXPECT_EQ(firsts, s.firsts);
        EXPECT_EQ(pushedMember(++pushes, id),
                  reporters::CollectionMemberDescription(Member::OneShot{id, *stored.name, id, s.midiNotes}));
    }

    // A record no member names is remapped all the same, without a push.
    auto notes = std::make_shared<SampleMap>();
    notes->insertOrAssign(1, SampleTable{0.1f});
    cache(CachedOneShot{"loose", std::nullopt, notes});
    expectAnswer("/remapOneShotNote", R"({"cacheId":"loose","fromNote":1,"toNote":2})", SUCCESS);
    EXPECT_EQ(notesOf(*storedOneShot("loose").sampleMap), (std::vector<int>{2}));
    // The add makes the next push, so the exact count shows that the remap of the loose record
    // made none.
    add("/addOneShotInstrumentFromMap", oneShotBody({{1, {0.5f}}}));
    pushedCollection(pushes + 1);
}

// Edits of one record from many clients at once: none is lost, the file is
// whole and matches memory, and the member lists the record's notes.
TEST_F(SampleInstrumentOperations, ConcurrentEditsOfOneRecordAreAllKept) {
    constexpr int EDITS = 24;
    std::vector<std::pair<int, std::vector<float>>> notes;
    // Each client gets a note of its own, so the outcome does not depend on the order of the
    // edits. All of them change one map, though, so two edits starting from the same old copy
    // would lose one of the two.
    for (int k = 0; k < EDITS; ++k) {
        notes.push_back({k, {static_cast<float>(k)}});
        notes.push_back({200 + k, ramp(100)});
    }
    const std::string id = add("/addOneShotInstrumentFromMap", oneShotBody(notes));
    {
        // The inner block ends by joining the threads, so all 48 requests have been answered
        // before anything is checked.
        std::vector<std::jthread> clients;
        for (int k = 0; k < EDITS; ++k) {
            // `k` is captured by value because the loop changes it while the threads run.
            clients.emplace_back([&, k] {
                EXPECT_EQ(post("/remapOneShotNote", R"({"cacheId":")" + id + R"(","fromNote":)" + std::to_string(k) +
                                                        R"(,"toNote":)" + std::to_string(100 + k) + "}")
                              .body,
                          SUCCESS);
            });
            clients.emplace_back([&, k] {
                EXPECT_EQ(post("/trimInstrument", R"({"cacheId":")" + id +
                                                      R"(","instrumentType":"ONE_SHOT","trimStart":10,"trimEnd":100,)"
                                                      R"("midiNote":)" +
                                                      std::to_string(200 + k) + "}")
                              .body,
                          SUCCESS);
            });
        }
    }
    const CachedOneShot stored = storedOneShot(id);
    EXPECT_EQ(stored, std::get<CachedOneShot>(*collection().cachedInstruments().get(id)));
    std::vector<std::int32_t> expected;
    for (int k = 0; k < EDITS; ++k) {
        EXPECT_EQ(stored.sampleMap->at(100 + k), (SampleTable{static_cast<float>(k)})) << k;
        // Trimming 10 to 100 leaves 90 of the 100 samples. An edit that was lost would still show
        // 100.
        EXPECT_EQ(stored.sampleMap->at(200 + k).size(), 90u) << k;
        expected.push_back(100 + k);
    }
    for (int k = 0; k < EDITS; ++k) expected.push_back(200 + k);
    EXPECT_EQ(stored.sampleMap->size(), expected.size());
    // The member's notes are sorted, 100 to 123 and then 200 to 223, so they can be compared
    // directly. The map's own order depends on which remap ran first and is left unchecked.
    EXPECT_EQ(std::get<Member::OneShot>(*collection().members()->find(id)).midiNotes, expected);
}

}  // namespace
