// The codec writes float text from libfmt's shortest digits and reads it with
// fast_float. Here both are held against a reference built on the standard
// library (std::to_chars / std::from_chars) with the codec's text rules, kept
// only in this file as the yardstick: the same bytes out, the same values and
// refusals in.
#include "codec/Json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using codec::json::decode;
using codec::json::DecodeError;

// ---- the yardstick: the codec's text rules on the standard library ---------------

namespace yardstick {

template <class F>
std::string format(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    char out[64];
    char* p = out;
    const F magnitude = std::fabs(v);
    if (magnitude >= F(0.001) && magnitude < F(1e7)) {
        char* end = std::to_chars(p, p + 32, v, std::chars_format::fixed).ptr;
        std::string text(p, end);
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char sci[64];
    const char* const sciEnd = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* s = sci;
    if (*s == '-') {
        *p++ = '-';
        ++s;
    }
    char digits[20];
    int count = 0;
    digits[count++] = *s++;
    if (*s == '.') {
        for (++s; *s != 'e'; ++s) digits[count++] = *s;
    }
    ++s;
    if (count == 1 && magnitude < std::numeric_limits<F>::min()) {
        char two[64];
        const char* const twoEnd =
            std::to_chars(two, two + sizeof two, magnitude, std::chars_format::scientific, 1).ptr;
        F back{};
        std::from_chars(two, twoEnd, back);
        if (back == magnitude && two[2] != '0') {
            digits[0] = two[0];
            digits[count++] = two[2];
        }
    }
    const bool negativeExponent = *s++ == '-';
    int exponent = 0;
    for (; s < sciEnd; ++s) exponent = exponent * 10 + (*s - '0');
    if (negativeExponent) exponent = -exponent;
    *p++ = digits[0];
    *p++ = '.';
    if (count > 1) {
        std::memcpy(p, digits + 1, count - 1);
        p += count - 1;
    } else {
        *p++ = '0';
    }
    return std::string(out, p) + "E" + std::to_string(exponent);
}

enum class Outcome { Value, Invalid, OutOfRange, NotFinite };

template <class F>
struct Parsed {
    Outcome outcome;
    F value;
};

long leadingMagnitude(std::string_view text) {
    std::size_t k = text.empty() || text[0] != '-' ? 0 : 1;
    long integerDigits = 0;
    long position = 0;
    long digitIndex = 0;
    bool found = false;
    bool afterPoint = false;
    for (; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '.') {
            afterPoint = true;
        } else if (c >= '0' && c <= '9') {
            if (!found && c != '0') {
                found = true;
                position = digitIndex;
            }
            ++digitIndex;
            if (!afterPoint) ++integerDigits;
        } else {
            break;
        }
    }
    long exponent = 0;
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
        ++k;
        const bool negative = k < text.size() && text[k] == '-';
        if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
        for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k)
            exponent = std::min(exponent * 10 + (text[k] - '0'), 1'000'000'000L);
        if (negative) exponent = -exponent;
    }
    return integerDigits - 1 - position + exponent;
}

template <class F>
Parsed<F> parse(std::string_view text) {
    F result{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return {Outcome::Invalid, 0};
    if (ec == std::errc::result_out_of_range) {
        if (leadingMagnitude(text) < 0) return {Outcome::Value, text[0] == '-' ? -F(0) : F(0)};
        return {Outcome::OutOfRange, 0};
    }
    if (!std::isfinite(result)) return {Outcome::NotFinite, 0};
    return {Outcome::Value, result};
}

}  // namespace yardstick

using yardstick::Outcome;
using yardstick::Parsed;

template <class F>
auto bitsOf(F v) {
    if constexpr (sizeof(F) == 4) {
        return std::bit_cast<std::uint32_t>(v);
    } else {
        return std::bit_cast<std::uint64_t>(v);
    }
}

std::string written(float v) { return codec::json::formatFloat(v); }
std::string written(double v) { return codec::json::formatDouble(v); }

// The codec's reading of a JSON text, as a whole `Read` value, in the
// yardstick's terms.
template <class F, class Read>
std::optional<Parsed<F>> readByCodec(const std::string& json, F (*first)(const Read&)) {
    try {
        return Parsed<F>{Outcome::Value, first(decode<Read>(json))};
    } catch (const DecodeError& e) {
        const std::string message = e.what();
        if (message.find("out of range") != std::string::npos) return Parsed<F>{Outcome::OutOfRange, 0};
        if (message.find("Expected a finite") != std::string::npos) return Parsed<F>{Outcome::NotFinite, 0};
        if (message.find(" number but found ") != std::string::npos) return Parsed<F>{Outcome::Invalid, 0};
        ADD_FAILURE() << "unexpected message for " << json << ": " << message;
        return std::nullopt;
    }
}

