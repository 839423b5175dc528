// Making user primitives through the real server on a loopback port, on a
// storage root of its own, with a "/ws" client; frames are read back from the
// "user_primitives" file after a restart of the store.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "api/SharedModels/PrimitiveMessages.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "engine/StandardInstrumentConstruction/PeriodSearch.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/UserBlockStores.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"

namespace {

namespace sic = engine::StandardInstrumentConstruction;
using engine::Instrument::FRAME_SIZE;
using sic::PrimitiveMethod;
using Points = std::vector<api::PrimitivePoint>;
using engine::Instrument::Frame;

const std::string SUCCESS = R"({"isSuccessful":true,"error":null})";

// Decodes just the catalogue these tests compare; the name in fields() must match the key in the
// pushed tree.
struct CatalogueProbe {
    api::tree::PrimitivesCatalogue primitivesCatalogue;
    static constexpr auto fields() {
        return std::tuple{codec::json::field("primitivesCatalogue", &CatalogueProbe::primitivesCatalogue)};
    }
};

// Flattens the catalogue into text such as "Sine/sin Square/square", so that one comparison covers
// the keys, their icons and their order.
std::string catalogueKeys(const std::string& tree) {
    std::string keys;
    for (const auto& [key, entry] : codec::json::decode<CatalogueProbe>(tree).primitivesCatalogue)
        keys += (keys.empty() ? "" : " ") + key + "/" + entry.iconKey;
    return keys;
}

// Passes the sample index, not a phase, and calculates in double before narrowing, which keeps
// rounding well within the cases' tolerances.
Frame frameOf(const std::function<double(double)>& f) {
    Frame frame;
    for (std::size_t k = 0; k < FRAME_SIZE; ++k) frame[k] = static_cast<float>(f(static_cast<double>(k)));
    return frame;
}
Frame constant(float v) {
    Frame frame;
    frame.fill(v);
    return frame;
}

// Harmonic amplitudes (index = harmonic) as cosines scaled to a peak of 1.
Frame cosines(const std::vector<double>& amplitudes) {
    // The peak is the plain sum, because cosines with amplitudes of zero or more all reach their
    // top together at k = 0. For {0, 1, 1, 0.5, 0} it is 2.5. Index 0 counts in the sum but not in
    // the wave, so it must be 0.
    double peak = 0;
    for (double a : amplitudes) peak += a;
    return frameOf([&](double k) {
        double x = 0;
        for (std::size_t h = 1; h < amplitudes.size(); ++h)
            x += amplitudes[h] * std::cos(2.0 * std::numbers::pi * static_cast<double>(h) * k / 4096.0);
        return x / peak;
    });
}

std::vector<float> samples(std::size_t n, const std::function<double(double)>& f) {
    std::vector<float> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = static_cast<float>(f(static_cast<double>(j)));
    return x;
}

// Period 100, its first rising zero crossing between indexes 5 and 6, decaying
// just enough that lag 100 beats its multiples.
const std::vector<float> PERIOD_100 =
    samples(1000, [](double j) { return std::sin(2.0 * std::numbers::pi * (j - 5.5) / 100.0) * std::exp(-0.002 * j); });

// The expected result for PERIOD_100, worked out independently: one period of 100 samples, from
// the index just before the rising crossing, stretched over the frame by linear interpolation and
// scaled to a peak of 1.
Frame period100Frame() {
    Frame frame;
    float peak = 0;
    for (std::size_t k = 0; k < FRAME_SIZE; ++k) {
        // Index 0 reads position 5, index 2048 reads 55, and the last index stays just below 105,
        // so lo + 1 is at most 105 and well inside the 1000 samples.
        const float pos = static_cast<float>(k) / 4096.0f * 100.0f + 5.0f;
        const auto lo = static_cast<std::size_t>(std::floor(pos));
        frame[k] = PERIOD_100[lo] + (PERIOD_100[lo + 1] - PERIOD_100[lo]) * (pos - static_cast<float>(lo));
        peak = std::max(peak, std::fabs(frame[k]));
    }
    for (float& v : frame) v *= 1.0f / peak;
    return frame;
}

std::string amplitudeBody(const std::string& name, const Points& points) {
    return codec::json::encode(api::MakePrimitiveFromAmplitudeGraphRequest{name, points});
}
std::string spectralBody(const std::string& name, const Points& points, std::int32_t cutoff) {
    return codec::json::encode(api::MakePrimitiveFromSpectralEnvelopeRequest{name, points, cutoff});
}
// Takes the sample by value and moves it into the request, so a temporary is not copied again.
std::string micBody(const std::string& name, std::vector<float> sample) {
    return codec::json::encode(api::MakePrimitiveFromMicRequest{name, std::move(sample)});
}

class PrimitiveOperations : public testsupport::LiveTreeServer {
protected:
    testsupport::HttpReply post(const std::string& route, const std::string& body) {
        return testsupport::postJson(server.port(), route, body);
    }
    // Returns a copy of the stored entry. A missing key throws with its name, so the test fails
    // with a clear message instead of dereferencing null.
    reporters::InMemoryUserPrimitive stored(const std::string& key) {
        const auto map = engine.stores().primitives.ensureLoaded();
        const auto found = map->find(key);
        if (!found) throw std::runtime_error("no primitive " + key);
        return *found;
    }
};

TEST_F(PrimitiveOperations, EachDrawingMakesItsFrameKeptAcrossARestart) {
    // Heights from 0 to 1 map to samples from -1 to 1, so 0.2 becomes -0.6. The amplitude cases
    // also fix that points may come unsorted, that the lower of two at the same place wins, that
    // values outside the range are clamped ({-3, 7} gives 1), and that no points give silence.
    const struct {
        std::string name, route, body;
        PrimitiveMethod method;
        // For spectra, a point's place times the cutoff gives its harmonic: 0.5 of 10 is harmonic
        // 5. Amplitudes are interpolated between points and held level outside them. Cutoffs below
        // 1 act as 1, and 100000 acts as 2,048. The "unscaled" case is so faint that it keeps its
        // tiny size instead of being raised to a peak of 1.
        Frame expected;
        // A tolerance of 0 demands exact equality, as for the constant frames.
        float tolerance;
    } cases[] = {
        {"ramp", "/makePrimitiveFromAmplitudeGraph", amplitudeBody("ramp", {{1, 1}, {0, 0}}),
         PrimitiveMethod::AMPLITUDE_GRAPH, frameOf([](double k) { return -1.0 + 2.0 * k / 4095.0; }), 1e-6f},
        {"one point", "/makePrimitiveFromAmplitudeGraph", amplitudeBody("one point", {{0.5f, 1}}),
         PrimitiveMethod::AMPLITUDE_GRAPH, constant(1), 0},
        {"lower wins", "/makePrimitiveFromAmplitudeGraph", amplitudeBody("lower wins", {{0.5f, 0.2f}, {0.5f, 0.9f}}),
         PrimitiveMethod::AMPLITUDE_GRAPH, constant(-0.6f), 1e-6f},
        {"clamped", "/makePrimitiveFromAmplitudeGraph", amplitudeBody("clamped", {{-3, 7}}),
         PrimitiveMethod::AMPLITUDE_GRAPH, constant(1), 0},
        {"no points", "/makePrimitiveFromAmplitudeGraph", amplitudeBody("no points", {}),
         PrimitiveMethod::AMPLITUDE_GRAPH, constant(0), 0},
        {"cutoff 1", "/makePrimitiveFromSpectralEnvelope", spectralBody("cutoff 1", {{0.3f, 1}}, 1),
         PrimitiveMethod::SPECTRAL_GRAPH, cosines({0, 1}), 5e-5f},
        {"cutoff 0", "/makePrimitiveFromSpectralEnvelope", spectralBody("cutoff 0", {{0.3f, 1}}, 0),
         PrimitiveMethod::SPECTRAL_GRAPH, cosines({0, 1}), 5e-5f},
        {"cutoff -5", "/makePrimitiveFromSpectralEnvelope", spectralBody("cutoff -5", {{0.3f, 1}}, -5),
         PrimitiveMethod::SPECTRAL_GRAPH, cosines({0, 1}), 5e-5f},
        {"cutoff 100000", "/makePrimitiveFromSpectralEnvelope",
         spectralBody("cutoff 100000", {{0.001f, 1}, {0.002f, 0}}, 100000), PrimitiveMethod::SPECTRAL_GRAPH,
         cosines({0, 1, 1, 0.5, 0}), 5e-5f},  // harmonics 2 and 4 of 2,048
        {"unscaled", "/makePrimitiveFromSpectralEnvelope", spectralBody("unscaled", {{0, 0.01f}}, 1),
         PrimitiveMethod::SPECTRAL_GRAPH,
         frameOf([](double k) { return 2.0 * 0.01 / 4096.0 * std::cos(2.0 * std::numbers::pi * k / 4096.0); }), 1e-9f},
        {"ten harmonics", "/makePrimitiveFromSpectralEnvelope",
         spectralBody("ten harmonics", {{1, 0.5f}, {0.5f, 1}}, 10), PrimitiveMethod::SPECTRAL_GRAPH,
         cosines({0, 1, 1, 1, 1, 1, 0.9, 0.8, 0.7, 0.6, 0.5}), 5e-5f},
        {"no harmonics", "/makePrimitiveFromSpectralEnvelope", spectralBody("no harmonics", {}, 10),
         PrimitiveMethod::SPECTRAL_GRAPH, constant(0), 0},
        {"mic 30", "/makePrimitiveFromMic", micBody("mic 30", samples(30, [](double j) { return std::sin(j); })),
         PrimitiveMethod::MIC_SAMPLE, constant(0), 0},
        {"mic 41", "/makePrimitiveFromMic", micBody("mic 41", samples(41, [](double j) { return std::sin(j); })),
         PrimitiveMethod::MIC_SAMPLE, constant(0), 0},
        {"mic 42 zeros", "/makePrimitiveFromMic", micBody("mic 42 zeros", std::vector<float>(42, 0.0f)),
         PrimitiveMethod::MIC_SAMPLE, constant(0), 0},
        {"mic 42 halves", "/makePrimitiveFromMic", micBody("mic 42 halves", std::vector<float>(42, 0.5f)),
         PrimitiveMethod::MIC_SAMPLE, constant(1), 0},
        {"period 100", "/makePrimitiveFromMic", micBody("period 100", PERIOD_100), PrimitiveMethod::MIC_SAMPLE,
         period100Frame(), 1e-6f},
    };
    // Each name doubles as the key the frame is read back by, so names must be distinct. The
    // microphone cases fix the shortest usable sample: 41 values give silence and 42 are searched,
    // where zeros stay silent and constant halves are scaled up to 1.
    for (const auto& c : cases) {
        const auto reply = post(c.route, c.body);
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.body, SUCCESS) << c.name;
    }
    // 42 values are searched: something periodic comes out, scaled.
    const auto reply =
        post("/makePrimitiveFromMic", micBody("mic 42", samples(42, [](double j) { return std::sin(j * 0.3); })));
    EXPECT_EQ(reply.body, SUCCESS);

