/*
 * Checks how random effects are given to the nodes of a diagram. A pool of static effects is drawn
 * once and then shared, while each node gets a gain, perhaps a gain envelope, the forced effects,
 * perhaps slides, and one pool effect whose key it lacks. Transformations with parameters are
 * replaced by ones with freshly drawn values. The random generator is shared state, so the exact
 * tests record its raw draws, set the same seed again and work out the expected values from them;
 * the others check ranges over many rounds.
 */
#include "engine/StandardInstrumentConstruction/RandomEffects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include "engine/FakeUserBlocks.hpp"
#include "engine/StandardInstrumentConstruction/Comparator.hpp"
#include "engine/StandardInstrumentConstruction/InterpolatingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/SlideableKinds.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedEffect.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using Strings = std::vector<std::string>;

// The order of the pool with nothing left out. It is also the order of the random draws, so moving
// a key changes which draw each effect gets for a given seed.
const Strings POOL_ORDER{"SlideableFilterValues",
                         "SlideablePhaseDelay",
                         "SlideableFormantShift",
                         "SlideableTimeSkew",
                         "SlideableSlewRate",
                         "SlideableDownSampleChunkLength",
                         "SlideableBitCrusherResolution"};
// The same seven keys as in POOL_ORDER, but here the down-sampling and bit crusher come before the
// skew and slew rate. A key missing from this list is taken below to belong to a transformation.
const Strings CANDIDATE_ORDER{
    "SlideableFilterValues",         "SlideablePhaseDelay", "SlideableFormantShift", "SlideableDownSampleChunkLength",
    "SlideableBitCrusherResolution", "SlideableTimeSkew",   "SlideableSlewRate"};

std::string keyOf(const UnboundParameter& effect) { return std::string(effect.slideableValue().slideableKey()); }

// Lists the keys of the static effects in order, repeats included. Slides are passed over, so an
// LFO or envelope on a key does not show up here.
Strings staticKeys(const EffectList& effects) {
    Strings keys;
    for (const auto& effect : effects)
        if (const auto* parameter = dynamic_cast<const UnboundParameter*>(effect.get()))
            keys.push_back(keyOf(*parameter));
    return keys;
}

// The cast also accepts derived types, so asking for Slides finds both LFOs and envelopes. The
// pointers are borrowed and last only as long as the list keeps its effects.
template <class T>
std::vector<const T*> effectsOfType(const EffectList& effects) {
    std::vector<const T*> found;
    for (const auto& effect : effects)
        if (const auto* typed = dynamic_cast<const T*>(effect.get())) found.push_back(typed);
    return found;
}

// Fits only parameters whose value is one float; std::get throws for the others.
float single(const UnboundParameter& effect) { return std::get<float>(effect.slideableValue().value()); }

// A tree of the given depth whose inner nodes all hold copies of one transformation.
Node tree(std::int32_t depth, const std::shared_ptr<const Transformation>& t) {
    // Each inner node has two children even if its transformation is made for three, which is
    // enough here because these trees are never rendered. Depth d gives 2^(d+1) - 1 nodes, so
    // depth 5 gives 63. At depth 0 the transformation is not used and may be null.
    Node node;
    if (depth == 0) {
        node.primitive = std::make_shared<const Sine>();
        return node;
    }
    node.imageOf = t;
    node.children = {tree(depth - 1, t), tree(depth - 1, t)};
    return node;
}

// Visits a node before its children and passes its level, counted from the one the caller gives
// for the root.
template <class F>
void forEachNode(const Node& node, std::int32_t level, const F& f) {
    f(node, level);
    for (const Node& child : node.children) forEachNode(child, level + 1, f);
}

// Takes away the slides that come by chance. The gain envelope does not depend on these chances
// and still appears on its level.
GeneratorConfiguration noSlides() {
    GeneratorConfiguration configuration;
    configuration.wobble = 0.0f;
    configuration.womp = 0.0f;
    return configuration;
}

// The root counts as level 0, and g is the level whose nodes get the gain envelope. A g deeper
// than the tree gives no gain envelope at all.
void assign(Node& root, const GeneratorConfiguration& c, const EffectPool& pool, std::int32_t g = 1) {
    assignEffectsConfigured(root, g, c, pool, c.alwaysUse.effects, 0, c.wobble, c.womp, UserBlocks::none());
}

