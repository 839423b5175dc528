/*
 * Plays a note by copying its sample block by block until it runs out. initializeInNote picks the
 * sample and rewinds, getMonoBuffer moves the position on, and getUnisonBuffers only repeats the
 * mono block last written, so it has to be called after getMonoBuffer.
 */
#include "engine/Instrument/OneShotInstrument.hpp"

#include <algorithm>
#include <utility>

namespace engine::Instrument {

struct OneShotInstrument::Buffers {
    Block mono{};
    UnisonBlocks unison{};
};

OneShotInstrument::OneShotInstrument(SharedSampleMap sampleMap)
    : sampleMap_(sampleMap ? std::move(sampleMap) : std::make_shared<const SampleMap>()) {}

OneShotInstrument::~OneShotInstrument() = default;

std::unique_ptr<Instrument> OneShotInstrument::clone() const { return std::make_unique<OneShotInstrument>(sampleMap_); }

void OneShotInstrument::initializeInNote(std::int32_t note, const VoiceEffect*) {
    if (!buffers_) buffers_ = std::make_unique<Buffers>();
    const SampleTable* sample = sampleMap_->find(note);
    if (sample == nullptr && !sampleMap_->empty()) sample = &sampleMap_->begin()->second;
    // Points into the map's own storage, which stays alive because sampleMap_ shares ownership of
    // it.
    currentSample_ = sample != nullptr ? sample->data() : nullptr;
    currentLength_ = sample != nullptr ? sample->size() : 0;
    playPosition_ = 0;
    state_.store(NoteState::ONSET, std::memory_order_release);
}

const Block& OneShotInstrument::getMonoBuffer(bool) noexcept {
    if (!buffers_) return silentBlock();
    Block& out = buffers_->mono;
    if (state_.load(std::memory_order_acquire) == NoteState::OFF) {
        // Cleared rather than left alone, since getUnisonBuffers copies this block and would
        // repeat old samples.
        out.fill(0.0f);
        return out;
    }
    // playPosition_ grows by at most what remains, so this unsigned subtraction cannot wrap. A
    // sample filling its last block exactly leaves count at 0 in the next, which is silent and
    // ends the note.
    const std::size_t count = std::min(currentLength_ - playPosition_, BLOCK_SIZE);
    if (count > 0) std::copy_n(currentSample_ + playPosition_, count, out.begin());
    playPosition_ += count;
    if (count < BLOCK_SIZE) {  // the sample's end is in this block
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), 0.0f);
        state_.store(NoteState::OFF, std::memory_order_release);
    }
    return out;
}

const UnisonBlocks& OneShotInstrument::getUnisonBuffers(bool) noexcept {
    if (!buffers_) return silentUnison();
    for (Block& lane : buffers_->unison) lane = buffers_->mono;
    return buffers_->unison;
}

}  // namespace engine::Instrument
