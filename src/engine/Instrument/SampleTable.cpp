/*
 * Limits the length of sample tables and resamples recordings to the output rate, where each
 * output index times the step gives a fractional position between two input samples.
 */
#include "engine/Instrument/SampleTable.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/Block.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"

namespace engine::Instrument {

using engine::StandardInstrumentConstruction::toInt32;

void requirePlayableTableLength(std::size_t samples) {
    if (samples > MAX_TABLE_SAMPLES)
        throw std::invalid_argument("A sample table holds at most " + std::to_string(MAX_TABLE_SAMPLES) +
                                    " samples, not " + std::to_string(samples));
}

SampleTable tableAtOutputRate(std::span<const float> samples, std::int32_t sampleRate) {
    if (sampleRate == SAMPLE_RATE) {
        requirePlayableTableLength(samples.size());
        return SampleTable(samples.begin(), samples.end());
    }
    if (sampleRate < MIN_SAMPLE_RATE || sampleRate > MAX_SAMPLE_RATE) sampleRate = 44'100;
    // Input samples per output sample: at 24,000 Hz the step is 0.5, so 100 samples become 200.
    const float step = static_cast<float>(sampleRate) / static_cast<float>(SAMPLE_RATE);
    const std::int32_t length = toInt32(static_cast<float>(samples.size()) / step);
    requirePlayableTableLength(static_cast<std::size_t>(std::max(length, 0)));
    SampleTable table(static_cast<std::size_t>(std::max(length, 0)));
    // Empty input leaves here, before last would become -1 and be used as an index.
    if (table.empty()) return table;
    // Rounding may put the last positions on the last sample, never past it.
    const std::int32_t last = static_cast<std::int32_t>(samples.size()) - 1;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const float p = static_cast<float>(i) * step;
        const std::int32_t k = std::min(toInt32(p), last);
        // At the end both neighbours are the last sample, which is then held: in the example
        // above, i = 199 gives p = 99.5 and k = k1 = 99.
        const std::int32_t k1 = std::min(k + 1, last);
        const float f = p - static_cast<float>(k);
        table[i] = (1.0f - f) * samples[static_cast<std::size_t>(k)] + f * samples[static_cast<std::size_t>(k1)];
    }
    return table;
}

}  // namespace engine::Instrument
