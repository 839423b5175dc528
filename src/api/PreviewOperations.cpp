// The operations of voice modes and previews: mute and gate lock of the eight
// voices, and what the preview voice shows and sounds.
#include <memory>
#include <utility>

#include "api/SideEffectCreator.hpp"
#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/Mixer.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/Conversions.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/Stores.hpp"
#include "reporters/UserBlockStores.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace api {

namespace {

using reporters::VoiceOverseer;

// Copies each frame into a row of its own, so the table does not depend on the instrument's
// frames. Rows go at the end, so the order of the calls is the order of the sections; a null image
// adds no rows.
void appendFrames(std::vector<std::vector<float>>& table, const engine::Instrument::SharedFrameImage& image) {
    if (!image) return;
    for (const engine::Instrument::FramePtr& frame : *image) table.emplace_back(frame->begin(), frame->end());
}

// A null image counts as zero, matching appendFrames, which adds no rows for it, so the counts
// agree with the table.
std::int32_t frameCount(const engine::Instrument::SharedFrameImage& image) {
    return image ? static_cast<std::int32_t>(image->size()) : 0;
}

}  // namespace

MakeWaveTableResponse SideEffectCreator::causeGetWaveTableSideEffect(const MakeWaveTableRequest& request) {
    // One snapshot serves both the conversion of the nodes and the construction of the instrument,
    // so both read the same set of user blocks.
    const auto blocks = stores.userBlocks.snapshot();
    auto instrument = std::make_shared<const engine::Instrument::StandardInstrument>(
        engine::StandardInstrumentConstruction::createInstrumentFromDiagram(
            model::toNode(request.nodeDescription, *blocks), *blocks));
    DisplayWaveTable display;
    // Only the onset and hold lengths are set; the exit frames are the rows left over. With 3
    // onset, 2 hold and 4 exit frames, onset is 3, hold is 2 and rows 5 to 8 of the 9 are the
    // exit.
    display.onset = frameCount(instrument->onsetFrames());
    display.hold = frameCount(instrument->holdFrames());
    display.waveTable.reserve(static_cast<std::size_t>(display.onset + display.hold) +
                              static_cast<std::size_t>(frameCount(instrument->exitFrames())));
    appendFrames(display.waveTable, instrument->onsetFrames());
    appendFrames(display.waveTable, instrument->holdFrames());
    appendFrames(display.waveTable, instrument->exitFrames());

    // Must come before setInstrument: the move there leaves the local pointer null, and this line
    // dereferences it.
    stores.voices.previewDurationMs.store(VoiceOverseer::noteLifeMs(*instrument));
    engine::Voice& preview = mixer.previewVoice();
    // The instrument before the state: a note let in by ACTIVE plays the new one.
    preview.setInstrument(std::move(instrument));
    preview.setState(engine::VoiceState::ACTIVE);
    return {true, std::move(display), std::nullopt};
}

SingleNoteLifeResponse SideEffectCreator::causeSingleNoteLifeSideEffect(const SingleNoteLifeRequest& request) {
    VoiceOverseer& voices = stores.voices;
    // A request without a node goes straight to the preview voice, with no diagram put together
    // for it here.
    if (request.nodeDescription)
        voices.playSingleNoteLife(model::DiagramDescription{"preview", "preview", *request.nodeDescription});
    else
        voices.playPreviewVoiceDirectly();
    return {true, std::nullopt};
}

PlayPreviewResponse SideEffectCreator::causePlayPreviewSideEffect(const PlayPreviewRequest& request) {
    const auto record = stores.collection.getCachedInstrument(request.cacheId, request.instrumentType);
    // A lookup that finds no record passes a null instrument on with the note, and the answer is
    // still true.
    stores.voices.playPreviewNote(record ? reporters::toInstrument(*record) : nullptr, request.midiNote);
    return {true, std::nullopt};
}

StopPreviewResponse SideEffectCreator::causeStopPreviewSideEffect(const StopPreviewRequest&) {
    stores.voices.stopPreview();
    return {true, std::nullopt};
}

ToggleMuteResponse SideEffectCreator::causeToggleMuteSideEffect(const ToggleMuteRequest& request) {
    stores.voices.toggleMuteOnVoice(request.voiceIndex);
    return {true, std::nullopt};
}

ToggleGateLockResponse SideEffectCreator::causeToggleGateLockSideEffect(const ToggleGateLockRequest& request) {
    stores.voices.toggleGateLockOnVoice(request.voiceIndex);
    return {true, std::nullopt};
}

}  // namespace api
