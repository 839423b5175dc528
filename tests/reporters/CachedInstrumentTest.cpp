#include "reporters/CachedInstrument.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/Instrument/OneShotInstrument.hpp"
#include "engine/Instrument/SamplerInstrument.hpp"
#include "engine/Instrument/StandardInstrument.hpp"

namespace reporters {
namespace {

using namespace engine::Instrument;

FrameImage image(std::size_t frames, float value) {
    FrameImage out;
    for (std::size_t k = 0; k < frames; ++k) {
        auto frame = newFrame();
        frame->fill(value + static_cast<float>(k));
        out.push_back(std::move(frame));
    }
    return out;
}

SharedSampleMap sampleMap(std::initializer_list<std::pair<std::int32_t, SampleTable>> entries) {
    SampleMap map;
    for (const auto& [note, samples] : entries) map.insertOrAssign(note, samples);
    return std::make_shared<const SampleMap>(std::move(map));
}

// Records and instruments share their arrays both ways; nothing is copied.
TEST(CachedInstrument, RecordsAndInstrumentsShareTheirArrays) {
    const StandardInstrument standard(image(2, 0.1f), image(1, 0.2f), image(3, 0.3f));
    const CachedInstrument standardRecord = toCached(standard, "s", "Bright");
    const auto& cachedStandard = std::get<CachedStandard>(standardRecord);
    EXPECT_EQ(cachedStandard.id, "s");
    EXPECT_EQ(cachedStandard.name, "Bright");
    EXPECT_EQ(cachedStandard.onsetFrames, standard.onsetFrames());
    EXPECT_EQ(cachedStandard.holdFrames, standard.holdFrames());
    EXPECT_EQ(cachedStandard.exitFrames, standard.exitFrames());
    const auto rebuilt = std::dynamic_pointer_cast<StandardInstrument>(toInstrument(standardRecord));
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->exitFrames(), standard.exitFrames());
    EXPECT_TRUE(rebuilt->isPlayable());

    const auto table = std::make_shared<const SampleTable>(SampleTable(96'000, 0.25f));
    const SamplerInstrument sampler(table, 220.0f, 10, 900);
    const CachedInstrument samplerRecord = toCached(sampler, "p", std::nullopt);
    EXPECT_EQ(samplerRecord, CachedInstrument(CachedSampler{"p", std::nullopt, table, 220.0f, 10, 900, std::nullopt}));
    const auto rebuiltSampler = std::dynamic_pointer_cast<SamplerInstrument>(toInstrument(samplerRecord));
    ASSERT_TRUE(rebuiltSampler);
    EXPECT_EQ(rebuiltSampler->table(), table);
    EXPECT_EQ(rebuiltSampler->fundamentalHz(), 220.0f);
    EXPECT_EQ(rebuiltSampler->sustainStart(), 10);
    EXPECT_EQ(rebuiltSampler->sustainEnd(), 900);

    const auto map = sampleMap({{64, {0.5f}}, {60, {0.25f, 0.125f}}});
    const OneShotInstrument oneShot(map);
    const CachedInstrument oneShotRecord = toCached(oneShot, "o", "Drums");
    EXPECT_EQ(std::get<CachedOneShot>(oneShotRecord).sampleMap, map);
    EXPECT_EQ(instrumentTypeOf(oneShotRecord), model::InstrumentType::ONE_SHOT);
    const auto rebuiltOneShot = std::dynamic_pointer_cast<OneShotInstrument>(toInstrument(oneShotRecord));
    ASSERT_TRUE(rebuiltOneShot);
    EXPECT_EQ(rebuiltOneShot->sampleMap(), map);

    // An edit is a new record; the old one is untouched.
    const auto& original = std::get<CachedOneShot>(oneShotRecord);
    const CachedOneShot edited = original.copy("o", "Drums 2", sampleMap({{60, {0.25f}}}));
    EXPECT_EQ(edited.name, "Drums 2");
    EXPECT_EQ(edited.sampleMap->size(), 1u);
    EXPECT_EQ(original.sampleMap, map);
}

class OtherInstrument final : public Instrument {
public:
    using Block = engine::Block;
    using UnisonBlocks = engine::UnisonBlocks;
    engine::NoteState noteState() const noexcept override { return engine::NoteState::OFF; }
    std::unique_ptr<Instrument> clone() const override { return std::make_unique<OtherInstrument>(); }
    const Block& getMonoBuffer(bool) noexcept override { return silentBlock(); }
    const UnisonBlocks& getUnisonBuffers(bool) noexcept override { return unison_; }
    void initializeInNote(std::int32_t, const engine::VoiceEffect*) override {}
    void release() noexcept override {}

private:
    UnisonBlocks unison_{};
};

TEST(CachedInstrument, OnlyTheThreeKindsAreCached) {
    try {
        toCached(OtherInstrument(), "x", std::nullopt);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unsupported instrument type for caching: reporters::(anonymous namespace)::OtherInstrument");
    }
}

// The file form: the kind's own keys in order, no "type", every key written.
TEST(CachedInstrument, FileFormIsTheRecordOfItsKind) {
    const auto table = std::make_shared<const SampleTable>(SampleTable{0.5f, -0.25f});
    const struct {
        CachedInstrument record;
        std::string text;
    } cases[] = {
        {CachedSampler{"p", std::nullopt, table, 440.0f, 1, std::nullopt, std::nullopt},
         R"({"id":"p","name":null,"table":[0.5,-0.25],"fundamentalHz":440.0,"sustainStart":1,"sustainEnd":null,"samplerEffects":null})"},
        {CachedOneShot{"o", "Kit", sampleMap({{64, {0.5f}}, {60, {0.25f}}})},
         R"({"id":"o","name":"Kit","sampleMap":{"64":[0.5],"60":[0.25]}})"},
        {CachedOneShot{"e", "Empty", sampleMap({})}, R"({"id":"e","name":"Empty","sampleMap":{}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeCacheRecord(c.record), c.text);
        EXPECT_EQ(decodeCacheRecord(c.text, instrumentTypeOf(c.record)), c.record) << c.text;
    }

    const CachedInstrument standard = CachedStandard{"s", "N", std::make_shared<const FrameImage>(image(1, 0.0f)),
                                                     std::make_shared<const FrameImage>(image(2, 0.0f)),
                                                     std::make_shared<const FrameImage>(image(1, 0.5f))};
    const std::string text = encodeCacheRecord(standard);
    EXPECT_TRUE(text.starts_with(R"({"id":"s","name":"N","onsetFrames":[[0.0,0.0,)")) << text.substr(0, 60);
    EXPECT_NE(text.find(R"(],"holdFrames":[[0.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"(]],"exitFrames":[[0.5,)"), std::string::npos);
    EXPECT_EQ(text.find("\"type\""), std::string::npos);
    EXPECT_EQ(decodeCacheRecord(text, model::InstrumentType::STANDARD), standard);
}

}  // namespace
}  // namespace reporters
