#pragma once
// A recorded sample played at any MIDI note.
//
// Granular mode (the default) shifts the pitch and keeps the duration: grains
// are read at the pitch ratio, each starting further into the table at the
// sample's own speed, and crossfade into one another; the grain length comes
// from the beat between the note and the sample's own pitch. Chipmunk mode
// resamples plainly, so pitch and speed change together. A sustain region
// loops while the key is held, a linear attack-decay-sustain-release envelope
// shapes the level, and four detuned unison lanes follow the mono signal.
// The voice's sampler effects may override per note the envelope, the sustain
// points and the three playback flags; the template never changes.
//
// Threads (see Instrument.hpp): release() only moves the shared state to
// EXIT; the audio thread notes where the release began at the start of its
// next block, so the play state has one writer.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/Instrument/Instrument.hpp"
#include "engine/Instrument/SampleTable.hpp"
#include "engine/NoteState.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"

namespace engine::Instrument {

class SamplerInstrument final : public Instrument {
public:
    static constexpr std::int32_t BASE_GRAIN_LENGTH = 1536;
    static constexpr std::array<float, 4> UNISON_DETUNE{1.0058f, 1.0029f, 0.9971f, 0.9942f};
    // Attack 0, decay 0, sustain 1, release 100 ms.
    static constexpr StandardInstrumentConstruction::Envelope DEFAULT_ENVELOPE{0.0f, 0.0f, 1.0f, 100.0f};

    // The grain length for a beat between note and sample, and its crossfade.
    struct Grain {
        std::int32_t length = BASE_GRAIN_LENGTH;
        float crossfadeLength = 0.25f * static_cast<float>(BASE_GRAIN_LENGTH);
    };
    static Grain grainFor(float beatHz) noexcept;

    // `table` at 48,000 Hz (null counts as empty) whose own pitch is
    // `fundamentalHz`; the sustain region runs from sample `sustainStart` to
    // `sustainEnd` (exclusive; none: the table's end), clamped into the
    // table. An empty table makes a silent instrument whose notes end at
    // their first block. Throws std::invalid_argument for a fundamental that
    // is not finite or not above 0, and for a table over MAX_TABLE_SAMPLES.
    SamplerInstrument(SharedSampleTable table, float fundamentalHz, std::int32_t sustainStart,
                      std::optional<std::int32_t> sustainEnd);
    SamplerInstrument(const SamplerInstrument&) = delete;
    SamplerInstrument& operator=(const SamplerInstrument&) = delete;
    ~SamplerInstrument() override;

    const SharedSampleTable& table() const noexcept { return table_; }
    float fundamentalHz() const noexcept { return fundamentalHz_; }
    std::int32_t sustainStart() const noexcept { return sustainStart_; }
    std::optional<std::int32_t> sustainEnd() const noexcept { return sustainEnd_; }

    // The instrument contract.
    NoteState noteState() const noexcept override { return state_.load(std::memory_order_acquire); }
    std::unique_ptr<Instrument> clone() const override;
    const Block& getMonoBuffer(bool vectorPath = true) noexcept override;
    const UnisonBlocks& getUnisonBuffers(bool vectorPath = true) noexcept override;
    void initializeInNote(std::int32_t note, const VoiceEffect* voiceEffect) override;
    void release() noexcept override;

    // Play state, for inspection. The audio thread writes these while the
    // instance plays; read them only while no block is being rendered.
    std::int32_t grainLength() const noexcept { return mono_.grainLength; }
    float crossfadeLength() const noexcept { return crossfadeLength_; }
    float pitchRatio() const noexcept { return mono_.ratio; }
    std::int32_t loopStart() const noexcept { return loopStart_; }
    std::int32_t loopEnd() const noexcept { return loopEnd_; }

private:
    // One reading head: the mono signal or a unison lane.
    struct Lane {
        float ratio = 0.0f;                  // table samples per output sample
        float position = 0.0f;               // chipmunk: where it reads; granular: the last grain start placed
        float grainStart = 0.0f;             // table position of the current grain's first sample
        float nextGrainStart = 0.0f;         // table position of the grain faded in
        std::int32_t grainCounter = 0;       // output samples into the current grain
        std::int32_t crossfadeCounter = -1;  // output samples into the crossfade; -1: none
        std::int32_t grainLength = BASE_GRAIN_LENGTH;
    };
    // The envelope's gain at a sample, and the state it puts the note in.
    struct Level {
        float gain;
        NoteState next;
    };
    struct Buffers;  // the per-note buffers, made by initializeInNote
    // The envelope over one block: a gain per sample, or one for all, and
    // the first sample from which the note loops (BLOCK_SIZE: none).
    struct BlockLevel {
        const float* gains = nullptr;
        float gain = 0.0f;
        std::size_t loopsFrom = BLOCK_SIZE;

        template <bool PerSampleGain>
        float at(std::size_t k) const noexcept;
    };

    void setSustainRegion(std::int32_t start, std::optional<std::int32_t> end) noexcept;
    bool loops() const noexcept;
    Level levelAt(std::int64_t samplesPlayed) const noexcept;
    float envelopeGain() noexcept;  // the mono signal's: moves ONSET to HOLD and EXIT to OFF
    void enterHold() noexcept;
    void end() noexcept;
    bool envelopeOfBlock(BlockLevel& level) noexcept;
    void placeNextGrain(Lane& lane, bool looping) const noexcept;
    void renderLane(Lane& lane, float* out, const BlockLevel& level) const noexcept;
    template <bool PerSampleGain>
    void renderGranular(Lane& lane, float* out, const BlockLevel& level) const noexcept;
    template <bool PerSampleGain>
    void renderChipmunk(Lane& lane, float* out, const BlockLevel& level) const noexcept;

    // Construction arguments, shared with clones.
    SharedSampleTable table_;
    float fundamentalHz_;
    std::int32_t sustainStart_;
    std::optional<std::int32_t> sustainEnd_;
    const float* samples_ = nullptr;
    std::int32_t size_ = 0;
    float tableLength_ = 0.0f;

    std::unique_ptr<Buffers> buffers_;

    // Shared with other threads.
    std::atomic<NoteState> state_{NoteState::OFF};

    // Owned by the thread that renders (the initialising thread before the
    // instance is published).
    NoteState rendered_ = NoteState::OFF;  // the state the audio thread plays in
    bool silent_ = false;                  // nothing to play: ends at its first block
    bool loopInRelease_ = false;
    bool chipmunk_ = false;
    std::int32_t loopStart_ = 0;
    std::int32_t loopEnd_ = 0;
    float attack_ = 0.0f;  // the envelope, in seconds
    float decay_ = 0.0f;
    float sustain_ = 1.0f;
    float release_ = 0.1f;
    float crossfadeLength_ = 0.0f;
    std::int64_t samplesPlayed_ = 0;  // the envelope's clock
    std::int64_t releaseStartSample_ = 0;
    Lane mono_;
    std::array<Lane, 4> unison_{};
};

}  // namespace engine::Instrument