// Reads `text` as a string standing for a number and, when it is a JSON
// number, as a number on its own and as the element of an array (the bulk
// path); each must come out as the yardstick says.
template <class F>
void expectReadAsTheYardstick(const std::string& text) {
    const Parsed<F> expected = yardstick::parse<F>(text);
    const auto check = [&](const std::optional<Parsed<F>>& got, const char* form) {
        if (!got) return;
        EXPECT_EQ(static_cast<int>(got->outcome), static_cast<int>(expected.outcome)) << form << " " << text;
        if (got->outcome == Outcome::Value && expected.outcome == Outcome::Value) {
            EXPECT_EQ(bitsOf(got->value), bitsOf(expected.value)) << form << " " << text;
        }
    };
    constexpr auto itself = +[](const F& v) { return v; };
    constexpr auto element = +[](const std::vector<F>& v) { return v.at(0); };
    check(readByCodec<F>("\"" + text + "\"", itself), "string");
    static const std::regex jsonNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    if (std::regex_match(text, jsonNumber)) {
        check(readByCodec<F>(text, itself), "number");
        check(readByCodec<F>("[" + text + "]", element), "array");
    }
}

// The yardstick prints the second digit of a few subnormals with the
// exponent of the one-digit form (2 × 4.9E-324 as "9.9E-323"), a text that
// reads back as another value; the codec writes those with their own exponent
// (`ownExponent` counts them). Everywhere else the text is the same.
template <class F>
void expectWrittenAsTheYardstick(F v, std::size_t* ownExponent = nullptr) {
    const std::string text = written(v);
    const std::string reference = yardstick::format(v);
    if (text == reference) return;
    const Parsed<F> referenceValue = yardstick::parse<F>(reference);
    ASSERT_FALSE(referenceValue.outcome == Outcome::Value && bitsOf(referenceValue.value) == bitsOf(v))
        << "other text for a value the yardstick's text reads back as: " << reference << " against " << text;
    ASSERT_EQ(bitsOf(yardstick::parse<F>(text).value), bitsOf(v)) << text;
    if (ownExponent != nullptr) ++*ownExponent;
}

}  // namespace

namespace {

// ±0, the smallest subnormals (where the second digit matters), the edges of
// the normal range and of the plain layout, and the non-finite values.
template <class F>
std::vector<F> specialValues() {
    using Limits = std::numeric_limits<F>;
    std::vector<F> values = {F(0),
                             Limits::min(),
                             std::nextafter(Limits::min(), F(0)),
                             std::nextafter(Limits::min(), F(1)),
                             Limits::max(),
                             std::nextafter(Limits::max(), F(0)),
                             F(0.001),
                             std::nextafter(F(0.001), F(0)),
                             F(1e7),
                             std::nextafter(F(1e7), F(0)),
                             F(1),
                             F(0.1),
                             F(16777216),
                             F(16777217),
                             Limits::infinity(),
                             Limits::quiet_NaN(),
                             Limits::signaling_NaN()};
    for (int k = 1; k <= 100; ++k) values.push_back(F(k) * Limits::denorm_min());
    for (int e = Limits::min_exponent10 - Limits::digits10 - 3; e <= Limits::max_exponent10; ++e) {
        const F power = static_cast<F>(std::pow(10.0L, e));
        values.push_back(power);
        values.push_back(std::nextafter(power, F(0)));
        values.push_back(std::nextafter(power, Limits::infinity()));
    }
    const std::size_t positive = values.size();
    for (std::size_t k = 0; k < positive; ++k) values.push_back(-values[k]);
    std::sort(values.begin(), values.end(), [](F a, F b) { return bitsOf(a) < bitsOf(b); });
    values.erase(std::unique(values.begin(), values.end(), [](F a, F b) { return bitsOf(a) == bitsOf(b); }),
                 values.end());
    return values;
}

// Writes every value as the yardstick does and reads every text back, through
// the yardstick and through the codec's bulk path, as the same bits.
template <class F>
void expectSameTextAndValues(const std::vector<F>& values, std::size_t expectedOwnExponent) {
    std::size_t ownExponent = 0;
    std::vector<F> finite;
    std::string json = "[";
    for (const F v : values) {
        expectWrittenAsTheYardstick(v, &ownExponent);
        if (::testing::Test::HasFatalFailure()) return;
        if (!std::isfinite(v)) continue;
        const std::string text = written(v);
        ASSERT_EQ(bitsOf(yardstick::parse<F>(text).value), bitsOf(v)) << text;
        if (!finite.empty()) json += ',';
        json += text;
        finite.push_back(v);
    }
    json += ']';
    const auto back = decode<std::vector<F>>(json);
    ASSERT_EQ(back.size(), finite.size());
    for (std::size_t k = 0; k < finite.size(); ++k) ASSERT_EQ(bitsOf(back[k]), bitsOf(finite[k])) << written(finite[k]);
    EXPECT_EQ(ownExponent, expectedOwnExponent);
}

}  // namespace

