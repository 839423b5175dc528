// Codec throughput on sound-like data, each beside Boost.JSON's own
// serializer/parser on the same document. Items are floats.
//
// The 4,096-float array is the same in every iteration, and the processor's
// branch predictors learn its values: the shortest-digits search alone runs
// at about 2.5 times the rate it reaches on fresh data. The instrument record
// (200 different frames) shows the rate on data seen once.
#include "codec/Json.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <cmath>
#include <numbers>

namespace {

constexpr std::size_t floatCount = 4096;

// Each phase comes straight from the index k, so no error builds up from sample to sample. At 440
// Hz a period is 48,000 / 440, about 109 samples, so 4,096 samples hold about 37.5 periods.
std::vector<float> tone(std::size_t count, float frequency) {
    std::vector<float> samples(count);
    for (std::size_t k = 0; k < count; ++k)
        samples[k] = 0.8f * std::sin(2.0f * std::numbers::pi_v<float> * frequency * static_cast<float>(k) / 48000.0f);
    return samples;
}

// instrument() fills this aggregate by position, so a change in the order of the members must be
// matched there.
struct BenchInstrument {
    std::int64_t id = 0;
    std::string name;
    std::string family;
    std::vector<std::vector<float>> onsetFrames;
    std::vector<std::vector<float>> holdFrames;
    std::vector<std::vector<float>> exitFrames;
    static constexpr std::string_view serialName = "bench.Instrument";
    // Ties each JSON key to its member. boostInstrument spells the same keys by hand, in the same
    // order, so a field added here has to be added there for both encoders to keep writing the
    // same record.
    static constexpr auto fields() {
        return std::tuple{codec::json::field("id", &BenchInstrument::id),
                          codec::json::field("name", &BenchInstrument::name),
                          codec::json::field("family", &BenchInstrument::family),
                          codec::json::field("onsetFrames", &BenchInstrument::onsetFrames),
                          codec::json::field("holdFrames", &BenchInstrument::holdFrames),
                          codec::json::field("exitFrames", &BenchInstrument::exitFrames)};
    }
};

constexpr std::size_t frameCount = 200;
// 200 * 4,096 = 819,200 floats, the item count of one iteration over the record.
constexpr std::size_t instrumentFloats = frameCount * floatCount;

// 200 frames (50 onset, 100 hold, 50 exit) of 4,096 floats each, each frame a
// slightly different pitch so no two are alike.
BenchInstrument instrument() {
    BenchInstrument result{42, "Warm Pad", "synth", {}, {}, {}};
    for (std::size_t frame = 0; frame < frameCount; ++frame) {
        // Frames 0 to 49 go to onset, 50 to 149 to hold, 150 to 199 to exit. The reference
        // matters: a plain auto would copy the chosen list, and the pushed frame would be lost
        // with the copy.
        auto& target = frame < 50 ? result.onsetFrames : frame < 150 ? result.holdFrames : result.exitFrames;
        target.push_back(tone(floatCount, 220.0f + static_cast<float>(frame)));
    }
    return result;
}

// Boost.JSON has no float kind, so value_from widens each sample to double, and the serializer
// later writes digits for that double.
boost::json::array boostFrames(const std::vector<std::vector<float>>& frames) {
    boost::json::array out;
    for (const auto& frame : frames) out.emplace_back(boost::json::value_from(frame));
    return out;
}

boost::json::value boostInstrument(const BenchInstrument& instrument) {
    return boost::json::object{{"id", instrument.id},
                               {"name", instrument.name},
                               {"family", instrument.family},
                               {"onsetFrames", boostFrames(instrument.onsetFrames)},
                               {"holdFrames", boostFrames(instrument.holdFrames)},
                               {"exitFrames", boostFrames(instrument.exitFrames)}};
}

// Call it after the timed loop, when iterations() is the number that ran; bytes and floats are the
// amounts of one iteration. Ten iterations over 4,096 floats report 40,960 items. Item rates stay
// comparable between two encoders even when their texts differ in length.
void countFloats(benchmark::State& state, std::size_t bytes, std::size_t floats = floatCount) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * floats));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncodeFloatArray(benchmark::State& state) {
    const std::vector<float> samples = tone(floatCount, 440.0f);
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the string's capacity in practice, so later iterations can write into
        // memory the first one grew.
        out.clear();
        codec::json::encodeTo(out, samples);
        benchmark::DoNotOptimize(out.data());
    }
    countFloats(state, out.size());
}
BENCHMARK(BM_EncodeFloatArray);

