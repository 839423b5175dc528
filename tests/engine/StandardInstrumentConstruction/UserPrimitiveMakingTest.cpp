#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/FakeUserBlocks.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using Points = std::vector<GraphPoint>;
using testing_util::constantFrame;
using testing_util::frameOf;

FramePtr amplitude(const Points& points) {
    return UserPrimitive::process(points, PrimitiveMethod::AMPLITUDE_GRAPH, 2048);
}
FramePtr spectral(const Points& points, std::int32_t harmonics) {
    return UserPrimitive::process(points, PrimitiveMethod::SPECTRAL_GRAPH, harmonics);
}

// A sum of cosines with the given harmonic amplitudes (index = harmonic),
// computed in double (the single-precision transform, whose twiddles advance
// by repeated multiplication, drifts by about 1e-5 from it),
// scaled to a peak of 1 at sample 0.
FramePtr cosines(const std::vector<double>& amplitudes) {
    double peak = 0;
    for (double a : amplitudes) peak += a;
    return frameOf([&](std::size_t i) {
        double x = 0;
        for (std::size_t k = 1; k < amplitudes.size(); ++k)
            x += amplitudes[k] * std::cos(2.0 * std::numbers::pi * static_cast<double>(k * i) / 4096.0);
        return static_cast<float>(x / peak);
    });
}

void expectNear(const Frame& actual, const Frame& expected, float tolerance) {
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
}

TEST(UserPrimitiveMaking, NothingDrawnGivesSilence) {
    const Frame silence{};
    EXPECT_EQ(*amplitude({}), silence);
    EXPECT_EQ(*spectral({}, 100), silence);
    EXPECT_EQ(*UserPrimitive::process(Points{{0.2f, 0.9f}}, PrimitiveMethod::MIC_SAMPLE, 10), silence);
    // Spectral values of zero or below stay unscaled zeros.
    EXPECT_EQ(*spectral({{0.2f, 0.0f}, {0.8f, -3.0f}}, 100), silence);
}

TEST(UserPrimitiveMaking, AmplitudeGraphs) {
    struct Case {
        const char* name;
        Points points;
        std::function<float(std::size_t)> expected;
    };
    const std::vector<Case> cases{
        {"one point holds everywhere", {{0.3f, 0.75f}}, [](std::size_t) { return 0.5f; }},
        {"a line from -1 to +1",
         {{0.0f, 0.0f}, {1.0f, 1.0f}},
         [](std::size_t k) { return (static_cast<float>(k) / 4095.0f) * 2.0f - 1.0f; }},
        {"the lower of two values on one slot", {{0.5f, 1.0f}, {0.5f, 0.0f}}, [](std::size_t) { return -1.0f; }},
        {"positions and values are clamped",
         {{-3.0f, 2.0f}, {7.0f, -0.5f}},
         [](std::size_t k) { return (static_cast<float>(k) / 4095.0f) * -2.0f + 1.0f; }},
        {"points in any order, flat ends",
         {{0.75f, 0.0f}, {0.25f, 1.0f}},  // slots 3071 (-1) and 1024 (+1)
         [](std::size_t k) {
             if (k <= 1024) return 1.0f;
             if (k >= 3071) return -1.0f;
             return (static_cast<float>(k - 1024) / 2047.0f) * -2.0f + 1.0f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(*amplitude(c.points), *frameOf(c.expected));
    }
}

TEST(UserPrimitiveMaking, ANanPositionFailsTheCall) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (PrimitiveMethod method : {PrimitiveMethod::AMPLITUDE_GRAPH, PrimitiveMethod::SPECTRAL_GRAPH}) {
        try {
            UserPrimitive::process(Points{{0.5f, 0.5f}, {nan, 0.5f}}, method, 10);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Cannot round NaN value.");
        }
    }
}

TEST(UserPrimitiveMaking, SpectralEnvelopes) {
    // Harmonic 1 alone: one period of a cosine.
    const FramePtr first = spectral({{0.0f, 1.0f}}, 2048);
    EXPECT_NEAR((*first)[0], 1.0f, 1e-7f);
    expectNear(*first, *cosines({0, 1}), 5e-5f);
    // Harmonic counts outside 1..2048 are clamped.
    EXPECT_EQ(*spectral({{0.7f, 1.0f}}, 0), *spectral({{0.3f, 1.0f}}, 1));
    EXPECT_EQ(*spectral({{0.7f, 1.0f}}, -5), *spectral({{0.3f, 1.0f}}, 1));
    const Points wide{{1.0f, 0.5f}, {0.001f, 1.0f}};
    EXPECT_EQ(*spectral(wide, 5000), *spectral(wide, 2048));
    // (0.5, 1) of ten harmonics: 1 to 5 full (the ones below the point filled), 6 to 10 silent.
    expectNear(*spectral({{0.5f, 1.0f}}, 10), *cosines({0, 1, 1, 1, 1, 1}), 5e-5f);
    // A line from harmonic 1 at full strength down to harmonic 5 at nothing.
    expectNear(*spectral({{0.1f, 1.0f}, {0.5f, 0.0f}}, 10), *cosines({0, 1, 0.75, 0.5, 0.25}), 5e-5f);
    // The lowest amplitude on one harmonic stays; values above 1 count as 1.
    expectNear(*spectral({{0.2f, 5.0f}, {0.4f, 0.5f}, {0.4f, 0.9f}}, 10), *cosines({0, 1, 1, 0.75, 0.5}), 5e-5f);
}

TEST(UserPrimitiveMaking, MadePrimitivesRenderByNameFromTheRendersBlocks) {
    const FramePtr ramp = amplitude({{0.0f, 0.0f}, {1.0f, 1.0f}});
    const FramePtr wave = spectral({{0.0f, 1.0f}}, 4);
    testsupport::FakeUserBlocks first, second;
    first.addPrimitive("drawn", ramp);
    second.addPrimitive("drawn", wave);
    const auto primitive = Primitive::fromName("drawn", first);
    ASSERT_TRUE(primitive);

    Node leaf;
    leaf.primitive = primitive;  // found in the first blocks: it renders from whichever the render is given
    leaf.effects = {std::make_shared<const StaticGainEffect>(1.0f)};
    for (const auto& [blocks, expected] : {std::pair{&first, ramp}, std::pair{&second, wave}}) {
        const StandardInstrument instrument = createInstrumentFromDiagram(leaf, *blocks);
        expectNear(*(*instrument.holdFrames())[0], *expected, 1e-6f);
    }
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