TEST(FloatTextAgreementTest, FloatsAreWrittenAndReadAsTheYardstickDoesOverAMillionPatterns) {
    std::vector<float> values = specialValues<float>();
    std::mt19937 random(2024);
    for (int k = 0; k < 1'000'000; ++k) values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
    // 7 and 71 times the smallest subnormal, either sign.
    expectSameTextAndValues(values, 4);
}

TEST(FloatTextAgreementTest, DoublesAreWrittenAndReadAsTheYardstickDoesOverAMillionPatterns) {
    std::vector<double> values = specialValues<double>();
    std::mt19937_64 random(2025);
    for (int k = 0; k < 1'000'000; ++k) values.push_back(std::bit_cast<double>(random()));
    // 2 and 20 times the smallest subnormal, either sign.
    expectSameTextAndValues(values, 4);
}

TEST(FloatTextAgreementTest, TwoDigitSubnormalsKeepTheirOwnExponent) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    const double tinier = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(codec::json::formatFloat(7 * tiny), "9.8E-45");
    EXPECT_EQ(codec::json::formatFloat(-71 * tiny), "-9.9E-44");
    EXPECT_EQ(codec::json::formatDouble(2 * tinier), "9.9E-324");
    EXPECT_EQ(codec::json::formatDouble(20 * tinier), "9.9E-323");
    EXPECT_EQ(decode<float>("9.8E-45"), 7 * tiny);
    EXPECT_EQ(decode<double>("9.9E-323"), 20 * tinier);
}

namespace {

// Decimal texts the way people and other programs write them, and a share of
// broken ones: any sign, leading zeros, a bare point, long digit runs and
// exponents around the edges of F's range.
template <class F>
std::string randomNumberText(std::mt19937_64& random) {
    static constexpr const char* words[] = {"inf",  "-Infinity", "INFINITY", "infin", "nan",  "-NaN",  "nan(1_a)",
                                            "nan(", "nan()",     "1e",       "1e+",   "-",    ".",     "",
                                            "+1",   " 1",        "1 ",       "0x1p3", "1.5f", "1e5.5", "--1"};
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    if (chance(3)) return words[random() % std::size(words)];
    const auto digits = [&](std::size_t count) {
        std::string out;
        for (std::size_t k = 0; k < count; ++k) out += static_cast<char>('0' + random() % 10);
        return out;
    };
    std::string text = chance(30) ? "-" : "";
    if (chance(10))
        text.append("0").append(digits(random() % 3));
    else
        text.append(digits(1 + random() % (chance(20) ? 30 : 9)));
    if (chance(70)) text.append(".").append(digits(random() % (chance(20) ? 40 : 10)));
    if (chance(60)) {
        const int range = std::numeric_limits<F>::max_exponent10 + 30;
        const int exponent = static_cast<int>(random() % (2 * range + 1)) - range - (sizeof(F) == 4 ? 8 : 16);
        text += chance(50) ? "e" : "E";
        if (exponent >= 0 && chance(30)) text += "+";
        text += std::to_string(exponent);
    }
    if (chance(2)) text.insert(random() % (text.size() + 1), 1, "e.+-x "[random() % 6]);
    return text;
}

// Texts at and around the midpoint between F neighbours: the rounding cases.
template <class F>
std::string nearMidpointText(std::mt19937_64& random) {
    using Wide = std::conditional_t<sizeof(F) == 4, double, long double>;  // holds the midpoint exactly
    F v;
    do {
        using Bits = decltype(bitsOf(F{}));
        v = std::abs(std::bit_cast<F>(static_cast<Bits>(random())));
    } while (!std::isfinite(v) || v == std::numeric_limits<F>::max());
    const Wide mid = (Wide(v) + Wide(std::nextafter(v, std::numeric_limits<F>::infinity()))) / 2;
    static constexpr int precisions[] = {7, 8, 9, 12, 16, 17, 18, 25, 40, 80};
    char buf[128];
    const char* const end = std::to_chars(buf, buf + sizeof buf, mid, std::chars_format::scientific,
                                          precisions[random() % std::size(precisions)])
                                .ptr;
    return std::string(static_cast<const char*>(buf), end);
}

}  // namespace

