/*
 * Pins down the JSON codec's observable behaviour: the exact text it writes, what it accepts or
 * refuses when reading, the wording and path of its errors, and its text form, hashing and memory
 * use. Small model structs describe themselves to the codec through a static fields() tuple and,
 * in most cases, a serialName. The tests pass these models through encode, decode, textForm and
 * hashOf and compare the results with literal text or independently computed values. Failure cases
 * go through decodeFailure, which turns a DecodeError into a string that can be searched. The
 * memory tests read the process's peak resident size from /proc, so they need Linux and must reset
 * the peak before measuring.
 */
#include "codec/Json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

namespace testmodels {

// The macro also records the enumerator names, which is how the codec can write and match them as
// strings. Renaming an enumerator therefore changes the JSON and the expected messages below.
BOOST_DEFINE_ENUM_CLASS(InsertLogError, SERVER_WRITE_ERROR, IO_FAULT_CLIENT)

struct InsertLogResponse {
    bool isSuccessful = true;
    // Nullable but declared with plain field(), so the key must be present even when its value is
    // null. Leaving the key out is an error, while "error":null reads as an empty optional.
    std::optional<InsertLogError> error;
    static constexpr std::string_view serialName = "api.InsertLogResponse";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("isSuccessful", &InsertLogResponse::isSuccessful),
                          codec::json::field("error", &InsertLogResponse::error)};
    }
    bool operator==(const InsertLogResponse&) const = default;
};

// Mixes two required fields with two defaulted ones. Many tests use it as the smallest record that
// needs a "message" and a "level" and skips whatever else is in the text.
struct InsertLogRequest {
    std::string message;
    std::string level;
    // The default is not zero, so a test can tell a filled-in default from a value-initialised
    // integer.
    std::int32_t voiceIndex = 7;
    bool urgent = false;
    static constexpr std::string_view serialName = "api.InsertLogRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("message", &InsertLogRequest::message),
                          codec::json::field("level", &InsertLogRequest::level),
                          codec::json::fieldWithDefault("voiceIndex", &InsertLogRequest::voiceIndex),
                          codec::json::fieldWithDefault("urgent", &InsertLogRequest::urgent)};
    }
    bool operator==(const InsertLogRequest&) const = default;
};

// Each field has a default, so a test can give a single key and be sure that a failure comes from
// that value and not from a missing field.
struct Scalars {
    float f = 0;
    double d = 0;
    std::int32_t i = 0;
    std::int64_t l = 0;
    bool b = false;
    static constexpr std::string_view serialName = "test.Scalars";
    static constexpr auto fields() {
        return std::tuple{
            codec::json::fieldWithDefault("f", &Scalars::f), codec::json::fieldWithDefault("d", &Scalars::d),
            codec::json::fieldWithDefault("i", &Scalars::i), codec::json::fieldWithDefault("l", &Scalars::l),
            codec::json::fieldWithDefault("b", &Scalars::b)};
    }
    bool operator==(const Scalars&) const = default;
};

// Holds the nested lists behind a shared pointer in SampledInstrument. Its field has the same name
// as the field that points to it, which is why error paths read "$.frames.frames[1][2]".
struct Frames {
    std::vector<std::vector<float>> frames;
    static constexpr std::string_view serialName = "test.Frames";
    static constexpr auto fields() { return std::tuple{codec::json::field("frames", &Frames::frames)}; }
    bool operator==(const Frames&) const = default;
};

struct StandardInstrument {
    std::string name;
    std::optional<double> gain;
    // The value of the "type" key when this struct is written as a member of a variant. It is
    // matched exactly, so "standard" is refused.
    static constexpr std::string_view typeName = "Standard";
    static constexpr std::string_view serialName = "api.StandardInstrument";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("name", &StandardInstrument::name),
                          codec::json::field("gain", &StandardInstrument::gain)};
    }
    bool operator==(const StandardInstrument&) const = default;
};

struct SampledInstrument {
    // Shared and immutable, yet written as if the Frames were held directly. A null pointer has no
    // JSON form: encoding one throws, and reading null here fails.
    std::shared_ptr<const Frames> frames;
    std::vector<InsertLogError> errors;
    static constexpr std::string_view typeName = "Sampled";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("frames", &SampledInstrument::frames),
                          codec::json::fieldWithDefault("errors", &SampledInstrument::errors)};
    }
    // Compares the frames by content, because a decoded value owns a different Frames object than
    // the one encoded. Both pointers must be non-null, as they are dereferenced without a check.
    bool operator==(const SampledInstrument& other) const { return *frames == *other.frames && errors == other.errors; }
};

using Instrument = std::variant<StandardInstrument, SampledInstrument>;
using UnnamedFamily = std::variant<SampledInstrument, StandardInstrument>;

// Covers integer, string and 64-bit keys, with a list, a number and a variant as values. Only
// notes is required, so {"notes":{...}} alone is a complete Keyboard.
struct Keyboard {
    codec::json::OrderedMap<std::int32_t, std::vector<float>> notes;
    codec::json::OrderedMap<std::string, std::int64_t> counts;
    codec::json::OrderedMap<std::int64_t, Instrument> instruments;
    static constexpr std::string_view serialName = "test.Keyboard";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("notes", &Keyboard::notes),
                          codec::json::fieldWithDefault("counts", &Keyboard::counts),
                          codec::json::fieldWithDefault("instruments", &Keyboard::instruments)};
    }
    bool operator==(const Keyboard&) const = default;
};

// Nests a record and a list of variants, which lets the tests check unknown keys and error paths
// several levels down.
struct Outer {
    InsertLogResponse response;
    std::vector<Instrument> instruments;
    static constexpr std::string_view serialName = "test.Outer";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("response", &Outer::response),
                          codec::json::field("instruments", &Outer::instruments)};
    }
    bool operator==(const Outer&) const = default;
};

BOOST_DEFINE_ENUM_CLASS(Action, PlayNote, StopNote, RecordWhileHolding, MixWhileHolding)

struct Controls {
    // An enumeration as key and a pair as value: the key becomes the entry's name, and the pair
    // becomes an object with "first" and "second".
    codec::json::OrderedMap<Action, std::pair<Action, Action>> holdActions;
    std::vector<std::pair<float, float>> points;
    static constexpr std::string_view serialName = "test.Controls";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("holdActions", &Controls::holdActions),
                          codec::json::fieldWithDefault("points", &Controls::points)};
    }
    bool operator==(const Controls&) const = default;
};

// One flat list, so that in the memory test nearly the whole text is numbers and the held size is
// simply the vector's capacity.
struct Samples {
    std::vector<float> samples;
    static constexpr std::string_view serialName = "test.Samples";
    static constexpr auto fields() { return std::tuple{codec::json::field("samples", &Samples::samples)}; }
};

// Contains itself but does not declare treeNode, so TreeBounds do not apply to it. What limits its
// recursion is the codec's general nesting depth.
struct Node {
    std::string name;
    std::vector<Node> children;
    static constexpr std::string_view serialName = "test.Node";
    static constexpr auto fields() {
        return std::tuple{codec::json::fieldWithDefault("name", &Node::name),
                          codec::json::fieldWithDefault("children", &Node::children)};
    }
};

// A node of a tree the codec counts against TreeBounds.
struct Tree {
    std::vector<Tree> children;
    std::string name;
    // This flag is what makes the codec count the struct against TreeBounds. Node has the same two
    // fields without it and is read whatever bounds are passed.
    static constexpr bool treeNode = true;
    static constexpr std::string_view serialName = "test.Tree";
    static constexpr auto fields() {
        return std::tuple{codec::json::fieldWithDefault("children", &Tree::children),
                          codec::json::fieldWithDefault("name", &Tree::name)};
    }
};

// Not a tree node itself, so each element of trees is an outermost node and starts its own count
// of nodes, levels and bytes.
struct Forest {
    std::vector<Tree> trees;
    static constexpr std::string_view serialName = "test.Forest";
    static constexpr auto fields() { return std::tuple{codec::json::field("trees", &Forest::trees)}; }
};

}  // namespace testmodels

// Gives the Instrument family the name that its error messages carry. UnnamedFamily lists the same
// alternatives in the opposite order, which makes it a distinct type that this specialisation does
// not cover. With the same order the two aliases would be one type, and the unnamed case could not
// be tested.
template <>
inline constexpr std::string_view codec::json::familyName<testmodels::Instrument> = "api.Instrument";

