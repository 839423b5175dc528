// Putting instruments on voices, rendered offline: a note sounding across an
// assignment keeps its instrument, the next one plays the new instrument from
// its first block.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

#include "engine/Instrument/OneShotInstrument.hpp"
#include "engine/Mixer.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/TempStores.hpp"

namespace reporters {
namespace {

using engine::StereoBlock;

model::OneShotInstrumentSpec oneShot() {
    model::OneShotInstrumentSpec spec;
    engine::Instrument::SampleTable samples(48'000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * static_cast<float>(i % 7) / 7.0f;
    spec.sampleMap.insertOrAssign(62, std::move(samples));
    return spec;
}

StereoBlock render(engine::Mixer& mixer) { return mixer.voice(0).getNextBuffer(false); }

TEST(VoiceAssignments, ANoteSoundingAcrossAnAssignmentKeepsItsInstrumentTheNextPlaysTheNewOne) {
    // Before the stores, which play on them.
    std::array<std::atomic<std::int64_t>, PerformanceReporter::RING_SIZE> callbackTimes{};
    std::unique_ptr<engine::Mixer> mixer;
    testsupport::TempStores stores;  // the transient record goes into the memory cache
    const model::OneShotInstrumentSpec spec = oneShot();

    // What each note alone renders: the default saw's note over two blocks,
    // the one-shot's note in its first block.
    engine::Mixer sawAlone;
    sawAlone.voice(0).startNote(60, false);
    render(sawAlone);
    const StereoBlock sawSecond = render(sawAlone);
    engine::Mixer shotAlone;
    shotAlone.voice(0).setInstrument(std::make_shared<const engine::Instrument::OneShotInstrument>(
        std::make_shared<const engine::Instrument::SampleMap>(spec.sampleMap)));
    shotAlone.voice(0).startNote(62, false);
    const StereoBlock shotFirst = render(shotAlone);

    VoiceOverseer& overseer = stores->voices;
    mixer = std::make_unique<engine::Mixer>(overseer.restoreSetups());
    stores->attachMixer(*mixer, callbackTimes);
    mixer->voice(0).startNote(60, false);
    render(*mixer);
    overseer.assignOneShotInstrumentToVoice(0, spec);
    mixer->voice(0).startNote(62, false);
    const StereoBlock both = render(*mixer);

    float shotPeak = 0.0f;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < engine::BLOCK_SIZE; ++i) {
            shotPeak = std::max(shotPeak, std::abs(shotFirst[c][i]));
            ASSERT_NEAR(both[c][i], sawSecond[c][i] + shotFirst[c][i], 1e-5f) << c << " " << i;
        }
    EXPECT_GT(shotPeak, 0.01f);  // the new note did sound in that block
}

}  // namespace
}  // namespace reporters
