#pragma once
// Notes mapped to recorded samples. A note plays the sample stored for it
// (or, for a note the map does not hold, the first entry's) once, from its
// first value to its last, at its own pitch and speed, with no envelope; it
// ends when the sample ends, and releasing the key does not shorten it.
//
// Threads (see Instrument.hpp): release() changes nothing, so only the audio
// thread writes a playing one-shot.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/Instrument/Instrument.hpp"
#include "engine/Instrument/SampleTable.hpp"
#include "engine/NoteState.hpp"

namespace engine::Instrument {

class OneShotInstrument final : public Instrument {
public:
    // Samples at 48,000 Hz by MIDI note; null counts as an empty map.
    explicit OneShotInstrument(SharedSampleMap sampleMap);
    OneShotInstrument(const OneShotInstrument&) = delete;
    OneShotInstrument& operator=(const OneShotInstrument&) = delete;
    ~OneShotInstrument() override;

    const SharedSampleMap& sampleMap() const noexcept { return sampleMap_; }

    // The instrument contract.
    NoteState noteState() const noexcept override { return state_.load(std::memory_order_acquire); }
    std::unique_ptr<Instrument> clone() const override;
    const Block& getMonoBuffer(bool vectorPath = true) noexcept override;
    const UnisonBlocks& getUnisonBuffers(bool vectorPath = true) noexcept override;
    // The voice effect changes nothing here. A note with an empty sample
    // ends silent at its first block.
    void initializeInNote(std::int32_t note, const VoiceEffect* voiceEffect) override;
    void release() noexcept override {}

private:
    struct Buffers;  // the per-note buffers, made by initializeInNote

    SharedSampleMap sampleMap_;
    std::unique_ptr<Buffers> buffers_;
    std::atomic<NoteState> state_{NoteState::OFF};
    // Owned by the thread that renders: the note's sample, read in place.
    const float* currentSample_ = nullptr;
    std::size_t currentLength_ = 0;
    std::size_t playPosition_ = 0;
};

}  // namespace engine::Instrument