namespace {

using namespace testmodels;
using codec::json::decode;
using codec::json::DecodeError;
using codec::json::encode;
using codec::json::EncodeError;
using codec::json::OrderedMap;

// The message of the DecodeError thrown by decoding `text` as T, or "" when none.
template <class T>
std::string decodeFailure(std::string_view text) {
    // Only DecodeError is caught. An exception of an unrelated type leaves the helper and fails
    // the calling test instead of passing as an ordinary refusal.
    try {
        (void)decode<T>(text);
    } catch (const DecodeError& e) {
        return e.what();
    }
    return "";
}

// Builds an instrument with non-null frames and no errors, which is the state that both encoding
// and operator== need.
SampledInstrument sampled(std::vector<std::vector<float>> frames) {
    return SampledInstrument{std::make_shared<const Frames>(Frames{std::move(frames)}), {}};
}

TEST(JsonFloatTextTest, FormatsShortestDigitsInTheClassicLayout) {
    struct Case {
        float value;
        const char* text;
    };
    // The rows cluster around the places where the layout changes. Magnitudes from 0.001 up to but
    // not including 10^7 are written plainly: 9999999.0f stays plain and 10'000'000.0f becomes
    // "1.0E7", while the float just below 0.001 becomes "9.999999E-4". At least one digit follows
    // the point, and the smallest subnormals keep two digits, as in "1.4E-45".
    const Case cases[] = {
        {440.0f, "440.0"},
        {10'000'000.0f, "1.0E7"},
        {0.0001f, "1.0E-4"},
        {0.8f, "0.8"},
        {-0.0f, "-0.0"},
        {0.0f, "0.0"},
        {2.5e-4f, "2.5E-4"},
        {1e-3f, "0.001"},
        {9999999.0f, "9999999.0"},
        {1234567.0f, "1234567.0"},
        {1.2345678e8f, "1.2345678E8"},
        {100.0f, "100.0"},
        {-1.5f, "-1.5"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {FLT_MAX, "3.4028235E38"},
        {std::numeric_limits<float>::denorm_min(), "1.4E-45"},
        {FLT_MIN, "1.1754944E-38"},
        {-FLT_MIN, "-1.1754944E-38"},
        {2 * std::numeric_limits<float>::denorm_min(), "2.8E-45"},
        {std::nextafter(1e-3f, 0.0f), "9.999999E-4"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "Infinity"},
        {-std::numeric_limits<float>::infinity(), "-Infinity"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codec::json::formatFloat(c.value), c.text) << c.text;
        // Starts from a non-empty string to check that appendFloat adds to its target and does not
        // overwrite it.
        std::string appended = "x";
        codec::json::appendFloat(appended, c.value);
        EXPECT_EQ(appended, std::string("x") + c.text);
    }
}

TEST(JsonFloatTextTest, FormatsDoublesAtDoublePrecision) {
    struct Case {
        double value;
        const char* text;
    };
    // The row for 0.8f widened to double shows why precision matters: as a double it is a
    // different number from 0.8, and the digits say so. The limits of the plain layout are the
    // same as for floats.
    const Case cases[] = {
        {440.0, "440.0"},
        {0.8, "0.8"},
        {0.1 + 0.2, "0.30000000000000004"},
        {static_cast<double>(0.8f), "0.800000011920929"},
        {1e7, "1.0E7"},
        {1e-4, "1.0E-4"},
        {-0.0, "-0.0"},
        {1e-3, "0.001"},
        {9999999.999, "9999999.999"},
        {DBL_MAX, "1.7976931348623157E308"},
        {std::numeric_limits<double>::denorm_min(), "4.9E-324"},
        {3 * std::numeric_limits<double>::denorm_min(), "1.5E-323"},
        {-DBL_MIN, "-2.2250738585072014E-308"},
        {1e100, "1.0E100"},
        {123456789012.0, "1.23456789012E11"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codec::json::formatDouble(c.value), c.text) << c.text;
    }
}

// The layout rebuilt the slow way, from the shortest scientific digits.
template <class F>
std::string classicLayout(F v) {
    // Works from to_chars in scientific form, which gives the shortest digits that read back as
    // the same F. The value stays in its own type, since widening a float to double would produce
    // extra digits.
    char buf[64];
    const char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
    const std::string sci(buf, static_cast<std::size_t>(end - buf));
    // With a single digit there is no point in the text, as in "5e-04", where 'e' is at index 1.
    // Otherwise the digits after the point run from index 2 up to 'e': "4.4e+02" gives digits "44"
    // and exponent 2.
    const std::size_t e = sci.find('e');
    std::string digits = sci.substr(0, 1) + (e > 1 ? sci.substr(2, e - 2) : "");
    const int exponent = std::stoi(sci.substr(e + 1));
    // The sign is taken from the sign bit because fabs removed it above. A comparison with zero
    // would lose the minus of -0.0.
    std::string out = std::signbit(v) ? "-" : "";
    if (v == 0) return out + "0.0";
    // Plain layout for 0.001 <= |v| < 10^7. For 0.001 the exponent is -3, so two zeros go between
    // "0." and the digit "1". For 440 the digits "44" are padded to exponent + 2 = 4 characters,
    // "4400", and split after the third to give "440.0".
    if (exponent >= -3 && exponent < 7) {
        if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
        if (digits.size() < static_cast<std::size_t>(exponent) + 2) digits.resize(exponent + 2, '0');
        return out + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
    // The scientific layout also needs a digit after the point: 10^7 has the single digit "1",
    // which becomes "10" and then "1.0E7".
    if (digits.size() == 1) digits += '0';
    return out + digits.substr(0, 1) + "." + digits.substr(1) + "E" + std::to_string(exponent);
}

TEST(JsonFloatTextTest, MatchesTheLayoutOfTheShortestDigitsOverRandomPatterns) {
    // The fixed seed makes each run test the same values, so a failure can be reproduced.
    std::mt19937_64 random(99);
    int checked = 0;
    while (checked < 200'000) {
        // One 64-bit draw serves three checks: its low half as a float, the whole as a double, and
        // its top bits as the fraction of a value near the plain range.
        const std::uint64_t bits = random();
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        const double d = std::bit_cast<double>(bits);
        // Normal values only: subnormals may show a second digit the shortest form lacks.
        if (std::isnormal(f)) {
            ASSERT_EQ(codec::json::formatFloat(f), classicLayout(f));
        }
        if (std::isnormal(d)) {
            ASSERT_EQ(codec::json::formatDouble(d), classicLayout(d));
        }
        // Values near the plain range, where the layout changes.
        const float nearby = std::ldexp(static_cast<float>(bits >> 40) / 16777216.0f, static_cast<int>(bits % 40) - 12);
        // The top 24 bits divided by 2^24 give a fraction in [0, 1), and ldexp scales it by a
        // power of two from 2^-12 to 2^27. The results therefore fall on both sides of 0.001 and
        // of 10^7, which raw bit patterns seldom come near. The check also drops a fraction of
        // zero.
        if (std::isnormal(nearby)) {
            ASSERT_EQ(codec::json::formatFloat(nearby), classicLayout(nearby));
        }
        ++checked;
    }
}

TEST(JsonCodecTest, WritesNumbersByTheirOwnPrecision) {
    EXPECT_EQ(encode(440.0f), "440.0");
    EXPECT_EQ(encode(0.8f), "0.8");
    EXPECT_EQ(encode(0.8), "0.8");
    EXPECT_EQ(encode(std::int32_t{440}), "440");
    EXPECT_EQ(encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    // Literal text fixes the field order to that of fields() and shows that integers get no
    // decimal point: 1LL << 40 is written as 1099511627776.
    EXPECT_EQ(encode(Scalars{0.8f, 1e7, -3, 1LL << 40, true}),
              R"({"f":0.8,"d":1.0E7,"i":-3,"l":1099511627776,"b":true})");
}

TEST(JsonCodecTest, RefusesNonFiniteNumbersWhereverTheyAre) {
    // JSON has no spelling for NaN or infinity, so encoding must throw whether the value stands
    // alone or sits in a record, a list or an optional. textForm, in contrast, prints NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_THROW(encode(nan), EncodeError);
    EXPECT_THROW(encode(-inf), EncodeError);
    EXPECT_THROW(encode(std::numeric_limits<double>::infinity()), EncodeError);
    EXPECT_THROW(encode(Scalars{0, std::nan(""), 0, 0, false}), EncodeError);
    EXPECT_THROW(encode(std::vector<float>{0.5f, inf}), EncodeError);
    EXPECT_THROW(encode(std::vector<double>{std::nan("")}), EncodeError);
    EXPECT_THROW(encode(std::optional<double>{std::nan("")}), EncodeError);
    // The bad sample is the third of the second frame, hence [1][2] in the path. The first
    // "frames" in the path is the instrument's field and the second is the one inside Frames.
    const Instrument instrument = sampled({{0.5f}, {0.25f, 1.0f, nan}});
    try {
        (void)encode(instrument);
        // Reached only when encode returned normally, which would otherwise let the test pass
        // without having checked the path.
        FAIL() << "encoded NaN";
    } catch (const EncodeError& e) {
        EXPECT_NE(std::string(e.what()).find("$.frames.frames[1][2]"), std::string::npos) << e.what();
    }
    // encodeTo leaves what was there before.
    std::string out = "kept";
    EXPECT_THROW(codec::json::encodeTo(out, std::vector<float>{1.0f, nan}), EncodeError);
    EXPECT_THROW(codec::json::encodeTo(out, Frames{{{1.0f}, {nan}}}), EncodeError);
    EXPECT_EQ(out, "kept");
}

// An encoding held to a stop gives up once it is asked for, wherever it is:
// between two frames of a wave table, two entries of a map, or inside one
// long list of samples; encodeTo leaves what was there before. Outside the
// guard nothing is held.
TEST(JsonCodecTest, AnEncodingHeldToAStopGivesUpOnceItIsAskedFor) {
    using codec::json::EncodeAbandoned;
    const std::vector<std::vector<float>> frames(3, std::vector<float>(4, 0.5f));
    const OrderedMap<std::string, int> map{{"a", 1}, {"b", 2}};
    // A million values in one flat list, so giving up cannot depend on passing from one nested
    // element to the next.
    const std::vector<float> samples(std::size_t{1} << 20, 0.25f);
    std::stop_source stop;
    {
        // The guard affects encodings for as long as it lives. The inner block ends it, so that
        // the lines after the block can show its effect is gone even though the stop is still
        // requested.
        const codec::json::AbandonEncodingOnStop held(stop.get_token());
        // Holding a token does not disturb an encoding before the stop is requested. Each frame
        // takes 17 characters, and the 4 extra are two commas and the outer brackets, 55 in total.
        EXPECT_EQ(encode(frames).size(), 3 * std::string("[0.5,0.5,0.5,0.5]").size() + 4);
        stop.request_stop();
        EXPECT_THROW(encode(frames), EncodeAbandoned);
        EXPECT_THROW(encode(map), EncodeAbandoned);
        EXPECT_THROW(encode(samples), EncodeAbandoned);
        std::string out = "kept";
        EXPECT_THROW(codec::json::encodeTo(out, frames), EncodeAbandoned);
        EXPECT_THROW(codec::json::encodeTo(out, samples), EncodeAbandoned);
        EXPECT_EQ(out, "kept");
    }
    EXPECT_EQ(encode(map), R"({"a":1,"b":2})");
    // Each "0.25" with its comma is 5 characters. The last element has no comma and the brackets
    // add two, which leaves one more than 5 * 2^20.
    EXPECT_EQ(encode(samples).size(), (std::size_t{1} << 20) * 5 + 1);
}

TEST(JsonCodecTest, FloatsRoundTripBitExactOverRandomPatterns) {
    std::mt19937 random(12345);
    // Seeds the list with the edges that random bits are unlikely to hit: both zeros, the largest
    // and smallest normal values, subnormals, and the neighbourhood of 2^24, where floats stop
    // holding every integer.
    std::vector<float> values = {
        0.0f,
        -0.0f,
        FLT_MAX,
        -FLT_MAX,
        FLT_MIN,
        -FLT_MIN,
        std::numeric_limits<float>::denorm_min(),
        std::nextafter(FLT_MIN, 0.0f),
        1.0f,
        std::nextafter(1.0f, 2.0f),
        16777216.0f,
        16777217.0f,
    };
    while (values.size() < 1'000'000) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        // NaN and infinity have to be left out, since encode would throw on them and end the test.
        if (std::isfinite(v)) values.push_back(v);
    }
    // A share of subnormals and of small integers, which random bits rarely give.
    for (int k = 0; k < 20'000; ++k) {
        // The mask keeps the sign bit and the 23 fraction bits and clears the exponent, so the
        // result is a subnormal or a zero of either sign.
        values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random() & 0x807FFFFFu)));
        // The remainder lies in 0 to 2,000,000, so after the subtraction the integers run from
        // -1,000,000 to 1,000,000 and include both ends.
        values.push_back(static_cast<float>(static_cast<std::int32_t>(random() % 2'000'001) - 1'000'000));
    }
    const auto decoded = decode<std::vector<float>>(encode(values));
    ASSERT_EQ(decoded.size(), values.size());
    // Differences are counted and reported once instead of once per element. The comparison uses
    // bits because 0.0f == -0.0f would hide a lost sign.
    std::size_t differing = 0;
    for (std::size_t k = 0; k < values.size(); ++k)
        if (std::bit_cast<std::uint32_t>(decoded[k]) != std::bit_cast<std::uint32_t>(values[k])) ++differing;
    EXPECT_EQ(differing, 0u);
}

