#pragma once
// A rendered diagram: onset, hold and exit frame images, and their playback.
// The three images are held by shared pointer, never copied, so that clones,
// caches and reconciled children share them.
//
// At play the current frame is read as a wave table at the note's pitch, the
// position moves one image frame per 750 output samples (at release speed 1),
// samples and frames are interpolated bilinearly, the hold image loops while
// the key is held, and a release crossfades from a snapshot of the frame
// sounding at release time into the exit image over 16 frames.
//
// Threads (see Instrument.hpp): release() only moves the shared state to
// EXIT; the audio thread takes the snapshot at the start of its next block,
// from the position it has itself reached, so the play state has one writer.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/Instrument/Frame.hpp"
#include "engine/Instrument/Instrument.hpp"
#include "engine/NoteState.hpp"

namespace engine::Instrument {

namespace kernels {
struct TapeState;
}

class StandardInstrument final : public Instrument {
public:
    static constexpr std::int32_t SAMPLES_PER_IMAGE_FRAME = 750;
    static constexpr float IMAGE_FRAMES_PER_BLOCK = 1024.0f / 750.0f;
    static constexpr float MAX_RELEASE_SPEED = 8.0f;
    static constexpr std::array<float, 4> UNISON_DETUNE{1.0058f, 1.0029f, 0.9971f, 0.9942f};

    // A null image is taken as an empty one; any lengths are accepted, but
    // only an instrument whose three images each hold a frame can play (see
    // isPlayable).
    StandardInstrument(SharedFrameImage onset, SharedFrameImage hold, SharedFrameImage exit);
    StandardInstrument(FrameImage onset, FrameImage hold, FrameImage exit);

    // A copy shares the images and carries the play state with it. The images
    // are set once, at construction: an instance is never assigned to.
    StandardInstrument(const StandardInstrument& other);
    StandardInstrument(StandardInstrument&& other) noexcept;
    StandardInstrument& operator=(const StandardInstrument&) = delete;
    StandardInstrument& operator=(StandardInstrument&&) = delete;
    ~StandardInstrument() override;

    // Never null.
    const SharedFrameImage& onsetFrames() const noexcept { return onsetFrames_; }
    const SharedFrameImage& holdFrames() const noexcept { return holdFrames_; }
    const SharedFrameImage& exitFrames() const noexcept { return exitFrames_; }

    // Every image holds at least one frame and no frame is missing. A note
    // started on an instrument that is not playable stays OFF.
    bool isPlayable() const noexcept { return playable_; }

    // The instrument contract.
    NoteState noteState() const noexcept override { return state_.load(std::memory_order_acquire); }
    bool isAccelerating() const noexcept override { return accelerating_.load(std::memory_order_acquire); }
    std::unique_ptr<Instrument> clone() const override;
    const Block& getMonoBuffer(bool vectorPath = true) noexcept override;
    const UnisonBlocks& getUnisonBuffers(bool vectorPath = true) noexcept override;
    void addUnisonMix(const Block& mono, Block& left, Block& right, bool vectorPath = true) noexcept override;
    void initializeInNote(std::int32_t note, const VoiceEffect* voiceEffect) override;
    void release() noexcept override;
    // Doubles the release speed, at most 8.
    void accelerateRelease() noexcept override;

    // Audio thread, on the vector path, before the getMonoBuffer calls of a
    // block: settles each note's block start and steps the phase and position
    // chains of several notes together, one lane each (each sample's phase
    // and position round from the last one's, so one note alone cannot be
    // stepped in parallel). getMonoBuffer then only reads the images.
    static void prepareBlocks(StandardInstrument* const* notes, std::size_t count) noexcept;

    // Whether the vector path runs the image reads and the unison copies eight
    // samples at a time (AVX2, where the processor has it) rather than four.
    // Both give the same bits; the switch is for tests and benchmarks.
    static bool wideCopies() noexcept;
    static void setWideCopies(bool on) noexcept;
    // Whether the unison copies go sixteen samples at a time rather than
    // eight (AVX-512, where the processor has it, and only while wideCopies
    // holds). The same bits again; the switch is for tests and benchmarks.
    static bool sixteenWide() noexcept;
    static void setSixteenWide(bool on) noexcept;

    // Play state, for inspection. The audio thread writes these while the
    // instance plays; read them only while no block is being rendered.
    float phaseIncrement() const noexcept { return phaseIncrement_; }
    float phase() const noexcept { return phase_; }
    float imagePosition() const noexcept { return imagePosition_; }
    float releaseSpeed() const noexcept { return releaseSpeed_.load(std::memory_order_acquire); }
    const std::array<float, 4>& unisonPositions() const noexcept { return unisonPositions_; }

private:
    struct Buffers;  // the per-note buffers, made by initializeInNote

    void copyPlayStateFrom(const StandardInstrument& other);
    void settleBlockStart() noexcept;
    void takeReleaseSnapshot(NoteState from) noexcept;
    template <NoteState S>
    void renderBlock(float* out, bool stepped, bool vectorPath) noexcept;
    bool steppable() const noexcept;
    static constexpr std::size_t CHAIN_LANES = 32;  // notes stepped together at most
    static void stepChains(StandardInstrument* const* notes, std::size_t count) noexcept;
    const FrameImage& imageOf(NoteState state) const noexcept;
    kernels::TapeState tapeState() const noexcept;
    void fillTape(std::int64_t from, std::int64_t to, float* out, bool vectorPath) noexcept;
    template <bool MIX>
    void renderCopies(const float* mono, float* left, float* right, bool vectorPath) noexcept;
    float tapeSample(std::int64_t k) const noexcept;

    // The images and what the audio thread reads of them, set once.
    const SharedFrameImage onsetFrames_;
    const SharedFrameImage holdFrames_;
    const SharedFrameImage exitFrames_;
    const int onsetFrameCount_;
    const int holdFrameCount_;
    const int exitFrameCount_;
    const bool playable_;

    std::unique_ptr<Buffers> buffers_;

    // Shared with other threads.
    std::atomic<NoteState> state_{NoteState::OFF};
    std::atomic<float> releaseSpeed_{1.0f};
    std::atomic<bool> accelerating_{false};

    // Owned by the thread that renders (the initialising thread before the
    // instance is published).
    NoteState rendered_ = NoteState::OFF;  // the state the last block was rendered in
    float blockSpeed_ = 1.0f;              // release speed of the last block
    float phase_ = 0.0f;
    float imagePosition_ = 0.0f;
    float phaseIncrement_ = 0.0f;
    std::array<float, 4> unisonPositions_{};
    // How far prepareBlocks got with the next block.
    enum class Prepared : std::uint8_t { NONE, SETTLED, STEPPED };
    Prepared prepared_ = Prepared::NONE;
};

}  // namespace engine::Instrument
