/*
 * Checks how a diagram node, or a frame with a list of effects, becomes an instrument of onset,
 * hold and exit images: the frame count of each region, the order of effects, the scaling to a
 * peak of 1, the cut of trailing silence and the refusal of oversized renders. Small helpers build
 * envelopes and LFOs and reduce an instrument to its three lengths or its peak, which the tests
 * compare with tables of cases. Several renders of transformation nodes run under captured stdout,
 * and a capture has to end before the next one starts. The frame budget is shared state, so the
 * test that lowers it also restores it.
 */
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/InterpolatingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using testing_util::constantFrame;
using testing_util::frameOf;
using testing_util::peakAbs;

constexpr std::size_t N = FRAME_SIZE;

// A primitive with a fixed frame that counts how often it is asked.
class FixedPrimitive final : public Primitive {
public:
    explicit FixedPrimitive(FramePtr frame) : frame_(std::move(frame)) {}
    FramePtr generateFrame() const override {
        ++calls;
        return frame_;
    }
    std::string getName() const override { return "fixed"; }
    // Mutable because generateFrame is const. Copies of a node hold the same primitive pointer, so
    // their renders add to one count.
    mutable int calls = 0;

private:
    FramePtr frame_;
};

std::shared_ptr<const Effect> envelopeOn(std::shared_ptr<const Slideable> slideable, Envelope e) {
    return std::make_shared<EnvelopeEffect>(std::move(slideable), e);
}

std::shared_ptr<const Effect> gainEnvelope(Envelope e) { return envelopeOn(std::make_shared<SlideableGain>(1.0f), e); }

std::shared_ptr<const Effect> lfo(PeriodDuration period) {
    return std::make_shared<LFOEffect>(std::make_shared<SlideableGain>(1.0f), period);
}

struct Lengths {
    // The order matters to the brace lists in the tests: {9, 1, 19} means 9 onset, 1 hold and 19
    // exit frames.
    std::size_t onset, hold, exit;
    bool operator==(const Lengths&) const = default;
};

// GoogleTest prints failed comparisons through this operator. It has to live in the namespace of
// Lengths, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Lengths& l) {
    return os << "(" << l.onset << ", " << l.hold << ", " << l.exit << ")";
}

Lengths lengthsOf(const StandardInstrument& s) {
    return {s.onsetFrames()->size(), s.holdFrames()->size(), s.exitFrames()->size()};
}

float instrumentPeak(const StandardInstrument& s) {
    float peak = 0.0f;
    // The list holds the addresses of the instrument's own image pointers, so nothing is copied;
    // the double dereference in the loop goes from such an address to the image itself.
    for (const auto* image : {&s.onsetFrames(), &s.holdFrames(), &s.exitFrames()})
        for (const FramePtr& frame : **image) peak = std::max(peak, peakAbs(*frame));
    return peak;
}