TEST(JsonCodecTest, DoublesAndIntegersRoundTripExactly) {
    std::mt19937_64 random(678);
    std::vector<double> doubles = {0.0, -0.0, DBL_MAX, DBL_MIN, std::numeric_limits<double>::denorm_min(), 0.1};
    std::vector<std::int64_t> longs = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max()};
    std::vector<std::int32_t> ints = {std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()};
    while (doubles.size() < 100'000) {
        const std::uint64_t bits = random();
        const double v = std::bit_cast<double>(bits);
        // Non-finite patterns are dropped for doubles only. The same bits still add an entry to
        // the integer lists, which can therefore grow longer than doubles.
        if (std::isfinite(v)) doubles.push_back(v);
        longs.push_back(static_cast<std::int64_t>(bits));
        // Takes bits 7 to 38 of the draw, so the 32-bit values are not just the low halves of the
        // 64-bit ones.
        ints.push_back(static_cast<std::int32_t>(bits >> 7));
    }
    const auto back = decode<std::vector<double>>(encode(doubles));
    ASSERT_EQ(back.size(), doubles.size());
    for (std::size_t k = 0; k < doubles.size(); ++k)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back[k]), std::bit_cast<std::uint64_t>(doubles[k])) << k;
    EXPECT_EQ(decode<std::vector<std::int64_t>>(encode(longs)), longs);
    EXPECT_EQ(decode<std::vector<std::int32_t>>(encode(ints)), ints);
}

TEST(JsonCodecTest, ReadsFloatsAtFloatPrecisionNotThroughDouble) {
    // Just above the midpoint between 1 and the next float: as a double it
    // rounds onto the midpoint, and a double-to-float cast would then give 1.
    EXPECT_EQ(decode<float>("1.0000000596046447753906251"), std::nextafter(1.0f, 2.0f));
    // The midpoint is 1 + 2^-24 = 1.000000059604644775390625. This text ends just below it and
    // must round down to 1, the counterpart of the line above.
    EXPECT_EQ(decode<float>("1.0000000596046447753906249"), 1.0f);
    EXPECT_EQ(decode<float>("3.4028235E38"), FLT_MAX);
    EXPECT_EQ(decode<float>("1.4E-45"), std::numeric_limits<float>::denorm_min());
}

TEST(JsonCodecTest, ReadsScalarsLenientlyWhereAllowed) {
    // Numbers and booleans may come in quotes. The quoted text still has to be a complete value of
    // the field's type, as the next test shows.
    EXPECT_EQ(decode<InsertLogRequest>(R"({"message":"m","level":"l","voiceIndex":"3"})").voiceIndex, 3);
    EXPECT_EQ(decode<Scalars>(R"({"b":"true"})").b, true);
    EXPECT_EQ(decode<Scalars>(R"({"b":"false","i":"-12"})"), (Scalars{0, 0, -12, 0, false}));
    EXPECT_EQ(decode<Scalars>(R"({"f":"0.5","d":"2.5E-4","l":"-9223372036854775808"})"),
              (Scalars{0.5f, 2.5e-4, 0, std::numeric_limits<std::int64_t>::min(), false}));
    // A float or double field accepts an integer or an exponent form. An integer field accepts -0
    // but not an exponent.
    EXPECT_EQ(decode<Scalars>(R"({"f":440,"d":1e2,"i":-0})"), (Scalars{440.0f, 100.0, 0, 0, false}));
    // Too small for a float reads as zero, as any decimal nearest to zero does.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decode<float>("-1e-50")), std::bit_cast<std::uint32_t>(-0.0f));
    EXPECT_EQ(decode<double>("1e-400"), 0.0);
}

