/*
 * Checks the combined view that snapshot() gives of the primitive, effect and transformation
 * stores. The test fills the three stores, takes one snapshot, changes each store and takes
 * another, then puts the same questions to both. The order matters: the first snapshot has to
 * precede the changes for the two to differ.
 */
#include "reporters/UserBlockStores.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TempStores.hpp"
#include "support/UserEffect.hpp"

namespace reporters {
namespace {

using engine::StandardInstrumentConstruction::PrimitiveMethod;

// A separate frame for each call, so that pointer equality can prove a frame is shared.
engine::Instrument::FramePtr frameOf(float value) {
    auto frame = engine::Instrument::newFrame();
    frame->fill(value);
    return frame;
}

// Only the key, the defaults and the code vary between the tests' transformations; the other
// fields stay empty.
InMemoryUserDefinedTransformation transformation(std::string key, std::string code,
                                                 std::optional<std::vector<float>> defaults) {
    return {std::move(key), "", std::nullopt, std::move(defaults), std::nullopt, std::nullopt, std::move(code)};
}

// Keeps the order of the entries, so a comparison checks both which effects are listed and their
// sequence.
std::vector<std::string> entryKeys(const engine::UserBlocks& blocks) {
    std::vector<std::string> keys;
    for (const auto& entry : blocks.effectEntries()) keys.push_back(entry.slideableKey);
    return keys;
}

// One snapshot answers from the three stores as they were when it was taken:
// a render that holds it sees one version of every plugin.
TEST(UserBlockStores, ASnapshotAnswersFromTheStoresAsTheyWereWhenTaken) {
    testsupport::TempStores stores;
    const auto pluck = frameOf(0.5f);
    stores->primitives.add({"pluck", PrimitiveMethod::AMPLITUDE_GRAPH, pluck});
    stores->effects.add(testsupport::userEffect("fx", "old effect", {0.0f}, {1.0f}));
    stores->effects.add(testsupport::userEffect("SlideableGain", "shadows a built-in"));
    stores->transformations.add(transformation("tx", "old transformation", std::vector<float>{0.25f}));
    stores->transformations.add(transformation("bare", "no defaults", std::nullopt));

    const auto before = stores->userBlocks.snapshot();
    // One change per store: a key is added, an effect's code is replaced, and a transformation
    // gets new code and loses its defaults.
    stores->primitives.add({"bell", PrimitiveMethod::SPECTRAL_GRAPH, frameOf(1.0f)});
    stores->effects.add(testsupport::userEffect("fx", "new effect"));
    stores->transformations.add(transformation("tx", "new transformation", std::nullopt));
    const auto after = stores->userBlocks.snapshot();

    EXPECT_EQ(before->primitiveFrame("pluck"), pluck);  // shared, not copied
    EXPECT_EQ(before->primitiveFrame("bell"), nullptr);
    EXPECT_EQ(before->primitiveKeys(), (std::vector<std::string>{"pluck"}));
    EXPECT_EQ(after->primitiveKeys(), (std::vector<std::string>{"pluck", "bell"}));

    // Code comes back as a pointer, null for an unknown key such as "gone", so it is checked
    // before it is dereferenced.
    ASSERT_NE(before->effectCode("fx"), nullptr);
    EXPECT_EQ(*before->effectCode("fx"), "old effect");
    EXPECT_EQ(*after->effectCode("fx"), "new effect");
    EXPECT_EQ(before->effectCode("gone"), nullptr);
    // A user effect under a built-in key stands in for the built-in in the
    // catalogue; the generator does not count it as a user effect.
    EXPECT_EQ(entryKeys(*before), (std::vector<std::string>{"fx"}));
    EXPECT_EQ(before->effectEntries()[0].minValues, (std::vector<float>{0.0f}));
    EXPECT_EQ(before->effectEntries()[0].iconKey, "user");

    ASSERT_NE(before->transformationCode("tx"), nullptr);
    EXPECT_EQ(*before->transformationCode("tx"), "old transformation");
    EXPECT_EQ(*after->transformationCode("tx"), "new transformation");
    // The defaults of "tx" go from {0.25} to an empty list. Having no defaults reads as an empty
    // list, not as an error.
    EXPECT_EQ(before->transformationDefaults("tx"), (std::vector<float>{0.25f}));
    EXPECT_EQ(after->transformationDefaults("tx"), std::vector<float>{});
    EXPECT_EQ(before->transformationDefaults("bare"), std::vector<float>{});
    EXPECT_EQ(before->transformationCode("gone"), nullptr);
}

}  // namespace
}  // namespace reporters