TEST(RandomEffects, RandomInRangeDrawsOncePerMinimum) {
    random::setSeed(5);
    // Keeps the raw draws, so that the expected values can be written out after the same seed is
    // set again.
    const float u0 = random::nextFloat(), u1 = random::nextFloat();
    random::setSeed(5);
    // Each value is min + u * (max - min): the second is -2 + u1 * 4. The third minimum has no
    // maximum and stays 7.
    const FloatList values = randomInRange(std::vector<float>{1.0f, -2.0f, 7.0f}, std::vector<float>{3.0f, 2.0f});
    EXPECT_EQ(values, (FloatList{u0 * 2.0f + 1.0f, u1 * 4.0f - 2.0f, 7.0f}));
    const float afterwards = random::nextFloat();
    random::setSeed(5);
    // Three draws must be skipped to reach the same state, so the minimum without a maximum used
    // up a draw as well.
    for (int i = 0; i < 3; ++i) random::nextFloat();
    EXPECT_EQ(afterwards, random::nextFloat());
    EXPECT_TRUE(randomInRange({}, std::vector<float>{1.0f}).empty());
}

TEST(RandomEffects, MakeStaticEffectBuildsBuiltInsAndStoredPlugins) {
    testsupport::FakeUserBlocks blocks;
    blocks.addEffect("plug", "", {0.0f}, {1.0f});
    const auto filter = makeStaticEffect("SlideableFilterValues", {}, blocks);
    ASSERT_TRUE(dynamic_cast<const StaticFilterEffect*>(filter.get()));
    // With no values given, the filter falls back to 50 and 0.
    EXPECT_EQ(std::get<FilterValues>(filter->slideableValue().value()), (FilterValues{50.0f, 0.0f}));
    const auto plugin = makeStaticEffect("plug", {}, blocks);
    ASSERT_TRUE(dynamic_cast<const StaticUserDefinedEffect*>(plugin.get()));
    // A plugin has no such fallback: its list stays empty and is not filled from the stored
    // minimums. Given values are kept as they are, so 2 passes although the stored maximum is 1.
    EXPECT_EQ(std::get<FloatList>(plugin->slideableValue().value()), FloatList{});
    EXPECT_EQ(std::get<FloatList>(makeStaticEffect("plug", std::vector<float>{2.0f}, blocks)->slideableValue().value()),
              FloatList{2.0f});
    // None of these names an effect: a transformation's parameter, a key with one letter too many,
    // an empty key and a class name.
    for (const char* key : {"SlideableSummandWeights", "plugg", "", "StaticGainEffect"})
        EXPECT_EQ(makeStaticEffect(key, {}, blocks), nullptr) << key;
}