TEST(JsonCodecTest, RejectsScalarsThatDoNotFit) {
    // Grouped around the limits of what the previous test allows. 1e2 is refused for an integer
    // although its value is whole, 2147483648 is one more than an int32 holds, and "3 " fails for
    // its trailing space. 1e39 overflows a float and is refused, whereas underflow reads as zero.
    // Booleans in quotes must be lower case.
    const char* cases[] = {
        R"({"i":1.5})",        R"({"i":1e2})",         R"({"i":"1.5"})",
        R"({"i":2147483648})", R"({"i":-2147483649})", R"({"l":9223372036854775808})",
        R"({"i":"3 "})",       R"({"i":true})",        R"({"f":1e39})",
        R"({"f":"1e39"})",     R"({"f":"NaN"})",       R"({"f":"Infinity"})",
        R"({"f":"-inf"})",     R"({"f":NaN})",         R"({"f":"abc"})",
        R"({"f":"0.5x"})",     R"({"f":null})",        R"({"d":1e309})",
        R"({"d":[1.0]})",      R"({"b":1})",           R"({"b":"True"})",
        R"({"b":null})",
    };
    for (const char* text : cases) EXPECT_NE(decodeFailure<Scalars>(text), "") << text;
    EXPECT_NE(decodeFailure<std::string>("3"), "");
    // The message has to point to the field, with the document root written as "$".
    const std::string message = decodeFailure<Scalars>(R"({"i":1.5})");
    EXPECT_NE(message.find("$.i"), std::string::npos) << message;
}

TEST(JsonCodecTest, EnumsAreExactNamesAndNullableIsNotOptional) {
    EXPECT_EQ(decode<InsertLogResponse>(R"({"isSuccessful":false,"error":"IO_FAULT_CLIENT"})"),
              (InsertLogResponse{false, InsertLogError::IO_FAULT_CLIENT}));
    EXPECT_EQ(decode<InsertLogResponse>(R"({"isSuccessful":true,"error":null})"), (InsertLogResponse{true, {}}));
    // Enumerators are matched with their case. The message lists the accepted names in declaration
    // order, so adding an enumerator changes this expected text.
    const std::string wrongCase =
        decodeFailure<InsertLogResponse>(R"({"isSuccessful":false,"error":"server_write_error"})");
    EXPECT_NE(wrongCase.find("[SERVER_WRITE_ERROR, IO_FAULT_CLIENT]"), std::string::npos) << wrongCase;
    EXPECT_NE(decodeFailure<InsertLogResponse>(R"({"isSuccessful":false,"error":0})"), "");
    // The field can hold null but has no default, so the missing key is reported like any other
    // required field.
    const std::string missing = decodeFailure<InsertLogResponse>(R"({"isSuccessful":false})");
    EXPECT_NE(missing.find("Fields [error] are required for type with serial name 'api.InsertLogResponse'"),
              std::string::npos)
        << missing;
    EXPECT_EQ(encode(InsertLogResponse{false, InsertLogError::SERVER_WRITE_ERROR}),
              R"({"isSuccessful":false,"error":"SERVER_WRITE_ERROR"})");
    EXPECT_EQ(encode(InsertLogResponse{}), R"({"isSuccessful":true,"error":null})");
    // 42 matches no declared enumerator, so there is no name to write and encoding has to throw.
    EXPECT_THROW(encode(static_cast<InsertLogError>(42)), EncodeError);
}

TEST(JsonCodecTest, MissingRequiredFieldsAreAllNamedAndDefaultsFillIn) {
    // Both missing names appear in one message, in the order of fields(). This checks that
    // decoding does not stop at the first one.
    EXPECT_EQ(decodeFailure<InsertLogRequest>(R"({"voiceIndex":1})"),
              "Fields [message, level] are required for type with serial name 'api.InsertLogRequest', but they "
              "were missing at path: $");
    EXPECT_EQ(decode<InsertLogRequest>(R"({"level":"info","message":"hi"})"),
              (InsertLogRequest{"hi", "info", 7, false}));
    // The missing field belongs to the inner record, so the message must carry that record's
    // serial name and the path "$.response", not those of Outer.
    const std::string nested = decodeFailure<Outer>(R"({"response":{"error":null},"instruments":[]})");
    EXPECT_NE(nested.find("Fields [isSuccessful] are required for type with serial name 'api.InsertLogResponse'"),
              std::string::npos);
    EXPECT_NE(nested.find("at path: $.response"), std::string::npos) << nested;
    // A key given twice: the last one wins.
    EXPECT_EQ(decode<InsertLogRequest>(R"({"message":"a","level":"l","message":"b"})").message, "b");
}

TEST(JsonCodecTest, SkipsUnknownKeysAtEveryLevel) {
    // Unknown keys appear before, between and after the known ones at the root, in the record and
    // in the variant's object. The skipped object contains its own "type":"Sampled", which must
    // not be taken for the instrument's type, given later as "Standard".
    const Outer expected{InsertLogResponse{false, InsertLogError::SERVER_WRITE_ERROR},
                         {StandardInstrument{"organ", 0.5}}};
    const auto decoded = decode<Outer>(R"({
        "extra": {"a": [1, {"b": null}], "c": "d"},
        "response": {"more": [[], {}, "x", 1.5e300], "isSuccessful": false, "error": "SERVER_WRITE_ERROR", "z": true},
        "instruments": [{"name": "organ", "skip": {"type": "Sampled"}, "gain": 0.5, "type": "Standard"}],
        "tail": [null, false]
    })");
    EXPECT_EQ(decoded, expected);
}

TEST(JsonCodecTest, SealedFamiliesWriteTypeFirstAndReadItAnywhere) {
    // "type" is written first but may be read from any position. Finding it last requires the
    // decoder to look through the object before it knows which alternative to build.
    const Instrument standard = StandardInstrument{"piano", std::nullopt};
    EXPECT_EQ(encode(standard), R"({"type":"Standard","name":"piano","gain":null})");
    EXPECT_EQ(decode<Instrument>(R"({"name":"piano","gain":null,"type":"Standard"})"), standard);
    EXPECT_EQ(decode<Instrument>(R"({"type":"Standard","name":"piano","gain":null})"), standard);

    const Instrument sampledOne = sampled({{0.5f, 1.0f}, {}});
    const std::string text = encode(sampledOne);
    EXPECT_EQ(text, R"({"type":"Sampled","frames":{"frames":[[0.5,1.0],[]]},"errors":[]})");
    EXPECT_EQ(decode<Instrument>(text), sampledOne);

    // The type is missing, null, unknown, in the wrong case, or not a string. Each message has to
    // name the family, since at that point no alternative has been chosen whose name could be
    // used.
    const char* failing[] = {
        R"({"name":"piano","gain":null})",
        R"({"type":null,"name":"piano","gain":null})",
        R"({"type":"Organ","name":"piano","gain":null})",
        R"({"type":"standard","name":"piano","gain":null})",
        R"({"type":3,"name":"piano","gain":null})",
    };
    for (const char* failingText : failing) {
        const std::string message = decodeFailure<Instrument>(failingText);
        EXPECT_NE(message.find("api.Instrument"), std::string::npos) << failingText << " -> " << message;
    }
    EXPECT_NE(decodeFailure<Instrument>("[]"), "");
    // Without a family name the message is still checked for the allowed types, listed in the
    // variant's own order.
    const std::string unnamed = decodeFailure<UnnamedFamily>(R"({"type":"Organ"})");
    EXPECT_NE(unnamed.find("[Sampled, Standard]"), std::string::npos) << unnamed;
}

TEST(JsonCodecTest, SharedFramesAreWrittenAsTheValueAndNeverNull) {
    const Instrument instrument = sampled({{0.25f}});
    const auto back = decode<Instrument>(encode(instrument));
    const auto& frames = std::get<SampledInstrument>(back).frames;
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(frames->frames, (std::vector<std::vector<float>>{{0.25f}}));
    // A default-constructed SampledInstrument holds a null pointer. Encoding has to report it
    // instead of dereferencing it.
    EXPECT_THROW(encode(Instrument{SampledInstrument{}}), EncodeError);
    EXPECT_NE(decodeFailure<Instrument>(R"({"type":"Sampled","frames":null})"), "");
}