    // No wait comes between the last request and the restart, so whatever was answered with
    // success must already survive it.
    restartEngine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto primitive = stored(c.name);
        EXPECT_EQ(primitive.method, c.method);
        // Guards the indexing below. The assertion inside the loop also stops at the first wrong
        // sample, which avoids thousands of messages for one bad frame.
        ASSERT_EQ(primitive.frame->size(), FRAME_SIZE);
        for (std::size_t k = 0; k < FRAME_SIZE; ++k)
            ASSERT_NEAR((*primitive.frame)[k], c.expected[k], c.tolerance) << "sample " << k;
    }
    // The shape of this frame is not predicted, so the check is that it reaches full scale.
    float peak = 0;
    for (float v : *stored("mic 42").frame) peak = std::max(peak, std::fabs(v));
    EXPECT_FLOAT_EQ(peak, 1.0f);
}

TEST_F(PrimitiveOperations, AMicSamplePrintsItsSumAndALongOneIsCut) {
    testing::internal::CaptureStdout();
    // 0.5 + 0.25 + 1.0 = 1.75, so the sign of the middle value is dropped. Three values are too
    // few to search, yet the sum is printed and the request succeeds.
    EXPECT_EQ(post("/makePrimitiveFromMic", micBody("sum", {0.5f, -0.25f, 1.0f})).body, SUCCESS);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("#### sum of absolute values in sample: 1.75\n"),
              std::string::npos);

    // Past 1,440,000 values the tail is not read: here it would win the search.
    std::vector<float> take = samples(1'500'000, [](double j) { return std::sin(2.0 * std::numbers::pi * j / 480.0); });
    // Fills the 60,000 values past the limit with a loud constant, so that reading any of them
    // would change the outcome.
    for (std::size_t j = sic::MAX_PERIOD_SEARCH_SAMPLES; j < take.size(); ++j) take[j] = 1000.0f;
    testing::internal::CaptureStdout();
    const auto reply = post("/makePrimitiveFromMic", micBody("long", take));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, SUCCESS);
    // Whole cycles of the sine from its rising crossing at index 0 (the
    // multiples of 480 tie); read to the tail, the search would find 20.
    const Frame frame = *stored("long").frame;
    // Tells whether the frame holds m whole sine cycles, starting at zero and rising. The
    // tolerance of 1e-3 leaves room for interpolation between samples.
    const auto cycles = [&](int m) {
        for (std::size_t k = 0; k < FRAME_SIZE; ++k)
            if (std::fabs(frame[k] - std::sin(2.0 * std::numbers::pi * m * static_cast<double>(k) / 4096.0)) > 1e-3)
                return false;
        return true;
    };
    // Lags of 480, 960, 1440 and 1920 give 1 to 4 cycles, and rounding may favour any of these
    // equals.
    EXPECT_TRUE(cycles(1) || cycles(2) || cycles(3) || cycles(4));
}

