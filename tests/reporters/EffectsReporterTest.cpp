/*
 * Checks the effects store through what it lists, looks up and serialises. Each store test builds
 * its own fixture, adds effects in memory and reads them back through the catalogue, which merges
 * built-in and user effects, or by key, which finds user effects alone. The last test needs no
 * store and pins the JSON form of a user effect. Order matters throughout, both in the catalogue's
 * keys and in the encoded fields.
 */
#include "reporters/EffectsReporter.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

// The store over a root of the test's own; its saves wait on a clock that stands still.
struct EffectsFixture {
    testsupport::TempStorage storage;
    testsupport::ManualScheduler clock;
    // Declared last because it is built from the storage root and the clock's address; members are
    // destroyed in reverse, so both outlive the store.
    EffectsReporter effects{storage.root(), kSaveDelay, &clock};
};

std::vector<std::string> keysOf(const codec::json::OrderedMap<std::string, UnboundParameterFacade>& catalogue) {
    std::vector<std::string> keys;
    for (const auto& [key, facade] : catalogue) keys.push_back(key);
    return keys;
}

TEST(EffectsReporter, WithoutAFileTheCatalogueIsTheEightBuiltIns) {
    EffectsFixture fixture;
    EffectsReporter& effects = fixture.effects;
    EXPECT_TRUE(effects.ensureLoaded()->empty());
    // Lookup by an unknown key gives null rather than throwing.
    EXPECT_EQ(effects.getByKey("anything"), nullptr);
    const auto catalogue = effects.buildCatalogue();
    EXPECT_EQ(keysOf(catalogue),
              (std::vector<std::string>{"SlideableGain", "SlideableFilterValues", "SlideablePhaseDelay",
                                        "SlideableFormantShift", "SlideableDownSampleChunkLength",
                                        "SlideableBitCrusherResolution", "SlideableTimeSkew", "SlideableSlewRate"}));
    EXPECT_EQ(*catalogue.find("SlideablePhaseDelay"), (UnboundParameterFacade{"SlideablePhaseDelay",
                                                                              "Phase Delay",
                                                                              3,
                                                                              {"Delay", "Dispersion", "Tilt"},
                                                                              {0.0f, 1.0f, 0.5f},
                                                                              {0.0f, 1.0f, 0.0f},
                                                                              {1.0f, 5.0f, 1.0f},
                                                                              "phase_delay"}));
}

TEST(EffectsReporter, CatalogueListsUserEffectsAfterTheBuiltIns) {
    EffectsFixture fixture;
    EffectsReporter& effects = fixture.effects;
    effects.add(InMemoryUserDefinedEffect{"k1", "", {"a", "b"}, {1, 2}, {0, 0}, {4, 4}, "code1"});
    effects.add(InMemoryUserDefinedEffect{"k2", " ", {}, {}, {}, {}, "code2"});
    // A user key equal to a built-in one takes its place.
    effects.add(InMemoryUserDefinedEffect{"SlideableSkew", "Mine", {"x"}, {0.5f}, {0}, {1}, "code3"});
    // This key equals a built-in one, so it adds no entry: 8 built-ins plus k1, k2 and
    // SlideableSkew make 11.
    effects.add(InMemoryUserDefinedEffect{"SlideableTimeSkew", "Mine", {"x"}, {0.5f}, {0}, {1}, "code4"});

    const auto catalogue = effects.buildCatalogue();
    const auto keys = keysOf(catalogue);
    // Fatal on mismatch, since the index 6 and the range from end() - 3 below need enough keys.
    ASSERT_EQ(keys.size(), 11u);
    // The replacing effect keeps the built-in's position, seventh in the list, instead of moving
    // to the end.
    EXPECT_EQ(keys[6], "SlideableTimeSkew");
    EXPECT_EQ((std::vector<std::string>(keys.end() - 3, keys.end())),
              (std::vector<std::string>{"k1", "k2", "SlideableSkew"}));
    // An empty display name falls back to the key, and the length 2 matches the two component
    // names.
    EXPECT_EQ(*catalogue.find("k1"),
              (UnboundParameterFacade{"k1", "k1", 2, {"a", "b"}, {1, 2}, {0, 0}, {4, 4}, "user"}));
    // Only an empty name falls back; a single space is kept as given.
    EXPECT_EQ(catalogue.find("k2")->displayName, " ");
    EXPECT_EQ(catalogue.find("k2")->length, 0);
    EXPECT_EQ(catalogue.find("SlideableTimeSkew")->iconKey, "user");
    EXPECT_EQ(catalogue.find("SlideableTimeSkew")->displayName, "Mine");

    const auto found = effects.getByKey("k2");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->rawCode, "code2");
    // The record outlives a change of the store.
    effects.add(InMemoryUserDefinedEffect{"k2", "", {}, {}, {}, {}, "changed"});
    // Adding k2 again replaces the stored record, yet the one fetched earlier still reads code2.
    EXPECT_EQ(found->rawCode, "code2");
    EXPECT_EQ(effects.getByKey("k2")->rawCode, "changed");
}

TEST(EffectsReporter, UserEffectJsonKeysAndOptionalDisplayName) {
    const InMemoryUserDefinedEffect effect{"k", "Name", {"a"}, {1}, {0}, {2}, "f()"};
    // The second literal needs the x delimiter because the text f()" contains the sequence that
    // would end a plain raw string.
    EXPECT_EQ(codec::json::encode(effect),
              R"({"key":"k","displayName":"Name","componentNames":["a"],"defaultValues":[1.0],)"
              R"x("minValues":[0.0],"maxValues":[2.0],"rawCode":"f()"})x");
    const auto decoded = codec::json::decode<InMemoryUserDefinedEffect>(
        R"({"key":"k","componentNames":[],"defaultValues":[],"minValues":[],"maxValues":[],"rawCode":""})");
    // A missing displayName decodes as empty, while the missing arrays below make decoding throw.
    EXPECT_EQ(decoded.displayName, "");
    EXPECT_THROW(codec::json::decode<InMemoryUserDefinedEffect>(R"({"key":"k","rawCode":""})"),
                 codec::json::DecodeError);
}

}  // namespace
}  // namespace reporters