TEST(InstrumentMakerTest, FrameCountsFromEnvelopesAndLfos) {
    const FramePtr saw = Saw().generateFrame();
    struct Case {
        const char* what;
        EffectList effects;
        Lengths expected;
    };
    // A frame lasts 1000 / 64 = 15.625 ms, and counts round down with a minimum of 1. Attack plus
    // decay of 150 ms is 9.6 frames, hence 9; a release of 300 ms is 19.2, hence 19. The quarter
    // LFO spans 16 frames: it sets the hold and lifts the onset from 9 to 16, but leaves the exit
    // alone. The filter's release of 2,000 ms would be 128 frames, yet the gain's 100 ms decides
    // and gives 6.
    const Case cases[] = {
        {"no effects", {}, {1, 1, 1}},
        {"gain envelope", {gainEnvelope({100, 50, 1, 300})}, {9, 1, 19}},
        {"with a quarter LFO", {gainEnvelope({100, 50, 1, 300}), lfo(PeriodDuration::QUARTER)}, {16, 16, 19}},
        {"LFO alone", {lfo(PeriodDuration::HALF)}, {1, 32, 1}},
        {"longest LFO wins", {lfo(PeriodDuration::EIGHTH), lfo(PeriodDuration::WHOLE)}, {1, 64, 1}},
        {"largest attack plus largest decay", {gainEnvelope({100, 0, 1, 0}), gainEnvelope({0, 100, 1, 0})}, {12, 1, 1}},
        {"gain release wins over others",
         {gainEnvelope({0, 0, 1, 100}),
          envelopeOn(std::make_shared<SlideableFilterValues>(FilterValues{5.0f, {}}), {0, 0, 1, 2000})},
         {1, 1, 6}},
        {"no gain envelope: largest release",
         {envelopeOn(std::make_shared<SlideableFormantShift>(1.0f), {0, 0, 1, 300})},
         {1, 1, 19}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lengthsOf(InstrumentMaker::makeFromPrimitive(saw, c.effects)), c.expected) << c.what;
}

TEST(InstrumentMakerTest, LeafWithoutEffectsIsItsFrameOverItsPeak) {
    const FramePtr half = frameOf([](std::size_t j) { return testing_util::harmonic(1, j) * 0.5f; });
    Node leaf;
    leaf.primitive = std::make_shared<FixedPrimitive>(half);
    leaf.children = {Node{}};  // ignored: a leaf renders from its primitive alone
    const StandardInstrument out = createInstrumentFromDiagram(leaf);
    ASSERT_EQ(lengthsOf(out), (Lengths{1, 1, 1}));
    const float peak = peakAbs(*half);
    // Compared exactly: each sample is one division by the peak, so the same division here must
    // give the same float.
    for (std::size_t j = 0; j < N; ++j) ASSERT_EQ((*out.holdFrames()->front())[j], (*half)[j] / peak);
    EXPECT_EQ(*out.onsetFrames()->front(), *out.exitFrames()->front());
    EXPECT_EQ(instrumentPeak(out), 1.0f);

    // All zeros: the peak is 0, nothing is divided, one silent frame each.
    Node silent;
    silent.primitive = std::make_shared<FixedPrimitive>(constantFrame(0.0f));
    const StandardInstrument quiet = createInstrumentFromDiagram(silent);
    EXPECT_EQ(lengthsOf(quiet), (Lengths{1, 1, 1}));
    EXPECT_EQ(*quiet.exitFrames()->front(), Frame{});
}

TEST(InstrumentMakerTest, DefaultSawHasOneFrameEachAtFullScale) {
    const StandardInstrument saw =
        InstrumentMaker::makeFromPrimitive(Saw().generateFrame(), {std::make_shared<StaticGainEffect>(1.0f)});
    EXPECT_EQ(lengthsOf(saw), (Lengths{1, 1, 1}));
    // The saw already peaks at 1, so neither the static gain of 1 nor the normalising may change a
    // sample.
    EXPECT_EQ(*saw.holdFrames()->front(), *Saw().generateFrame());
}

TEST(InstrumentMakerTest, SineUnderAGainEnvelope) {
    Node leaf;
    leaf.primitive = std::make_shared<Sine>();
    // The static gain is the effect that the envelope moves. Attack and decay take 6.4 frames
    // each, so the top of the curve falls between two frames and no frame reaches a gain of 1
    // before normalising.
    leaf.effects = {std::make_shared<StaticGainEffect>(1.0f), gainEnvelope({100, 100, 0.5f, 200})};
    const StandardInstrument out = createInstrumentFromDiagram(leaf);
    // onset frames(200) = 12, hold 1, exit frames(200) = 12; the release
    // still sounds in its last frame, so nothing is cut.
    ASSERT_EQ(lengthsOf(out), (Lengths{12, 1, 12}));
    EXPECT_EQ(instrumentPeak(out), 1.0f);
    // The hold sits at the sustain, relative to the loudest onset frame.
    const float loudest = 1.0f - 0.5f * (7.0f - 6.4f) / 6.4f;
    // Frame 6 is still rising at 6 / 6.4 = 0.9375, while frame 7 is 0.6 frames into the decay at 1
    // - 0.5 * 0.6 / 6.4 = 0.953. Frame 7 therefore sets the peak, and the sustain ends up at 0.5 /
    // 0.953, about 0.525.
    EXPECT_NEAR(peakAbs(*out.holdFrames()->front()), 0.5f / loudest, 1e-5f);
    for (std::size_t f = 1; f < 12; ++f)
        EXPECT_LT(peakAbs(*(*out.exitFrames())[f]), peakAbs(*(*out.exitFrames())[f - 1])) << f;

    // A second, shorter gain release silences the exit after 3.2 frames: one
    // silent frame stays after the last frame with sound.
    leaf.effects.push_back(gainEnvelope({100, 100, 1.0f, 50}));
    const StandardInstrument cut = createInstrumentFromDiagram(leaf);
    ASSERT_EQ(lengthsOf(cut), (Lengths{12, 1, 5}));
    // Frame 3 comes just before the release ends at 3.2 and still sounds. Frame 4 is the one
    // silent frame that is kept, which leaves 5 of the 12 frames that the longer release asks for.
    EXPECT_GT(peakAbs(*(*cut.exitFrames())[3]), 0.0f);
    EXPECT_EQ(*(*cut.exitFrames())[4], Frame{});
}

TEST(InstrumentMakerTest, GainsComeAfterAllOtherEffects) {
    // Crushing 0.3 to a quarter step then halving gives 0.125; halving first
    // would give 0.15, crushed to 0.25.
    const EffectList effects = {std::make_shared<StaticGainEffect>(0.5f),
                                std::make_shared<StaticBitCrusherEffect>(0.0f),
                                std::make_shared<StaticDownSampleEffect>(0.0f)};
    // The source ignores the frame index and no effect in the list slides, so the last frame shows
    // what the other two hold as well.
    const FrameImage region =
        InstrumentMaker::makeRegion(effects, 3, Region::ONSET, [](std::int32_t) { return constantFrame(0.3f); });
    ASSERT_EQ(region.size(), 3u);
    EXPECT_EQ((*region[2])[0], 0.125f);
}

TEST(InstrumentMakerTest, SlidesMoveTheirEffectFrameByFrame) {
    // A gain of 1 under an LFO: 0 at frame 0, full at frame 8 of 16.
    const EffectList effects = {std::make_shared<StaticGainEffect>(1.0f), lfo(PeriodDuration::QUARTER)};
    const FramePtr one = constantFrame(1.0f);
    const FrameImage region = InstrumentMaker::makeRegion(effects, 16, Region::HOLD, [&](std::int32_t) { return one; });
    EXPECT_EQ((*region[0])[0], 0.0f);
    EXPECT_NEAR((*region[8])[0], 1.0f, 1e-6f);
    // Without unbound-parameter effects the source frames pass through as they are.
    const FrameImage untouched =
        InstrumentMaker::makeRegion({lfo(PeriodDuration::HALF)}, 2, Region::HOLD, [&](std::int32_t) { return one; });
    // This compares pointers, not samples: the region must hand back the very frame the source
    // gave, without a copy.
    EXPECT_EQ(untouched[1], one);
}

TEST(InstrumentMakerTest, ExitTrailingSilenceIsCut) {
    const FramePtr sound = constantFrame(0.5f);
    const FramePtr silence = constantFrame(0.0f);
    struct Case {
        FrameImage exit;
        std::size_t kept;
    };
    // One silent frame stays after the last frame with sound, so one sound and three silences
    // leave 2. Silence ahead of a sound is kept, hence 4 when the last frame sounds. An exit of
    // silence alone is not emptied, and an empty exit stays empty.
    const Case cases[] = {
        {{sound, silence, silence, silence}, 2},
        {{sound, sound, silence}, 3},
        {{silence, silence}, 2},
        {{silence, silence, silence, sound}, 4},
        {{silence}, 1},
        {{}, 0},
    };
    for (const Case& c : cases) {
        const StandardInstrument out = InstrumentMaker::makeFromTables({sound}, {sound}, c.exit, {});
        EXPECT_EQ(out.exitFrames()->size(), c.kept) << c.exit.size();
    }
}

TEST(InstrumentMakerTest, NonFiniteSamplesBecomeSilence) {
    const FramePtr spiky = frameOf([](std::size_t j) {
        if (j == 3) return std::nanf("");
        if (j == 5) return -std::numeric_limits<float>::infinity();
        return j == 7 ? -0.25f : 0.125f;
    });
    // The NaN and the infinity must be zeroed before the peak is taken. The largest magnitude left
    // is 0.25, so -0.25 becomes -1 and 0.125 becomes 0.5; with an infinite peak the division would
    // send the finite samples to 0.
    const StandardInstrument out = InstrumentMaker::makeFromTables({spiky}, {spiky}, {spiky}, {});
    const Frame& frame = *out.holdFrames()->front();
    EXPECT_EQ(frame[3], 0.0f);
    EXPECT_EQ(frame[5], 0.0f);
    EXPECT_EQ(frame[7], -1.0f);
    EXPECT_EQ(frame[0], 0.5f);

    // A ring with a negative exponent on a missing factor is NaN everywhere.
    Node ring;
    // The third factor has no child and counts as 0. |0| to the power -1 is infinite, and infinity
    // times the zero sign of that factor is NaN, in each sample of the product.
    ring.imageOf = std::make_shared<Ring>(3, std::make_shared<RingFactorExponentParameter>(FloatList{1, 1, -1}));
    Node sine;
    sine.primitive = std::make_shared<Sine>();
    ring.children = {sine, sine};
    testing::internal::CaptureStdout();
    const StandardInstrument silent = createInstrumentFromDiagram(ring);
    testing::internal::GetCapturedStdout();
    for (const auto* image : {&silent.onsetFrames(), &silent.holdFrames(), &silent.exitFrames()})
        for (const FramePtr& f : **image) EXPECT_EQ(*f, Frame{});
}

TEST(InstrumentMakerTest, NormalizeRegionDividesByThePeak) {
    const FramePtr frame = constantFrame(0.5f);
    // A divisor of 0 means nothing to scale, and the same frame object comes back instead of a
    // division by zero.
    const FrameImage same = InstrumentMaker::normalizeRegion({frame}, 0.0f);
    EXPECT_EQ(same[0], frame);
    // The divisor is handed in, not measured, so samples may end up above 1: 0.5 / 0.25 = 2.
    // Scaling makes new frames, which the pointer comparison below confirms.
    const FrameImage scaled = InstrumentMaker::normalizeRegion({frame, frame}, 0.25f);
    EXPECT_NE(scaled[0], frame);
    EXPECT_EQ((*scaled[1])[4095], 2.0f);
    EXPECT_THROW(InstrumentMaker::normalizeRegion({nullptr}, 1.0f), std::invalid_argument);
}

TEST(InstrumentMakerTest, NodeWithoutPrimitiveOrTransformationFailsAfterItsChildren) {
    const auto counting = std::make_shared<FixedPrimitive>(constantFrame(0.5f));
    Node child;
    child.primitive = counting;
    Node broken;
    broken.children = {child, child};
    try {
        createInstrumentFromDiagram(broken);
        FAIL() << "rendering must fail";
    } catch (const std::invalid_argument& e) {
        // Other refusals throw std::invalid_argument too, so only the text tells this failure from
        // them.
        EXPECT_STREQ(e.what(), "Diagram node has no primitive or imageOf defined.");
    }
    // Both children are copies of one node and share its primitive. A count of 2 shows that each
    // was rendered before the parent failed.
    EXPECT_EQ(counting->calls, 2);
}

TEST(InstrumentMakerTest, RefusesTreesDeeperThanSixtyFourLevels) {
    // The leaf counts as a level: chain(1) is the bare sine, and the loop wraps it levels - 1
    // times in a sum over a single child.
    const auto chain = [](int levels) {
        Node node;
        node.primitive = std::make_shared<Sine>();
        for (int level = 1; level < levels; ++level) {
            Node parent;
            parent.imageOf = std::make_shared<Sum>(1);
            parent.children = {std::move(node)};
            node = std::move(parent);
        }
        return node;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(lengthsOf(createInstrumentFromDiagram(chain(64))), (Lengths{1, 1, 1}));
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_THROW(createInstrumentFromDiagram(chain(65)), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // refused before any work
}

// The process's peak resident size since the last reset, in KiB.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    // VmHWM is the high-water mark of resident memory that Linux reports. The label has six
    // characters, hence substr(6); stol skips the blanks before the number and stops at the unit
    // after it.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    // Reached when the line or the whole file is missing. The test asserts a value above 0, so a
    // failed reading cannot pass for a small peak.
    return -1;
}

// On Linux, writing 5 here sets the high-water mark back to the current resident size. The
// temporary stream is flushed and closed at the end of the statement, so the reset has been
// written when the function returns.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Envelope times count as at most a minute (3,840 frames), for the curve as
// for the frame counts, and an instrument of more than 8,192 frames is
// refused before its frames are made. Neither ever needs much memory (unbounded,
// a 1e6 ms attack would make 64,000 frames, about 2 GiB with normalising).
TEST(InstrumentMakerTest, HugeEnvelopeTimesAreBoundedAndLongImagesRefused) {
    // The static gain gives a gain envelope something to move. A slide without its effect leaves
    // the frames as they are, and the halfway checks at the end of the test would then find no
    // curve.
    const auto leaf = [](EffectList effects) {
        Node node;
        node.primitive = std::make_shared<Saw>();
        node.effects = std::move(effects);
        node.effects.push_back(std::make_shared<StaticGainEffect>(1.0f));
        return node;
    };
    const auto sumOfTwo = [&](EffectList effects) {
        Node node;
        node.imageOf = std::make_shared<Sum>();
        node.children = {leaf({}), leaf({})};
        node.effects = std::move(effects);
        return node;
    };
    const auto formantSlide = [](Envelope e) { return envelopeOn(std::make_shared<SlideableFormantShift>(2.0f), e); };
    constexpr float HUGE_MS = 1e6f, INF = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        Node diagram;
        std::optional<Lengths> expected;  // none: refused
    };
    // Attack and decay are clamped one by one, so both at the limit make 7,680 onset frames; with
    // 1 hold and 3,840 exit frames the total is 11,521 and is refused. A single huge time makes
    // 3,840 + 1 + 1 = 3,842 frames and passes. In the formant case the slide supplies the long
    // onset and the gain envelope the long exit, with the same total.
    const Case cases[] = {
        {"attack 1e6 ms", leaf({gainEnvelope({HUGE_MS, 0, 1, 0})}), Lengths{3840, 1, 1}},
        {"attack 1e8 ms", leaf({gainEnvelope({1e8f, 0, 1, 0})}), Lengths{3840, 1, 1}},
        {"infinite attack", leaf({gainEnvelope({INF, 0, 1, 0})}), Lengths{3840, 1, 1}},
        {"decay 1e6 ms", leaf({gainEnvelope({0, HUGE_MS, 0.5f, 0})}), Lengths{3840, 1, 1}},
        {"release 1e6 ms", leaf({gainEnvelope({0, 0, 1, HUGE_MS})}), Lengths{1, 1, 3840}},
        {"slide attack 1e9 ms", leaf({formantSlide({1e9f, 0, 1, 0})}), Lengths{3840, 1, 1}},
        {"attack, decay and release 1e6 ms", leaf({gainEnvelope({HUGE_MS, HUGE_MS, 1, HUGE_MS})}), std::nullopt},
        {"slide onset and gain release", leaf({formantSlide({HUGE_MS, HUGE_MS, 1, 0}), gainEnvelope({0, 0, 1, 1e7f})}),
         std::nullopt},
        {"transformation node, attack 1e7 ms", sumOfTwo({gainEnvelope({1e7f, 0, 1, 0})}), Lengths{3840, 1, 1}},
        {"transformation node, everything 1e6 ms", sumOfTwo({gainEnvelope({HUGE_MS, HUGE_MS, 1, HUGE_MS})}),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a reset for each case, the peak of an earlier render would hide the growth
        // caused by this one.
        resetPeakResident();
        const long before = peakResidentKiB();
        ASSERT_GT(before, 0);
        testing::internal::CaptureStdout();
        if (c.expected) {
            const StandardInstrument instrument = createInstrumentFromDiagram(c.diagram);
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(lengthsOf(instrument), *c.expected);
        } else {
            try {
                createInstrumentFromDiagram(c.diagram);
                // The capture has to end before FAIL returns from the test, since GoogleTest
                // allows only one stdout capture at a time.
                testing::internal::GetCapturedStdout();
                FAIL() << "rendering must be refused";
            } catch (const std::invalid_argument& e) {
                testing::internal::GetCapturedStdout();
                EXPECT_STREQ(e.what(), "Diagram would render more than 8192 frames.");
            }
        }
        // The bound is 512 MiB. A frame of 4,096 floats takes 16 KiB, so one set of 3,842 frames
        // needs about 60 MiB, which leaves room for several sets during a render.
        ASSERT_LT(peakResidentKiB() - before, 512 * 1024);
    }

    // The curves end within their minute: halfway through a 1e6 ms release
    // (clamped to 3,840 frames) the gain is halfway down.
    const StandardInstrument release = createInstrumentFromDiagram(leaf({gainEnvelope({0, 0, 1, HUGE_MS})}));
    // Frame 1920 of 3,840 has a gain of 1 - 1920 / 3840 = 0.5. The saw peaks at 1, so the peak of
    // the frame is the gain itself.
    EXPECT_NEAR(peakAbs(*(*release.exitFrames())[1920]), 0.5f, 1e-3f);
    const StandardInstrument attack = createInstrumentFromDiagram(leaf({gainEnvelope({HUGE_MS, 0, 1, 0})}));
    EXPECT_NEAR(peakAbs(*(*attack.onsetFrames())[1920]), 0.5f, 1e-3f);
}

TEST(InstrumentMakerTest, FrameCountsPastTheLimitAreRefusedBeforeAnyFrameIsMade) {
    int made = 0;
    const FramePtr frame = Saw().generateFrame();
    // Counting the requests shows whether a refusal comes before the first frame or only after
    // work has been done.
    const InstrumentMaker::FrameSource source = [&](std::int32_t, Region) {
        ++made;
        return frame;
    };
    // 8190 + 1 + 1 is exactly 8,192, which is still allowed. This render does ask for frames, so
    // the counter is cleared before the refusals.
    EXPECT_EQ(lengthsOf(InstrumentMaker::finalizeInstrument({}, 8190, 1, 1, source)), (Lengths{8190, 1, 1}));
    made = 0;
    // The totals are 8,193, 100,002 and 10,000: one frame too many, an excess from the exit alone,
    // and a sum that is too large although neither long region is.
    for (const Lengths counts : {Lengths{8190, 2, 1}, Lengths{1, 1, 100000}, Lengths{5000, 5000, 0}})
        EXPECT_THROW(InstrumentMaker::finalizeInstrument({}, static_cast<std::int32_t>(counts.onset),
                                                         static_cast<std::int32_t>(counts.hold),
                                                         static_cast<std::int32_t>(counts.exit), source),
                     std::invalid_argument)
            << counts;
    EXPECT_EQ(made, 0);

    // So do the transformations, before making their frames: 5,000 onset
    // frames would become 5,000 onset and 5,000 hold frames, or be joined by
    // a 3,840-frame release.
    const StandardInstrument longOnset(FrameImage(5000, frame), FrameImage{frame}, FrameImage{frame});
    EXPECT_THROW(Verterpolate().transform(Node{}, Region::ONSET, {longOnset, longOnset}), std::invalid_argument);
    Node releasing;
    // The release is clamped to 3,840 frames; with the 5,000 onset frames that is 8,840, past the
    // limit whatever the hold adds.
    releasing.effects = {gainEnvelope({0, 0, 1, 1e6f})};
    testing::internal::CaptureStdout();
    EXPECT_THROW(Transformation::reconcileChildren(releasing, {longOnset}), std::invalid_argument);
    testing::internal::GetCapturedStdout();
}

// A lowered budget refuses what the default limit takes, with its own number,
// until it is restored.
TEST(InstrumentMakerTest, ALoweredFrameBudgetRefusesLongerRenders) {
    const FramePtr frame = Saw().generateFrame();
    const InstrumentMaker::FrameSource source = [&](std::int32_t, Region) { return frame; };
    // The budget covers the three regions together: 62 + 1 + 1 = 64 still fits, 63 + 1 + 1 = 65
    // does not.
    setRenderedFrameBudget(64);
    EXPECT_EQ(lengthsOf(InstrumentMaker::finalizeInstrument({}, 62, 1, 1, source)), (Lengths{62, 1, 1}));
    try {
        InstrumentMaker::finalizeInstrument({}, 63, 1, 1, source);
        // ADD_FAILURE lets the test run on to the restoring call, where FAIL would return and
        // leave the budget of 64 in force for later renders.
        ADD_FAILURE() << "rendering must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Diagram would render more than 64 frames.");
    }
    // Zero brings back the default limit and does not mean a budget of no frames, as the 65 frames
    // rendered next show.
    setRenderedFrameBudget(0);
    EXPECT_EQ(lengthsOf(InstrumentMaker::finalizeInstrument({}, 63, 1, 1, source)), (Lengths{63, 1, 1}));
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