TEST(RandomEffects, PoolHoldsTheSevenBuiltInsThenUserEffectsLessTheNeverUsed) {
    testsupport::FakeUserBlocks blocks;
    // u1 has two minimums but only one maximum, and u2 has no parameters at all.
    blocks.addEffect("u1", "", {10.0f, -1.0f}, {20.0f});
    blocks.addEffect("u2", "");

    random::setSeed(8);
    std::vector<float> u;
    // The filter takes two draws, the phase delay three and the other five built-ins one each, so
    // the draws for u1 begin at u[10].
    for (int i = 0; i < 13; ++i) u.push_back(random::nextFloat());
    random::setSeed(8);
    const EffectPool pool = buildEffectPool({}, blocks);
    Strings keys;
    for (const auto& effect : pool) keys.push_back(keyOf(*effect));
    Strings expected = POOL_ORDER;
    expected.insert(expected.end(), {"u1", "u2"});
    ASSERT_EQ(keys, expected);
    // Values in draw order: filter, phase delay, formant, skew, slew, down-sample, bit crusher, u1.
    EXPECT_EQ(std::get<FilterValues>(pool[0]->slideableValue().value()), (FilterValues{10.0f * u[0] + 1.0f, u[1]}));
    EXPECT_EQ(std::get<PhaseDelay>(pool[1]->slideableValue().value()),
              (PhaseDelay{100.0f * u[2], 4.0f * u[3] + 1.0f, u[4]}));
    EXPECT_EQ(single(*pool[2]), u[5] + 1.0f);
    EXPECT_EQ(single(*pool[3]), 2.0f * u[6] + 0.5f);
    EXPECT_EQ(single(*pool[4]), 0.1f * u[7] + 0.001f);
    EXPECT_EQ(single(*pool[5]), 0.5f * u[8]);
    EXPECT_EQ(single(*pool[6]), 0.5f * u[9]);
    // The first value is drawn from 10 to 20; the second has no maximum and stays at its minimum
    // of -1.
    EXPECT_EQ(std::get<FloatList>(pool[7]->slideableValue().value()), (FloatList{u[10] * 10.0f + 10.0f, -1.0f}));
    EXPECT_TRUE(std::get<FloatList>(pool[8]->slideableValue().value()).empty());

    // Keys that are not in the pool, such as the last two, may be listed and have no effect.
    const Strings never{"SlideableTimeSkew", "u2", "SlideableGain", "nothing"};
    Strings kept;
    for (const auto& effect : buildEffectPool(never, blocks)) kept.push_back(keyOf(*effect));
    EXPECT_EQ(kept,
              (Strings{"SlideableFilterValues", "SlideablePhaseDelay", "SlideableFormantShift", "SlideableSlewRate",
                       "SlideableDownSampleChunkLength", "SlideableBitCrusherResolution", "u1"}));
    Strings everything = expected;
    EXPECT_TRUE(buildEffectPool(everything, blocks).empty());
}

TEST(RandomEffects, CandidatesAreTheSevenBuiltInsUserEffectsAndTheTransformation) {
    testsupport::FakeUserBlocks blocks;
    blocks.addEffect("u", "", {2.0f, 3.0f}, {4.0f, 5.0f});
    // What one transformation should add to the candidates: the key, how many floats its target
    // holds and the range [lo, hi) each of them lies in.
    struct Case {
        std::shared_ptr<const Transformation> transformation;
        std::string lastKey;  // empty: no transformation candidate
        std::size_t values;
        float lo, hi;
    };
    const std::vector<Case> cases{
        {std::make_shared<const Sum>(3), "SlideableSummandWeights", 3, 0.0f, 1.0f},
        {std::make_shared<const FM>(), "SlideableModulationDepth", 1, 0.0f, 16.0f},
        {std::make_shared<const Ring>(4), "SlideableRingFactorExponents", 4, 0.5f, 2.5f},
        {std::make_shared<const Shape>(), "SlideableShapeDepth", 1, 0.0f, 1.0f},
        {std::make_shared<const Comparator>(), "SlideableLogicBias", 1, 0.0f, 1.0f},
        {std::make_shared<const Horterpolate>(), "", 0, 0, 0},
        {std::make_shared<const Verterpolate>(), "", 0, 0, 0},
        {nullptr, "", 0, 0, 0},
    };
    random::setSeed(21);
    for (const Case& c : cases) {
        Node node;
        node.imageOf = c.transformation;
        const auto candidates = buildSlideableCandidates(node, blocks);
        Strings keys;
        for (const auto& candidate : candidates) keys.push_back(std::string(candidate.target->slideableKey()));
        Strings expected = CANDIDATE_ORDER;
        expected.push_back("u");
        if (!c.lastKey.empty()) expected.push_back(c.lastKey);
        ASSERT_EQ(keys, expected);
        // The first eight candidates are the seven built-ins and the user effect. Each brings a
        // static effect with the same key as its target but a separate value object, so a slide
        // has a start and an end of its own.
        for (std::size_t i = 0; i < 8; ++i) {
            ASSERT_TRUE(candidates[i].effect);
            EXPECT_EQ(keyOf(*candidates[i].effect), keys[i]);
            EXPECT_NE(&candidates[i].effect->slideableValue(), candidates[i].target.get());
        }
        // The user candidate moves from its minimums towards a target within range.
        EXPECT_EQ(std::get<FloatList>(candidates[7].effect->slideableValue().value()), (FloatList{2.0f, 3.0f}));
        const auto target = std::get<FloatList>(candidates[7].target->value());
        ASSERT_EQ(target.size(), 2u);
        EXPECT_TRUE(target[0] >= 2.0f && target[0] < 4.0f && target[1] >= 3.0f && target[1] < 5.0f);
        // Without a transformation, or with one that has no parameter, the list must end at the
        // user effect.
        if (c.lastKey.empty()) continue;
        // The transformation holds its own parameter, so this candidate has no static effect to
        // add to the node.
        EXPECT_EQ(candidates.back().effect, nullptr);
        const SlideValue value = candidates.back().target->value();
        // A single float is wrapped in a list so that one loop can check both kinds of target.
        const FloatList values =
            std::holds_alternative<float>(value) ? FloatList{std::get<float>(value)} : std::get<FloatList>(value);
        ASSERT_EQ(values.size(), c.values);
        for (float v : values) EXPECT_TRUE(v >= c.lo && v < c.hi) << c.lastKey << " " << v;
        if (c.lastKey == "SlideableSummandWeights") {
            // The weights are shares of a whole, so being in range is not enough: together they
            // must add up to 1.
            EXPECT_NEAR(std::accumulate(values.begin(), values.end(), 0.0f), 1.0f, 1e-6f);
        }
    }
}