TEST(JsonCodecTest, FixedFloatArraysAreReadOnlyAtTheirLength) {
    using Frame = std::array<float, 3>;
    // The array's length is part of its type, so the text must hold exactly three numbers. The
    // shared pointer adds nothing to the JSON.
    const auto shared = std::make_shared<const Frame>(Frame{0.5f, -1.0f, 2.0f});
    EXPECT_EQ(encode(shared), "[0.5,-1.0,2.0]");
    EXPECT_EQ(*decode<std::shared_ptr<const Frame>>("[0.5,-1,2]"), *shared);
    struct Case {
        const char* text;
        const char* message;
    };
    // Both a short and a long array report the count actually found. A bad element in an array of
    // the right length is reported by its index instead.
    const Case cases[] = {
        {"[0.5,-1]", "Expected an array of 3 numbers but found 2"},
        {"[0.5,-1,2,3]", "Expected an array of 3 numbers but found 4"},
        {"[0.5,\"x\",2]", "at path: $[1]"},
        {"{}", "Expected an array"},
    };
    for (const Case& c : cases) {
        const std::string message = decodeFailure<Frame>(c.text);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.text << " -> " << message;
    }
}

TEST(JsonCodecTest, MapsKeepInsertionOrderAndIntegerKeys) {
    // 60 is inserted before -3 and "zeta" before "alpha", so a map that sorted its keys would
    // write a different text. Integer keys are written as strings because JSON object names must
    // be strings.
    Keyboard keyboard;
    keyboard.notes.insertOrAssign(60, std::vector<float>{0.5f});
    keyboard.notes.insertOrAssign(-3, std::vector<float>{});
    keyboard.counts.insertOrAssign("zeta", 1);
    keyboard.counts.insertOrAssign("alpha", 2);
    keyboard.counts.insertOrAssign("mid", 3);
    keyboard.instruments.insertOrAssign(std::int64_t{1} << 40, StandardInstrument{"x", 1.0});
    const std::string text = encode(keyboard);
    EXPECT_EQ(text, R"({"notes":{"60":[0.5],"-3":[]},"counts":{"zeta":1,"alpha":2,"mid":3},)"
                    R"("instruments":{"1099511627776":{"type":"Standard","name":"x","gain":1.0}}})");
    const auto back = decode<Keyboard>(text);
    EXPECT_EQ(back, keyboard);
    // The map's equality ignores order, so the comparison above cannot show that reading kept it.
    // The keys are collected here to check the order itself.
    std::vector<std::string> order;
    for (const auto& [key, value] : back.counts) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"zeta", "alpha", "mid"}));

    EXPECT_EQ(decode<Keyboard>(R"({"notes":{"60":[0.5]}})").notes.at(60), std::vector<float>{0.5f});
    // A key must be a whole integer that fits the key type: words, inner spaces, the empty string,
    // fractions and 2147483648, one past the int32 range, are refused.
    for (const char* bad : {R"({"notes":{"x":[0.5]}})", R"({"notes":{"6 0":[0.5]}})", R"({"notes":{"":[0.5]}})",
                            R"({"notes":{"2147483648":[0.5]}})", R"({"notes":{"1.5":[0.5]}})"}) {
        EXPECT_NE(decodeFailure<Keyboard>(bad), "") << bad;
    }
}

TEST(JsonOrderedMapTest, BehavesAsAMapThatRemembersOrder) {
    OrderedMap<std::string, int> map{{"b", 1}, {"a", 2}};
    EXPECT_EQ(map.size(), 2u);
    map.insertOrAssign("b", 3);  // keeps its place
    map.insertOrAssign(std::string("c"), 4);
    EXPECT_EQ(*map.find("b"), 3);
    EXPECT_EQ(map.find("zz"), nullptr);
    EXPECT_TRUE(map.contains("a"));
    EXPECT_THROW((void)map.at("zz"), std::out_of_range);
    EXPECT_EQ(map.begin()->first, "b");
    // erase reports whether there was an entry to remove, so the second call returns false.
    EXPECT_TRUE(map.erase("b"));
    EXPECT_FALSE(map.erase("b"));
    EXPECT_EQ(map.begin()->first, "a");
    EXPECT_EQ(map, (OrderedMap<std::string, int>{{"c", 4}, {"a", 2}}));  // order does not matter for equality
    EXPECT_NE(map, (OrderedMap<std::string, int>{{"c", 4}, {"a", 5}}));

    // Enough entries to go through the index, with erasures in between.
    OrderedMap<std::int64_t, std::int64_t> big;
    // Keys are multiples of 1024 with k as the value, and the next loop erases the even k. What
    // remains is the odd k, 10,000 entries, still in the order they were inserted.
    for (std::int64_t k = 0; k < 20'000; ++k) big.insertOrAssign(k * 1024, k);
    for (std::int64_t k = 0; k < 20'000; k += 2) EXPECT_TRUE(big.erase(k * 1024));
    // Key 1024 belongs to k = 1, which survived the erasures. Assigning it again must change the
    // value and keep it at the front.
    big.insertOrAssign(1024, -1);
    EXPECT_EQ(big.size(), 10'000u);
    // The surviving keys are 1024, 3072, 5120 and so on, 2048 apart. Any entry that was lost,
    // moved or matched with the wrong value clears ordered.
    std::int64_t expectedKey = 1024;
    bool ordered = true;
    for (const auto& [key, value] : big) {
        ordered = ordered && key == expectedKey && value == (key == 1024 ? -1 : key / 1024);
        expectedKey += 2048;
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(big.find(2048), nullptr);
    EXPECT_EQ(*big.find(3 * 1024), 3);

    std::string text = "{";
    // Writes keys "0" to "4999" with equal values and then repeats "17". The repeat must replace
    // the value with -1 without adding an entry, so the size stays 5000 and "17" is still the
    // eighteenth entry.
    for (int k = 0; k < 5000; ++k) text += (k > 0 ? ",\"" : "\"") + std::to_string(k) + "\":" + std::to_string(k);
    text += ",\"17\":-1}";
    const auto decoded = decode<OrderedMap<std::string, std::int32_t>>(text);
    EXPECT_EQ(decoded.size(), 5000u);
    EXPECT_EQ(decoded.at("17"), -1);
    EXPECT_EQ(std::next(decoded.begin(), 17)->first, "17");
}

TEST(JsonCodecTest, AcceptsOnlyStrictJson) {
    // The first group breaks the document itself: empty text, comments, a trailing comma, unquoted
    // or single-quoted names, text after the end, a leading zero, an unknown escape, a byte that
    // is not UTF-8 and a raw line break in a string. The second group puts faults inside the
    // undeclared key "extra", including half surrogate pairs and unclosed arrays.
    const char* cases[] = {
        "",
        " ",
        R"({"message":"m","level":"l"} // note)",
        R"(/* note */ {"message":"m","level":"l"})",
        R"({"message":"m","level":"l",})",
        R"({message:"m","level":"l"})",
        R"({'message':"m","level":"l"})",
        R"({"message":"m","level":"l"} x)",
        R"({"message":"m","level":"l"}{})",
        R"({"message":"m","level":"l","voiceIndex":01})",
        R"({"message":"m\x","level":"l"})",
        "{\"message\":\"\xff\",\"level\":\"l\"}",
        "{\"message\":\"a\nb\",\"level\":\"l\"}",
        R"({"message":"m","level":"l")",
        // A skipped value is checked all the same.
        R"({"message":"m","level":"l","extra":[1,]})",
        R"({"message":"m","level":"l","extra":{"a",1}})",
        R"({"message":"m","level":"l","extra":{"a":1,}})",
        R"({"message":"m","level":"l","extra":[1}})",
        R"({"message":"m","level":"l","extra":[01]})",
        R"({"message":"m","level":"l","extra":-})",
        R"({"message":"m","level":"l","extra":1.})",
        R"({"message":"m","level":"l","extra":tru})",
        R"({"message":"m","level":"l","extra":"\x"})",
        R"({"message":"m","level":"l","extra":"\ud800"})",
        R"({"message":"m","level":"l","extra":"\udc00\ud800"})",
        R"({"message":"m","level":"l","extra":[[[]]})",
    };
    for (const char* text : cases) EXPECT_NE(decodeFailure<InsertLogRequest>(text), "") << text;
    // So is everything a sealed family's object holds while its "type" is looked for.
    for (const char* text : {
             R"({"name":"p","gain":null,"x":[1,],"type":"Standard"})",
             R"({"name":"p","gain":null,"x":[1}],"type":"Standard"})",
             R"({"name":"p","gain":null,"x":[1 2],"type":"Standard"})",
             R"({"name":"p","gain":null,"x":{"a":[1,"]"},"type":"Standard"})",
             R"({"name":"p","gain":null,"x":"\x","type":"Standard"})",
             R"({"name":"p","gain":null,"x":01,"type":"Standard"})",
         }) {
        EXPECT_NE(decodeFailure<Instrument>(text), "") << text;
    }
    // Brackets and quotes inside strings do not hide a "type" that follows.
    const auto found = decode<Instrument>(R"({"x":["]\"[",{"}":"{"}],"name":"p","gain":null,"type":"Standard"})");
    // The string before it holds brackets and an escaped quote, and braces appear as a key and a
    // value. A search that counted brackets without following strings would lose its place and
    // miss the type.
    EXPECT_TRUE(std::holds_alternative<StandardInstrument>(found));
    EXPECT_NE(decodeFailure<std::vector<float>>("[1.0,]"), "");
    EXPECT_EQ(decode<InsertLogRequest>(" \n\t{\"message\" : \"m\" , \"level\":\"l\"}\r\n ").message, "m");
}