TEST(FloatTextAgreementTest, NumberTextsAreReadAndRefusedAsTheYardstickDoes) {
    std::mt19937_64 random(7);
    for (int k = 0; k < 40'000; ++k) {
        expectReadAsTheYardstick<float>(randomNumberText<float>(random));
        expectReadAsTheYardstick<double>(randomNumberText<double>(random));
        expectReadAsTheYardstick<float>(nearMidpointText<float>(random));
        expectReadAsTheYardstick<double>(nearMidpointText<double>(random));
        if (HasFailure()) return;
    }
}

// All 2^32 float bit patterns: the text of each against the yardstick, each
// text read back by the yardstick and by the codec's bulk path. Long (minutes
// on a few cores): run by scripts/check-all-floats.sh, not by CTest.
// VANTRO_CHECK_THREADS sets the threads (default 3).
TEST(FloatTextAgreementTest, DISABLED_EveryFloatIsWrittenAndReadAsTheYardstickDoes) {
    const char* threadsSetting = std::getenv("VANTRO_CHECK_THREADS");
    const unsigned threadCount = std::max(1, threadsSetting != nullptr ? std::atoi(threadsSetting) : 3);
    constexpr std::uint64_t chunk = 1u << 16;
    constexpr std::uint64_t chunkCount = (std::uint64_t{1} << 32) / chunk;
    std::atomic<std::uint64_t> nextChunk{0};
    std::atomic<std::uint64_t> differentText{0};
    std::atomic<std::uint64_t> ownExponentText{0};
    std::atomic<std::uint64_t> differentValue{0};
    std::atomic<std::uint32_t> firstFault{0};
    std::atomic<bool> faulted{false};
    const auto fault = [&](std::uint32_t bits) {
        bool expected = false;
        if (faulted.compare_exchange_strong(expected, true)) firstFault = bits;
    };
    const auto work = [&] {
        std::string json;
        std::vector<std::uint32_t> finite;
        for (std::uint64_t c; (c = nextChunk++) < chunkCount;) {
            json.assign(1, '[');
            finite.clear();
            for (std::uint64_t b = c * chunk; b < (c + 1) * chunk; ++b) {
                const auto bits = static_cast<std::uint32_t>(b);
                const float v = std::bit_cast<float>(bits);
                const std::string text = written(v);
                if (text != yardstick::format(v)) {
                    // Only where the yardstick's text reads back as another value.
                    const Parsed<float> reference = yardstick::parse<float>(yardstick::format(v));
                    if (reference.outcome == Outcome::Value && std::bit_cast<std::uint32_t>(reference.value) == bits) {
                        ++differentText;
                        fault(bits);
                    } else {
                        ++ownExponentText;
                    }
                }
                if (!std::isfinite(v)) continue;
                const Parsed<float> back = yardstick::parse<float>(text);
                if (back.outcome != Outcome::Value || std::bit_cast<std::uint32_t>(back.value) != bits) {
                    ++differentValue;
                    fault(bits);
                }
                if (!finite.empty()) json += ',';
                json += text;
                finite.push_back(bits);
            }
            json += ']';
            const auto decoded = decode<std::vector<float>>(json);
            for (std::size_t k = 0; k < finite.size(); ++k) {
                if (k >= decoded.size() || std::bit_cast<std::uint32_t>(decoded[k]) != finite[k]) {
                    ++differentValue;
                    fault(finite[k]);
                }
            }
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threadCount; ++t) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "all 2^32 floats on %u threads in %.0f s: %llu texts differ, %llu with their own exponent, %llu values "
        "differ\n",
        threadCount, seconds, static_cast<unsigned long long>(differentText.load()),
        static_cast<unsigned long long>(ownExponentText.load()),
        static_cast<unsigned long long>(differentValue.load()));
    EXPECT_EQ(differentText.load(), 0u) << "first at bits " << firstFault.load();
    EXPECT_EQ(differentValue.load(), 0u) << "first at bits " << firstFault.load();
    EXPECT_EQ(ownExponentText.load(), 4u);  // 7 and 71 times the smallest subnormal, either sign
}