TEST(RandomEffects, AddSlidesAddsTheEffectOnlyWhenItsKeyIsNew) {
    const auto filter = std::make_shared<const StaticFilterEffect>(FilterValues{5.0f, 0.0f});
    const SlideableFilterValues target(FilterValues{1.0f, 0.0f});
    // The list starts with a gain and an LFO on the filter key, but no static filter.
    EffectList effects{std::make_shared<const StaticGainEffect>(1.0f),
                       std::make_shared<const LFOEffect>(std::make_shared<const SlideableFilterValues>(FilterValues{}),
                                                         PeriodDuration::HALF)};
    // With a null effect, as transformation candidates have, nothing is added even though the key
    // is new.
    addSlides(effects, target, nullptr, effects);
    EXPECT_EQ(effects.size(), 2u);
    addSlides(effects, target, filter, effects);  // a slide of the key does not count
    ASSERT_EQ(effects.size(), 3u);
    EXPECT_EQ(effects[2], filter);
    // The key alone decides: a filter with other values is still not added once one is there.
    addSlides(effects, target, std::make_shared<const StaticFilterEffect>(FilterValues{}), effects);
    EXPECT_EQ(effects.size(), 3u);
    EffectList other;
    addSlides(other, target, filter, effects);  // looks in one list, adds to another
    EXPECT_TRUE(other.empty());
}

// Forced effects are built as descriptions are: each key prints the
// conversion's line, whether or not it names an effect.
TEST(RandomEffects, ForcedEffectsGoThroughTheDescriptionConversion) {
    GeneratorConfiguration configuration = noSlides();
    configuration.alwaysUse.effects = {"SlideableFilterValues", "typo"};
    random::setSeed(3);
    Node leaf = tree(0, nullptr);
    testing::internal::CaptureStdout();
    // The leaf is on level 0 and the gain envelope on level 1, so the leaf ends with just its gain
    // and the forced filter. The key "typo" prints its line but adds no effect.
    assign(leaf, configuration, {}, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "EffectDescription.toEffect called with slideableKey SlideableFilterValues, slidesKey null, values [], "
              "targetValues null, envelope null, periodDuration null\n"
              "EffectDescription.toEffect called with slideableKey typo, slidesKey null, values [], "
              "targetValues null, envelope null, periodDuration null\n");
    ASSERT_EQ(leaf.effects.size(), 2u);
    const auto* filter = dynamic_cast<const StaticFilterEffect*>(leaf.effects[1].get());
    ASSERT_TRUE(filter);
    EXPECT_EQ(std::get<FilterValues>(filter->slideableValue().value()), (FilterValues{50.0f, 0.0f}));
}