TEST(JsonCodecTest, LimitsNestingDepthWithoutCrashing) {
    // The brackets sit under an undeclared key, so this measures the depth of skipping. With the
    // outer object, 500 arrays make 501 levels, inside the limit of 512, and 600 make 601, beyond
    // it.
    const auto nested = [](int depth) {
        return R"({"message":"m","level":"l","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_EQ(decode<InsertLogRequest>(nested(500)).message, "m");  // skipped, however deep
    const std::string tooDeep = decodeFailure<InsertLogRequest>(nested(600));
    EXPECT_NE(tooDeep.find("nesting"), std::string::npos) << tooDeep;
    EXPECT_NE(decodeFailure<std::vector<std::vector<float>>>(std::string(100'000, '[')), "");
    // A type that holds itself is read to the same depth (an object and an
    // array a level) and no deeper, however deep the text goes.
    const auto chain = [](int levels) {
        std::string text;
        for (int k = 0; k < levels; ++k) text += R"({"children":[)";
        text += R"({"name":"leaf"})";
        for (int k = 0; k < levels; ++k) text += "]}";
        return text;
    };
    // Each step adds an object and an array, and the leaf adds one more object: 2 * 255 + 1 = 511
    // levels. One more step would make 513 and pass the limit of 512.
    Node node = decode<Node>(chain(255));
    int levels = 0;
    // The child is copied into a temporary first. Assigning it directly would read from a value
    // stored inside the vector being replaced.
    for (; !node.children.empty(); ++levels) node = Node(node.children.front());
    EXPECT_EQ(levels, 255);
    EXPECT_EQ(node.name, "leaf");
    const std::string tooDeepNode = decodeFailure<Node>(chain(50'000));
    EXPECT_NE(tooDeepNode.find("nesting deeper than 512"), std::string::npos) << tooDeepNode;
}

TEST(JsonCodecTest, StringsEscapeWhatJsonRequiresAndKeepTheRest) {
    std::string all;
    // Includes the zero byte, which is why the characters are appended one by one and not taken
    // from a C string.
    for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
    all += "\"\\/ é€😀\x7f end";
    const std::string text = encode(all);
    // Forty characters cover the opening quote, six complete escapes of six characters each, and
    // the first three characters of the seventh.
    EXPECT_EQ(text.substr(0, 40), R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0)");
    EXPECT_NE(text.find(R"(\b\t\n\u000b\f\r\u000e)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(\"\\/ é€😀)"), std::string::npos) << text;
    EXPECT_EQ(decode<std::string>(text), all);
    EXPECT_EQ(decode<std::string>(R"("\u00e9\ud83d\ude00\/\"")"), "é😀/\"");
    // Bytes that are not UTF-8 would make a document nobody can read back.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string raw;
        std::string written;
    };
    // Each byte that cannot be part of a valid sequence is replaced on its own, so the two bytes
    // of a cut-off sequence give two replacement characters. In the first row the literal is split
    // before "b", since a hex escape would otherwise take the b as another digit.
    const Case malformed[] = {
        {"a\xff"
         "b",
         "a" + replacement + "b"},
        {"\xC0\x80", replacement + replacement},                                      // overlong
        {"\xED\xA0\x80", replacement + replacement + replacement},                    // surrogate
        {"end\xE2\x82", "end" + replacement + replacement},                           // cut short
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // past U+10FFFF
    };
    for (const Case& c : malformed) {
        EXPECT_EQ(encode(c.raw), "\"" + c.written + "\"");
        EXPECT_EQ(decode<std::string>(encode(c.raw)), c.written);
    }
    // A key with escapes is matched after unescaping.
    EXPECT_EQ(decode<InsertLogRequest>(R"({"mess\u0061ge":"a\tb","level":"l"})").message, "a\tb");
}

TEST(JsonCodecTest, WritesNoWhiteSpaceOutsideStrings) {
    Keyboard keyboard;
    keyboard.notes.insertOrAssign(1, std::vector<float>{1e-5f, 2.0f});
    keyboard.counts.insertOrAssign("a key with spaces", 1);
    keyboard.instruments.insertOrAssign(2, StandardInstrument{"two words\n", 0.25});
    const std::string text = encode(keyboard);
    bool inString = false;
    bool escaped = false;
    std::string outside;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else {
            outside += c;
        }
    }
    EXPECT_EQ(outside.find_first_of(" \t\r\n"), std::string::npos) << text;
    // Guards against an encoder that removes spaces everywhere: those inside keys and values must
    // survive.
    EXPECT_NE(text.find("a key with spaces"), std::string::npos);
    EXPECT_EQ(decode<Keyboard>(text), keyboard);
}

TEST(JsonCodecTest, ReportsWhereADeepValueWentWrong) {
    const std::string message = decodeFailure<Outer>(
        R"({"response":{"isSuccessful":true,"error":null},"instruments":[)"
        R"({"type":"Standard","name":"a","gain":1},{"type":"Sampled","frames":{"frames":[[0.5],[1,"x"]]}}]})");
    // The path follows list indexes and field names down to the element. The variant adds no step
    // of its own for the chosen type.
    EXPECT_NE(message.find("at path: $.instruments[1].frames.frames[1][1]"), std::string::npos) << message;
    EXPECT_NE(message.find("\"x\""), std::string::npos) << message;
    const std::string syntax = decodeFailure<Outer>(R"({"response":})");
    // In {"response":} the brace is at index 0, the quoted name fills 1 to 10 and the colon is at
    // 11, so the value is missing at offset 12.
    EXPECT_NE(syntax.find("offset 12"), std::string::npos) << syntax;
}

TEST(JsonTextFormTest, ReadsLikeADataClass) {
    // The record is printed under the last part of its serialName, without "api.".
    // SampledInstrument has no serialName and prints as its typeName, "Sampled".
    EXPECT_EQ(codec::json::textForm(InsertLogResponse{false, InsertLogError::SERVER_WRITE_ERROR}),
              "InsertLogResponse(isSuccessful=false, error=SERVER_WRITE_ERROR)");
    EXPECT_EQ(codec::json::textForm(InsertLogResponse{}), "InsertLogResponse(isSuccessful=true, error=null)");
    EXPECT_EQ(codec::json::textForm(Instrument{sampled({{0.5f, 1.0f}, {}})}),
              "Sampled(frames=Frames(frames=[[0.5, 1.0], []]), errors=[])");
    Keyboard keyboard;
    keyboard.notes.insertOrAssign(60, std::vector<float>{0.5f});
    keyboard.counts.insertOrAssign("a", 2);
    EXPECT_EQ(codec::json::textForm(keyboard), "Keyboard(notes={60=[0.5]}, counts={a=2}, instruments={})");
    // NaN is printed here although encode refuses it, as the text form does not have to be valid
    // JSON.
    EXPECT_EQ(codec::json::textForm(Scalars{std::numeric_limits<float>::quiet_NaN(), 1e-4, 1, 2, true}),
              "Scalars(f=NaN, d=1.0E-4, i=1, l=2, b=true)");
}

TEST(JsonTextFormTest, HashesFieldsInOrderWithFixedNumbers) {
    // 31 * 1231 + 0, and 31 * 1237 + hash of "IO_FAULT_CLIENT".
    EXPECT_EQ(codec::json::hashOf(InsertLogResponse{true, std::nullopt}), 38161u);
    // Recomputes the string hash as h = 31 * h + c. The arithmetic is unsigned so that it wraps at
    // 32 bits, and one char per unit is enough because the name is ASCII.
    std::uint32_t name = 0;
    for (const char c : std::string_view("IO_FAULT_CLIENT")) name = 31 * name + static_cast<std::uint32_t>(c);
    EXPECT_EQ(codec::json::hashOf(InsertLogResponse{false, InsertLogError::IO_FAULT_CLIENT}),
              static_cast<std::uint32_t>(31 * 1237 + name));
    // "é😀" is three UTF-16 units: 0xE9, 0xD83D, 0xDE00.
    EXPECT_EQ(codec::json::hashOf(std::string("é😀")), (0xE9u * 31 + 0xD83Du) * 31 + 0xDE00u);
    // A list's hash starts at 1, so one element gives 31 * 1 plus its own hash. A float hashes as
    // its bit pattern, and 0x3F800000 is 1.0f.
    EXPECT_EQ(codec::json::hashOf(std::vector<float>{1.0f}), 31u + 0x3F800000u);
}

TEST(JsonCodecTest, ManyThreadsEncodeAndDecodeAtOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start, with one counter for each. A thread writes only to its own
    // element, so the counters need no lock.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int k = 0; k < 300; ++k) {
                // The values depend on both t and k, so a result that leaked from another thread
                // would nearly always differ from the instrument it is compared with.
                const Instrument instrument = sampled({{static_cast<float>(t) * 0.5f, static_cast<float>(k)}});
                if (!(decode<Instrument>(encode(instrument)) == instrument)) ++failures[t];
            }
        });
    }
    // Joining comes before failures is read, which makes the threads' writes visible here and ends
    // their use of the vector.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(JsonCodecTest, PairsAreFirstAndSecondAndEnumerationKeysAreEntryNames) {
    Controls controls;
    controls.holdActions.insertOrAssign(Action::RecordWhileHolding, std::pair{Action::PlayNote, Action::StopNote});
    controls.holdActions.insertOrAssign(Action::MixWhileHolding, std::pair{Action::StopNote, Action::PlayNote});
    controls.points = {{0.0f, 1.0f}, {0.5f, 0.25f}};
    const std::string text = encode(controls);
    EXPECT_EQ(text, R"({"holdActions":{"RecordWhileHolding":{"first":"PlayNote","second":"StopNote"},)"
                    R"("MixWhileHolding":{"first":"StopNote","second":"PlayNote"}},)"
                    R"("points":[{"first":0.0,"second":1.0},{"first":0.5,"second":0.25}]})");
    const Controls back = decode<Controls>(text);
    EXPECT_EQ(back, controls);
    EXPECT_EQ(back.holdActions.begin()->first, Action::RecordWhileHolding);  // the order read
    EXPECT_EQ(encode(std::pair<std::int32_t, std::string>{3, "a"}), R"({"first":3,"second":"a"})");
    // Keys in any order, undeclared ones skipped, numbers in quotes, as for any record.
    EXPECT_EQ((decode<std::pair<float, float>>(R"({"second":"2.5","x":[1,{}],"first":1})")), std::pair(1.0f, 2.5f));

    struct Case {
        const char* text;
        const char* message;
    };
    // Each row breaks one level of the map of pairs: an unknown or wrongly cased key, an unknown
    // value, missing or null members, and an array where an object belongs. A bad key appears in
    // its own path, as in "$.holdActions.Fly", and a pair is named 'Pair' in messages because it
    // has no serialName to use.
    const Case failing[] = {
        {R"({"holdActions":{"Fly":{"first":"PlayNote","second":"StopNote"}}})",
         "'Fly' is not one of [PlayNote, StopNote, RecordWhileHolding, MixWhileHolding] at path: $.holdActions.Fly"},
        {R"({"holdActions":{"playNote":{"first":"PlayNote","second":"StopNote"}}})", "'playNote' is not one of ["},
        {R"({"holdActions":{"PlayNote":{"first":"PlayNote","second":"Jump"}}})",
         "'Jump' is not one of [PlayNote, StopNote, RecordWhileHolding, MixWhileHolding] at path: "
         "$.holdActions.PlayNote.second"},
        {R"({"holdActions":{},"points":[{"first":0.5}]})",
         "Fields [second] are required for type with serial name 'Pair', but they were missing at path: $.points[0]"},
        {R"({"holdActions":{},"points":[{}]})", "Fields [first, second] are required"},
        {R"({"holdActions":{},"points":[{"first":0.5,"second":null}]})",
         "Expected a float number but found null at path: $.points[0].second"},
        {R"({"holdActions":{},"points":[[0.5,1.0]]})", "Expected an object but found an array at path: $.points[0]"},
        {R"({"holdActions":[]})", "Expected an object but found an array at path: $.holdActions"},
    };
    for (const Case& c : failing) {
        const std::string message = decodeFailure<Controls>(c.text);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.text << " -> " << message;
    }
    Controls undeclared;
    // The undeclared value is used as a key this time. It has no name either, so encoding must
    // throw instead of writing a number.
    undeclared.holdActions.insertOrAssign(static_cast<Action>(42), std::pair{Action::PlayNote, Action::PlayNote});
    EXPECT_THROW(encode(undeclared), EncodeError);
}

TEST(JsonTextFormTest, PairsAndEnumerationKeyedMapsPrintAndHashAsRecordsDo) {
    Controls controls;
    controls.holdActions.insertOrAssign(Action::RecordWhileHolding, std::pair{Action::PlayNote, Action::StopNote});
    controls.points = {{0.0f, 1.0f}};
    EXPECT_EQ(codec::json::textForm(controls),
              "Controls(holdActions={RecordWhileHolding=Pair(first=PlayNote, second=StopNote)}, "
              "points=[Pair(first=0.0, second=1.0)])");
    // A pair hashes as a record with two fields, 31 * first + second, without the starting 1 that
    // a list has. The constants are the bits of 1.0f and 2.0f.
    EXPECT_EQ(codec::json::hashOf(std::pair{1.0f, 2.0f}), 31u * 0x3F800000u + 0x40000000u);
    std::uint32_t name = 0;
    for (const char c : std::string_view("StopNote")) name = 31 * name + static_cast<std::uint32_t>(c);
    // A map entry contributes its key's hash combined by exclusive or with its value's hash, and
    // an integer hashes as itself. With a single entry that is the hash of the whole map.
    EXPECT_EQ(codec::json::hashOf(OrderedMap<Action, std::int32_t>{{Action::StopNote, 5}}), name ^ 5u);
}

TEST(JsonCodecTest, ArraysAreReadWholeWhateverTheirStringsHold) {
    // Commas, brackets and escaped quotes inside the strings must not be counted as separators or
    // as the end of the array. The string that ends in an escaped backslash checks that the quote
    // after it still closes the string.
    EXPECT_EQ(decode<std::vector<std::string>>(R"(["a,b", "[c]", "d\"],{e", "", "\\", "}"])"),
              (std::vector<std::string>{"a,b", "[c]", "d\"],{e", "", "\\", "}"}));
    EXPECT_EQ(decode<std::vector<std::vector<std::string>>>(R"([["],[", "a"], [], ["{", ","]])"),
              (std::vector<std::vector<std::string>>{{"],[", "a"}, {}, {"{", ","}}));
    EXPECT_EQ(decode<std::vector<std::optional<float>>>(R"([null, 1, "2.5"])"),
              (std::vector<std::optional<float>>{std::nullopt, 1.0f, 2.5f}));
    // Long enough to cross many blocks of the element count, with quoted
    // elements and white space here and there.
    std::vector<std::int32_t> values;
    std::string text = "[";
    for (std::int32_t k = 0; k < 5000; ++k) {
        // Values run from -9000 to 25993, so their lengths vary and the commas do not fall at
        // regular positions. Every fifth is quoted and white space comes at multiples of 13, so
        // the two coincide at some elements and not at others.
        values.push_back(k * 7 - 9000);
        if (k > 0) text += k % 13 == 0 ? " ,\n " : ",";
        const char* quote = k % 5 == 0 ? "\"" : "";
        text.append(quote).append(std::to_string(values.back())).append(quote);
    }
    text += "]";
    EXPECT_EQ(decode<std::vector<std::int32_t>>(text), values);
    // Puts an empty array between two long ones. Counting the elements of one array must stop at
    // its own closing bracket and not run on into the next.
    EXPECT_EQ(decode<std::vector<std::vector<std::int32_t>>>("[" + text + ",[]," + text + "]"),
              (std::vector<std::vector<std::int32_t>>{values, {}, values}));
}

// A figure of /proc/self/status ("VmHWM:  123 kB") in bytes, or -1.
long long statusBytes(std::string_view name) {
    // The name has to be followed directly by a colon, so a longer name that starts the same way
    // does not match. For "VmHWM:  123 kB" the number is read after the colon, stoll skips the
    // blanks and stops at " kB", and 123 * 1024 gives 125952.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
            return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return -1;
}

// Restarts the peak resident size (VmHWM) at the present size, so that a
// growth read from it is this test's alone. Where the kernel refuses, the
// growth is taken over the peak so far, which can only make it smaller.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Decodes `text` as T and checks that the peak resident size grew by no more
// than three times the text plus what the value holds (and 16 MiB for the
// rest of the process).
template <class T, class HeldBytes>
void expectDecodingWithinItsMemoryBound(const std::string& text, HeldBytes heldBytes) {
    // The text already exists when the peak is reset, so its own memory is part of the starting
    // size and does not count as growth.
    resetPeakResident();
    const long long before = statusBytes("VmHWM");
    // Fails when the figure could not be read. Otherwise -1 would enter the subtraction below and
    // give a meaningless growth.
    ASSERT_GT(before, 0);
    const T value = decode<T>(text);
    const long long growth = statusBytes("VmHWM") - before;
    const auto held = static_cast<long long>(heldBytes(value));
    // For a text of 64 MiB the bound is 192 MiB plus the value plus 16 MiB. The value is added
    // separately because it can exceed the text: ",0" takes two bytes and becomes a four-byte
    // float.
    const long long bound = 3 * static_cast<long long>(text.size()) + held + (16LL << 20);
    EXPECT_LE(growth, bound) << "text " << text.size() << " B, value " << held << " B";
}

TEST(JsonCodecTest, DecodingNeedsAtMostThreeTimesTheTextBesidesTheValue) {
    constexpr std::size_t textSize = std::size_t{64} << 20;
    {
        std::string text;
        text.reserve(textSize + 16);
        text += R"({"samples":[0)";
        while (text.size() < textSize - 2) text += ",0";
        text += "]}";
        // The opening up to the first 0 is 13 characters, each ",0" adds two, and the closing "]}"
        // adds the two that account for the first element. For {"samples":[0,0]} that is (17 - 13)
        // / 2 = 2.
        const std::size_t count = (text.size() - 13) / 2;  // a "0" before each comma and one after
        expectDecodingWithinItsMemoryBound<Samples>(text, [&](const Samples& value) {
            EXPECT_EQ(value.samples.size(), count);
            // Capacity is used instead of size, since spare room in the vector also belongs to the
            // memory the value holds.
            return value.samples.capacity() * sizeof(float);
        });
    }
    {
        // 64 arrays of 1 MiB of text each.
        constexpr std::size_t frameCount = 64;
        std::string frame = "[0";
        while (frame.size() < textSize / frameCount - 2) frame += ",0";
        frame += "]";
        std::string text;
        text.reserve(textSize + 64);
        text += R"({"frames":[)";
        for (std::size_t k = 0; k < frameCount; ++k) text += (k > 0 ? "," : "") + frame;
        text += "]}";
        frame = std::string();
        expectDecodingWithinItsMemoryBound<Frames>(text, [&](const Frames& value) {
            EXPECT_EQ(value.frames.size(), frameCount);
            // Counts the outer vector's own elements as well as the floats that each inner vector
            // has allocated.
            std::size_t held = value.frames.capacity() * sizeof(std::vector<float>);
            for (const auto& samples : value.frames) held += samples.capacity() * sizeof(float);
            return held;
        });
    }
}

// Trees are held to their bounds while they are read: each outermost node
// starts a tree of its own, and decoding gives up at the first node past a
// bound, reading nothing after it.
TEST(JsonCodecTest, TreeBoundsStopDecodingAtTheFirstNodePastThem) {
    using codec::json::TreeBounds;
    using codec::json::TreeTooLarge;
    using Bound = TreeTooLarge::Bound;
    // The three limits are nodes, levels and bytes of text, in that order. They are small enough
    // for the cases to sit exactly on a bound or one past it.
    const TreeBounds bounds{4, 3, 64};
    const std::string chain3 = R"({"children":[{"children":[{}]}]})";
    // Four nodes in 47 bytes stay within two of the limits, so the depth of four is the only one
    // that can cause the refusal.
    const std::string chain4 = R"({"children":[{"children":[{"children":[{}]}]}]})";
    const std::string wide4 = R"({"children":[{},{},{}]})";
    const std::string wide5 = R"({"children":[{},{},{},{}]})";
    // The text around the name takes 11 bytes: 53 letters make a tree of exactly 64 bytes, and 54
    // make one of 65.
    const auto named = [](std::size_t length) { return R"({"name":")" + std::string(length, 'n') + R"("})"; };
    struct Case {
        std::string what;
        std::string text;  // a Forest
        std::optional<Bound> refused;
    };
    // Each case gives the expected bound, or none when the text must be read. Several trees in one
    // forest check that the counts restart. In the last two the text breaks off in garbage, so a
    // decoder that read past the offending node would report a syntax error instead of the bound.
    const std::vector<Case> cases = {
        {"one node", R"({"trees":[{}]})", std::nullopt},
        {"three levels", R"({"trees":[)" + chain3 + "]}", std::nullopt},
        {"four levels", R"({"trees":[)" + chain4 + "]}", Bound::Depth},
        {"four nodes", R"({"trees":[)" + wide4 + "]}", std::nullopt},
        {"five nodes", R"({"trees":[)" + wide5 + "]}", Bound::Nodes},
        {"two trees of four nodes", R"({"trees":[)" + wide4 + "," + wide4 + "]}", std::nullopt},
        {"a tree of five after one of four", R"({"trees":[)" + wide4 + "," + wide5 + "]}", Bound::Nodes},
        // Its text is measured to its closing bracket, strings skipped.
        {"a tree of 64 bytes before more text", R"({"trees":[)" + named(53) + "," + named(40) + "," + named(40) + "]}",
         std::nullopt},
        {"a tree of 65 bytes", R"({"trees":[)" + named(54) + "]}", Bound::Bytes},
        {"brackets in a name", R"({"trees":[{"name":"[[{{\"{["},)" + named(40) + "," + named(40) + "]}", std::nullopt},
        // Nothing after the node past the bound is read.
        {"a fifth node before broken text", R"({"trees":[{"children":[{},{},{},{"children":[@@)", Bound::Nodes},
        {"a fourth level before broken text", R"({"trees":[{"children":[{"children":[{"children":[{@@)", Bound::Depth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const Forest forest = decode<Forest>(c.text, bounds);
            // Reached when decoding succeeded, so a case that expected a refusal fails here.
            EXPECT_FALSE(c.refused);
            EXPECT_FALSE(forest.trees.empty());
        } catch (const TreeTooLarge& e) {
            ASSERT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.bound, *c.refused);
            // The exception carries the limit and not the amount found, because decoding stops
            // before the tree's full size is known.
            const std::map<Bound, std::pair<std::size_t, std::string>> expected = {
                {Bound::Nodes, {4, "A tree may have at most 4 nodes"}},
                {Bound::Depth, {3, "A tree may have at most 3 levels"}},
                {Bound::Bytes, {64, "A tree's text may take at most 64 bytes"}}};
            EXPECT_EQ(e.limit, expected.at(*c.refused).first);
            EXPECT_EQ(std::string(e.what()), expected.at(*c.refused).second);
        }
    }
    // Without bounds (stored documents), and for records that are no tree
    // nodes, any size is read.
    EXPECT_EQ(decode<Forest>(R"({"trees":[)" + wide5 + "," + chain4 + "]}").trees.size(), 2u);
    // This text has seven nodes on four levels and would break the bounds if Node declared itself
    // a tree node. It must be read whole although bounds are passed.
    EXPECT_EQ(decode<Node>(R"({"children":[{"children":[{"children":[{},{},{},{}]}]}]})", bounds).children.size(), 1u);
}

// A tree far past its bound costs no more memory to refuse than the nodes up
// to the bound: 4 million nodes of 32 MiB of text, refused at the 4,097th.
TEST(JsonCodecTest, ARefusedTreeTakesNoMemoryForTheNodesPastItsBound) {
    constexpr std::size_t nodes = std::size_t{4} << 20;
    std::string text = R"({"children":[)";
    text.reserve(nodes * 8 + 64);
    // Each child takes 8 bytes with its comma. The key "a" is not a field of Tree, so it is
    // skipped and the child is still a node.
    for (std::size_t k = 0; k < nodes; ++k) text += k == 0 ? R"({"a":1})" : R"(,{"a":1})";
    text += "]}";
    // Resetting after the text is built keeps its 32 MiB out of the measured growth.
    resetPeakResident();
    const long long before = statusBytes("VmHWM");
    ASSERT_GT(before, 0);
    // The root counts as a node too, so the 4096 allowed are the root and its first 4,095
    // children.
    EXPECT_THROW((void)decode<Tree>(text, codec::json::TreeBounds{4096, 64}), codec::json::TreeTooLarge);
    const long long growth = statusBytes("VmHWM") - before;
    // Read whole, the children would take 4 Mi × sizeof(Tree), about 256 MiB.
    EXPECT_LT(growth, 16LL << 20) << "the peak grew by " << growth << " B";
}

}  // namespace