void BM_EncodeFloatArrayBoost(benchmark::State& state) {
    const boost::json::value value = boost::json::value_from(tone(floatCount, 440.0f));
    std::string out;
    for (auto _ : state) {
        // serialize returns a new string each time, so its allocation is part of what is measured
        // here.
        out = boost::json::serialize(value);
        benchmark::DoNotOptimize(out.data());
    }
    countFloats(state, out.size());
}
BENCHMARK(BM_EncodeFloatArrayBoost);

void BM_DecodeFloatArray(benchmark::State& state) {
    const std::string text = codec::json::encode(tone(floatCount, 440.0f));
    for (auto _ : state) {
        auto samples = codec::json::decode<std::vector<float>>(text);
        benchmark::DoNotOptimize(samples.data());
    }
    countFloats(state, text.size());
}
BENCHMARK(BM_DecodeFloatArray);

void BM_DecodeFloatArrayBoost(benchmark::State& state) {
    // The codec's text feeds Boost's parser too, so both decoders read the same bytes.
    const std::string text = codec::json::encode(tone(floatCount, 440.0f));
    for (auto _ : state) {
        const boost::json::value value = boost::json::parse(text);
        std::vector<float> samples;
        samples.reserve(value.as_array().size());
        // to_number accepts integer kinds as well as doubles. Boost parses a number without
        // fraction or exponent as an integer, which as_double would refuse, and sample 0 of the
        // tone is exactly zero, so it may be written that way.
        for (const auto& v : value.as_array()) samples.push_back(static_cast<float>(v.to_number<double>()));
        benchmark::DoNotOptimize(samples.data());
    }
    countFloats(state, text.size());
}
BENCHMARK(BM_DecodeFloatArrayBoost);

void BM_EncodeInstrument(benchmark::State& state) {
    const BenchInstrument value = instrument();
    std::string out;
    for (auto _ : state) {
        out.clear();
        codec::json::encodeTo(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    countFloats(state, out.size(), instrumentFloats);
}
BENCHMARK(BM_EncodeInstrument);

void BM_EncodeInstrumentBoost(benchmark::State& state) {
    const boost::json::value value = boostInstrument(instrument());
    std::string out;
    for (auto _ : state) {
        out = boost::json::serialize(value);
        benchmark::DoNotOptimize(out.data());
    }
    countFloats(state, out.size(), instrumentFloats);
}
BENCHMARK(BM_EncodeInstrumentBoost);

void BM_DecodeInstrument(benchmark::State& state) {
    const std::string text = codec::json::encode(instrument());
    for (auto _ : state) {
        auto value = codec::json::decode<BenchInstrument>(text);
        benchmark::DoNotOptimize(value.holdFrames.data());
    }
    countFloats(state, text.size(), instrumentFloats);
}
BENCHMARK(BM_DecodeInstrument);

// The time covers building and freeing the tree; unlike the array case, no numbers are copied out
// into float vectors.
void BM_DecodeInstrumentBoost(benchmark::State& state) {
    const std::string text = codec::json::encode(instrument());
    for (auto _ : state) {
        const boost::json::value value = boost::json::parse(text);
        benchmark::DoNotOptimize(&value);
    }
    countFloats(state, text.size(), instrumentFloats);
}
BENCHMARK(BM_DecodeInstrumentBoost);

}  // namespace