TEST(RandomEffects, WithoutSlidesANodeHasGainEnvelopeForcedEffectsAndOnePoolEffect) {
    GeneratorConfiguration configuration = noSlides();
    // Equal bounds leave a single possible attack, so the test can ask for exactly 100.
    configuration.attackMin = configuration.attackMax = 100.0f;
    // The repeated gain must be kept, on top of the gain each node starts with, while "typo" is
    // dropped.
    configuration.alwaysUse.effects = {"SlideableGain", "typo", "SlideableFilterValues", "SlideableGain"};
    random::setSeed(1);
    const EffectPool pool = buildEffectPool({}, UserBlocks::none());
    Node root = tree(3, std::make_shared<const Horterpolate>());
    // The tree has levels 0 to 3, so the gain envelope lands on the inner nodes just above the
    // leaves.
    assign(root, configuration, pool, 2);
    forEachNode(root, 0, [&](const Node& node, std::int32_t level) {
        SCOPED_TRACE(level);
        const EffectList& effects = node.effects;
        ASSERT_FALSE(effects.empty());
        const auto* gain = dynamic_cast<const StaticGainEffect*>(effects[0].get());
        ASSERT_TRUE(gain);
        EXPECT_EQ(single(*gain), 1.0f);
        // The index of the first forced effect: 1, or 2 on the level where the envelope sits
        // between the gain and the forced effects.
        std::size_t next = 1;
        if (level == 2) {
            const auto* envelope = dynamic_cast<const EnvelopeEffect*>(effects[1].get());
            ASSERT_TRUE(envelope);
            EXPECT_EQ(envelope->slideable().slideableKey(), "SlideableGain");
            EXPECT_EQ(std::get<float>(envelope->slideable().value()), 1.0f);
            EXPECT_EQ(envelope->envelope().attack, 100.0f);
            next = 2;
        }
        EXPECT_TRUE(effectsOfType<Slides>(effects).size() == (level == 2 ? 1u : 0u));
        const Strings keys = staticKeys(effects);
        // Entry 0 is the node's own gain. The envelope is no static effect, so these positions are
        // the same on each level.
        EXPECT_EQ((Strings(keys.begin() + 1, keys.begin() + 4)),
                  (Strings{"SlideableGain", "SlideableFilterValues", "SlideableGain"}));
        EXPECT_EQ(
            std::get<FilterValues>(dynamic_cast<const UnboundParameter&>(*effects[next + 1]).slideableValue().value()),
            (FilterValues{50.0f, 0.0f}));
        // Three forced effects and one from the pool follow the gain and the envelope, if there is
        // one.
        ASSERT_EQ(effects.size(), next + 4);
        const auto pooled = std::dynamic_pointer_cast<const UnboundParameter>(effects.back());
        ASSERT_TRUE(pooled);
        // Compares pointers: the node must hold the pool's own object, not an equal copy.
        EXPECT_NE(std::find(pool.begin(), pool.end(), pooled), pool.end());
        // The forced filter already holds this key, so the pool's filter must be passed over.
        EXPECT_NE(keyOf(*pooled), "SlideableFilterValues");
    });
}

TEST(RandomEffects, EveryNodeGetsBothSlidesWhenTheChancesAreOne) {
    GeneratorConfiguration configuration;
    configuration.wobble = 1.0f;
    configuration.womp = 1.0f;
    random::setSeed(2);
    const EffectPool pool = buildEffectPool({}, UserBlocks::none());
    std::map<std::string, int> slideKeys;
    for (const auto& t : std::vector<std::shared_ptr<const Transformation>>{
             std::make_shared<const FM>(), std::make_shared<const Sum>(2), std::make_shared<const Comparator>()}) {
        Node root = tree(5, t);
        // Level 7 lies below the deepest level, 5, so no node gets the gain envelope and the one
        // envelope found on each node is a slide picked by chance.
        assign(root, configuration, pool, 7);
        forEachNode(root, 0, [&](const Node& node, std::int32_t) {
            const auto lfos = effectsOfType<LFOEffect>(node.effects);
            const auto envelopes = effectsOfType<EnvelopeEffect>(node.effects);
            ASSERT_EQ(lfos.size(), 1u);
            ASSERT_EQ(envelopes.size(), 1u);
            const Envelope& e = envelopes[0]->envelope();
            EXPECT_TRUE(e.attack >= 0.0f && e.attack <= 500.0f) << e.attack;
            EXPECT_TRUE(e.decay >= 0.0f && e.decay <= 200.0f) << e.decay;
            EXPECT_TRUE(e.sustain >= 0.0f && e.sustain < 1.0f) << e.sustain;
            EXPECT_TRUE(e.release >= 100.0f && e.release <= 500.0f) << e.release;
            const Strings keys = staticKeys(node.effects);
            // Each static key once: a slide never duplicates one, the pool never repeats one.
            EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
            for (const Slides* slide :
                 {static_cast<const Slides*>(lfos[0]), static_cast<const Slides*>(envelopes[0])}) {
                const std::string key(slide->slideable().slideableKey());
                ++slideKeys[key];
                const bool ownsStatic = std::find(keys.begin(), keys.end(), key) != keys.end();
                const bool ofTransformation =
                    std::find(CANDIDATE_ORDER.begin(), CANDIDATE_ORDER.end(), key) == CANDIDATE_ORDER.end();
                // Exactly one of the two must hold. A slide on an ordinary key has its static
                // effect on the node, while a slide on a transformation's parameter has none,
                // since the transformation holds the value.
                EXPECT_NE(ownsStatic, ofTransformation) << key;
            }
        });
    }
    EXPECT_GT(slideKeys["SlideableModulationDepth"], 0);
    EXPECT_GT(slideKeys["SlideableSummandWeights"], 0);
    EXPECT_GT(slideKeys["SlideableLogicBias"], 0);
    // Ten is the seven built-in keys plus one for each of the three transformations, so each
    // possible key must turn up among the 378 slides of the 189 nodes.
    EXPECT_GE(slideKeys.size(), 10u);
}

