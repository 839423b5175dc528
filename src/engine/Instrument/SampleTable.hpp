#pragma once
// Recorded samples as the sampler and one-shot instruments play them: mono
// 32-bit floats at the output rate of 48,000 Hz, shared read-only between a
// template, its clones and the stores, and never copied per note.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/OrderedMap.hpp"

namespace engine::Instrument {

using SampleTable = std::vector<float>;
using SharedSampleTable = std::shared_ptr<const SampleTable>;

// One sample per MIDI note, in the order the entries were stored or received.
using SampleMap = codec::json::OrderedMap<std::int32_t, SampleTable>;
using SharedSampleMap = std::shared_ptr<const SampleMap>;

// Sampler positions are floats, which address every sample only up to 2^24.
inline constexpr std::size_t MAX_TABLE_SAMPLES = 16'777'216;

// Throws std::invalid_argument for a table longer than MAX_TABLE_SAMPLES.
void requirePlayableTableLength(std::size_t samples);

// Rates a recording may be taken at; any other counts as 44,100 Hz.
inline constexpr std::int32_t MIN_SAMPLE_RATE = 8'000;
inline constexpr std::int32_t MAX_SAMPLE_RATE = 384'000;

// `samples` recorded at `sampleRate` as a table at 48,000 Hz, by linear
// interpolation in single precision with the step sampleRate / 48,000: n
// samples become n / step (truncated), so pitch and length are kept. 48,000
// copies the samples as they are. Throws std::invalid_argument, before
// allocating, when the table would be longer than MAX_TABLE_SAMPLES.
SampleTable tableAtOutputRate(std::span<const float> samples, std::int32_t sampleRate);

}  // namespace engine::Instrument