TEST_F(PrimitiveOperations, ANameIsReplacedInPlaceAndABuiltInNameOnlyInTheCatalogue) {
    // Copied before anything is made, through the same lookup used again at the end, so the two
    // frames can be compared.
    const Frame builtInSaw = *sic::Primitive::fromName("Saw", *engine.stores().userBlocks.snapshot())->generateFrame();
    const std::size_t before = frames().size();
    EXPECT_EQ(post("/makePrimitiveFromAmplitudeGraph", amplitudeBody("drawn", {{0, 1}})).body, SUCCESS);
    EXPECT_EQ(post("/makePrimitiveFromAmplitudeGraph", amplitudeBody("drawn", {{0, 0}})).body, SUCCESS);
    EXPECT_EQ(post("/makePrimitiveFromAmplitudeGraph", amplitudeBody("Saw", {{0, 0.75f}})).body, SUCCESS);
    // Pushes can trail their replies, and the indexes up to before + 2 must exist before they are
    // read.
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() >= before + 3; }));
    // One push per make, in order: the third is the one that adds "Saw".
    const auto pushed = frames();
    // The first and second pushes look alike because redrawing "drawn" changes its frame but
    // neither its key nor its place.
    EXPECT_EQ(catalogueKeys(pushed[before]), "Sine/sin Square/square Saw/saw Triangle/tri drawn/user");
    EXPECT_EQ(catalogueKeys(pushed[before + 1]), "Sine/sin Square/square Saw/saw Triangle/tri drawn/user");
    // The user's "Saw" takes over the third place with a user icon; it is not added at the end.
    EXPECT_EQ(catalogueKeys(pushed[before + 2]), "Sine/sin Square/square Saw/user Triangle/tri drawn/user");

    // Keys are kept in the order of first making, and "drawn" appears once although it was made
    // twice.
    EXPECT_EQ(engine.stores().primitives.userKeys(), (std::vector<std::string>{"drawn", "Saw"}));
    // Height 0 maps to -1, which is the second drawing; the first would have given 1. For "Saw",
    // 0.75 maps to 0.5.
    EXPECT_EQ(*stored("drawn").frame, constant(-1));
    EXPECT_EQ(*stored("Saw").frame, constant(0.5f));
    // Diagrams still play the built-in saw.
    EXPECT_EQ(*sic::Primitive::fromName("Saw", *engine.stores().userBlocks.snapshot())->generateFrame(), builtInSaw);

    restartEngine();
    // The order of the keys is kept on disk as well, not just in memory.
    EXPECT_EQ(engine.stores().primitives.userKeys(), (std::vector<std::string>{"drawn", "Saw"}));
}

TEST_F(PrimitiveOperations, BodiesThatDoNotDecodeAreRefused) {
    // One fault for each route: the sample is missing, a point lacks its second coordinate, and
    // the cutoff is a fraction where a whole number is needed.
    for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
             {"/makePrimitiveFromMic", R"({"name":"x"})"},
             {"/makePrimitiveFromAmplitudeGraph", R"({"name":"x","amplitudeGraph":[{"first":0.5}]})"},
             {"/makePrimitiveFromSpectralEnvelope", R"({"name":"x","spectralEnvelope":[],"cutoffFrequency":1.5})"},
         }) {
        const auto reply = post(route, body);
        // Accepts any error status, so the exact code is not fixed here.
        EXPECT_GE(reply.status, 400) << route;
        EXPECT_NE(reply.body, SUCCESS) << route;
    }
    // A refused request must leave nothing behind, not even an entry under its name "x".
    EXPECT_TRUE(engine.stores().primitives.userKeys().empty());
}

}  // namespace