TEST(RandomEffects, TransformationsGetFreshParametersInTheirRanges) {
    const auto horterpolate = std::make_shared<const Horterpolate>();
    random::setSeed(3);
    const EffectPool pool;
    for (int round = 0; round < 50; ++round) {
        Node sum = tree(1, std::make_shared<const Sum>(3));
        Node ring = tree(1, std::make_shared<const Ring>(3));
        Node fm = tree(1, std::make_shared<const FM>());
        Node shape = tree(1, std::make_shared<const Shape>());
        Node comparator = tree(1, std::make_shared<const Comparator>());
        Node hort = tree(1, horterpolate);
        // The loop runs over pointers because the nodes themselves must be changed, not copies of
        // them.
        for (Node* node : {&sum, &ring, &fm, &shape, &comparator, &hort}) assign(*node, noSlides(), pool);

        const auto& weights = dynamic_cast<const Sum&>(*sum.imageOf);
        // The count comes from the old transformation and not from the children, of which this
        // node has only two.
        EXPECT_EQ(weights.n(), 3);
        const FloatList w = weights.weightParam().summandWeights().typedValue();
        ASSERT_EQ(w.size(), 3u);
        EXPECT_NEAR(w[0] + w[1] + w[2], 1.0f, 1e-6f);
        const auto& exponents = dynamic_cast<const Ring&>(*ring.imageOf);
        EXPECT_EQ(exponents.n(), 3);
        for (float e : exponents.exponentParam().ringFactorExponents().typedValue()) EXPECT_TRUE(e >= 0.5f && e < 2.5f);
        const float depth = dynamic_cast<const FM&>(*fm.imageOf).depthParam().modulationDepth().typedValue();
        EXPECT_TRUE(depth >= 0.0f && depth < 16.0f);
        const float shapeDepth = dynamic_cast<const Shape&>(*shape.imageOf).depthParam().shapeDepth().typedValue();
        EXPECT_TRUE(shapeDepth >= 0.0f && shapeDepth < 1.0f);
        const float bias = dynamic_cast<const Comparator&>(*comparator.imageOf).biasParam().logicBias().typedValue();
        EXPECT_TRUE(bias >= 0.0f && bias < 1.0f);
        // With no parameter to draw, the node keeps the very same transformation object.
        EXPECT_EQ(hort.imageOf, horterpolate);
        EXPECT_TRUE(staticKeys(hort.effects) == Strings{"SlideableGain"});  // empty pool: gain only
    }
}

