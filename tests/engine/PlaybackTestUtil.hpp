#pragma once
// Helpers shared by the playback tests: instruments with recognisable
// images, a scripted instrument for the voice's own rules, and one voice of a
// real mixer played block by block.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Block.hpp"
#include "engine/Instrument/Instrument.hpp"
#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/Mixer.hpp"
#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/VoiceEffect.hpp"

namespace engine::testing_util {

using engine::Instrument::FrameImage;
using engine::Instrument::StandardInstrument;
using engine::StandardInstrumentConstruction::testing_util::constantFrame;
using engine::StandardInstrumentConstruction::testing_util::frameOf;
using engine::StandardInstrumentConstruction::testing_util::harmonic;
using engine::StandardInstrumentConstruction::testing_util::markedFrames;

inline FrameImage repeated(std::size_t count, float value) { return FrameImage(count, constantFrame(value)); }

// Onset, hold and exit each made of constant frames.
inline std::shared_ptr<StandardInstrument> constantInstrument(float value, std::size_t onset = 1, std::size_t hold = 1,
                                                              std::size_t exit = 1) {
    return std::make_shared<StandardInstrument>(repeated(onset, value), repeated(hold, value), repeated(exit, value));
}

inline std::shared_ptr<StandardInstrument> sineInstrument() {
    const auto sine = frameOf([](std::size_t i) { return harmonic(1, i); });
    return std::make_shared<StandardInstrument>(FrameImage{sine}, FrameImage{sine}, FrameImage{sine});
}

// A kind that is not standard: it never accelerates, plays `mono` while
// sounding, offers `unison` as its copies, and may end itself during a block.
// With a path log, every render call (its clones' too) appends the vector
// switch it was given.
class ScriptedInstrument final : public engine::Instrument::Instrument {
public:
    using PathLog = std::shared_ptr<std::vector<bool>>;

    ScriptedInstrument(float monoValue, float unisonBase, bool endsDuringBlock = false, PathLog paths = nullptr)
        : monoValue_(monoValue), unisonBase_(unisonBase), endsDuringBlock_(endsDuringBlock), paths_(std::move(paths)) {}

    NoteState noteState() const noexcept override { return state_.load(); }
    std::unique_ptr<Instrument> clone() const override {
        return std::make_unique<ScriptedInstrument>(monoValue_, unisonBase_, endsDuringBlock_, paths_);
    }
    const Block& getMonoBuffer(bool vectorPath = true) noexcept override {
        if (paths_) paths_->push_back(vectorPath);
        mono_.fill(state_.load() == NoteState::OFF ? 0.0f : monoValue_);
        if (endsDuringBlock_) state_.store(NoteState::OFF);
        return mono_;
    }
    const UnisonBlocks& getUnisonBuffers(bool vectorPath = true) noexcept override {
        if (paths_) paths_->push_back(vectorPath);
        for (std::size_t c = 0; c < unison_.size(); ++c) unison_[c].fill(unisonBase_ + static_cast<float>(c));
        return unison_;
    }
    void initializeInNote(std::int32_t, const VoiceEffect*) override { state_.store(NoteState::ONSET); }
    void release() noexcept override {
        NoteState s = state_.load();
        while ((s == NoteState::ONSET || s == NoteState::HOLD) && !state_.compare_exchange_weak(s, NoteState::EXIT)) {}
    }

private:
    float monoValue_;
    float unisonBase_;
    bool endsDuringBlock_;
    PathLog paths_;
    std::atomic<NoteState> state_{NoteState::OFF};
    Block mono_{};
    UnisonBlocks unison_{};
};

// Plays the preview voice of a real mixer whose eight voices are muted. The
// mixer adds that voice at exactly one eighth, with no gain, pan or clip, so
// each block read back here is the voice's own output.
class VoicePlayback {
public:
    explicit VoicePlayback(std::shared_ptr<const engine::Instrument::Instrument> instrument,
                           std::optional<VoiceEffect> effect = std::nullopt)
        : mixer_(std::array<VoiceSetup, Mixer::VOICE_COUNT>{}) {
        Voice& v = voice();
        v.setState(VoiceState::ACTIVE);
        v.setInstrument(std::move(instrument));
        v.setVoiceEffect(std::move(effect));
    }

    Voice& voice() noexcept { return mixer_.previewVoice(); }
    NoteState state(std::int32_t slot = 0) { return voice().noteInfo(slot).state; }

    // The next block, left and right.
    StereoBlock block() {
        mixer_.renderBlock(out_.data());
        StereoBlock voiceBlock;
        for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
            voiceBlock[0][k] = out_[2 * k] * 8.0f;
            voiceBlock[1][k] = out_[2 * k + 1] * 8.0f;
        }
        return voiceBlock;
    }

    // The left channel of the next `blocks` blocks, one after the other.
    std::vector<float> left(std::size_t blocks) {
        std::vector<float> samples;
        samples.reserve(blocks * BLOCK_SIZE);
        for (std::size_t b = 0; b < blocks; ++b) {
            const StereoBlock next = block();
            samples.insert(samples.end(), next[0].begin(), next[0].end());
        }
        return samples;
    }

private:
    Mixer mixer_;
    std::array<float, Mixer::INTERLEAVED_SIZE> out_{};
};

}  // namespace engine::testing_util