TEST(RandomEffects, GainEnvelopeBoundsAreTakenInEitherOrder) {
    GeneratorConfiguration configuration = noSlides();
    // The attack and sustain bounds are given the wrong way round; a draw must still fall between
    // them. The decay and release keep the default ranges checked below.
    configuration.attackMin = 800.0f;
    configuration.attackMax = 100.0f;
    configuration.sustainMin = 0.9f;
    configuration.sustainMax = 0.8f;
    random::setSeed(4);
    for (int round = 0; round < 200; ++round) {
        Node leaf = tree(0, nullptr);
        // Level 0 puts the gain envelope on the single leaf.
        assign(leaf, configuration, {}, 0);
        const auto envelopes = effectsOfType<EnvelopeEffect>(leaf.effects);
        ASSERT_EQ(envelopes.size(), 1u);
        const Envelope& e = envelopes[0]->envelope();
        EXPECT_TRUE(e.attack >= 100.0f && e.attack <= 800.0f) << e.attack;
        EXPECT_TRUE(e.decay >= 10.0f && e.decay <= 500.0f) << e.decay;
        EXPECT_TRUE(e.sustain >= 0.8f && e.sustain <= 0.9f) << e.sustain;
        EXPECT_TRUE(e.release >= 10.0f && e.release <= 2000.0f) << e.release;
    }
}

// The configuration keeps the ranges as sent; the drawn times count as at
// most a minute, as rendering counts them.
TEST(RandomEffects, DrawnGainEnvelopeTimesAreBoundedToAMinute) {
    GeneratorConfiguration configuration = noSlides();
    // The attack and release ranges lie wholly above a minute, so each draw ends at 60000 ms. The
    // decay range lies on both sides of it, so only some of its draws are cut.
    configuration.attackMin = 1e6f;
    configuration.attackMax = 1e9f;
    configuration.decayMin = 50000.0f;
    configuration.decayMax = 70000.0f;
    configuration.releaseMin = 1e30f;
    configuration.releaseMax = std::numeric_limits<float>::max();
    // Kept to show at the end that bounding the drawn times leaves the configured ranges alone.
    const GeneratorConfiguration sent = configuration;
    random::setSeed(9);
    int boundedDecays = 0;
    for (int round = 0; round < 200; ++round) {
        Node leaf = tree(0, nullptr);
        assign(leaf, configuration, {}, 0);
        const auto envelopes = effectsOfType<EnvelopeEffect>(leaf.effects);
        ASSERT_EQ(envelopes.size(), 1u);
        const Envelope& e = envelopes[0]->envelope();
        EXPECT_EQ(e.attack, 60000.0f);
        EXPECT_TRUE(e.decay >= 50000.0f && e.decay <= 60000.0f) << e.decay;
        // Adds 1 for each decay cut to exactly a minute. About 100 of the 200 rounds are expected,
        // so the limit of 50 leaves a wide margin.
        boundedDecays += e.decay == 60000.0f;
        EXPECT_EQ(e.release, 60000.0f);
    }
    EXPECT_GT(boundedDecays, 50);  // about half of the range lies above a minute
    EXPECT_EQ(codec::json::encode(configuration), codec::json::encode(sent));
}

TEST(RandomEffects, PooledEffectsAreSharedBetweenNodes) {
    Strings allButSkew = POOL_ORDER;
    // Leaving the skew out of the never-used list makes it the only effect in the pool, so the
    // choice at each node is certain.
    std::erase(allButSkew, "SlideableTimeSkew");
    const EffectPool pool = buildEffectPool(allButSkew, UserBlocks::none());
    ASSERT_EQ(pool.size(), 1u);
    Node root = tree(2, std::make_shared<const FM>());
    assign(root, noSlides(), pool);
    // Pointer equality shows that one object serves the whole tree. The pool effect comes last,
    // even after the gain envelope on level 1.
    forEachNode(root, 0, [&](const Node& node, std::int32_t) { EXPECT_EQ(node.effects.back(), pool[0]); });

    // A node that already has the key takes nothing from the pool.
    GeneratorConfiguration forced = noSlides();
    forced.alwaysUse.effects = {"SlideableTimeSkew"};
    // The tree already has effects from the first call. Exactly two static keys afterwards show
    // that the lists are started afresh, not added to.
    assign(root, forced, pool);
    forEachNode(root, 0, [&](const Node& node, std::int32_t) {
        EXPECT_EQ(staticKeys(node.effects), (Strings{"SlideableGain", "SlideableTimeSkew"}));
        // The forced skew has the same key as the pool's but is an object of its own.
        EXPECT_NE(node.effects.back(), pool[0]);
    });
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
