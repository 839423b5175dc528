/*
 * Finds the JavaScript under the slideable's key, runs it on one frame with the values passed in,
 * and copies a full-length answer into a new frame. Without code or a full answer the input frame
 * itself goes back, so the sound passes through unchanged.
 */
#include "engine/StandardInstrumentConstruction/UserDefinedEffect.hpp"

#include <algorithm>
#include <vector>

#include "engine/StandardInstrumentConstruction/Console.hpp"
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"
#include "platform/PlatformSpecifics.hpp"

namespace engine::StandardInstrumentConstruction {

FramePtr StaticUserDefinedEffect::applyValue(const FramePtr& frame, const FloatList& values) const {
    const std::string key(slideableValue().slideableKey());
    const std::string* code = currentUserBlocks().effectCode(key);
    if (!code) {
        printLine("[Effect] FALLBACK: no effect found for key='" + key + "' \u2014 returning original frame");
        return frame;
    }
    // Checked before the call too, so that a stop already asked for spares a plugin run.
    throwIfRenderStopped();
    const std::vector<float> out =
        platform::PlatformSpecifics::instance().runJs(*code, values, *frame, currentRenderStop());
    // A call abandoned for a stop answers nothing: that is no plugin failure.
    throwIfRenderStopped();
    // The host answers 4,096 samples or, on any failure, none.
    if (out.size() != FRAME_SIZE) {
        printLine("[Effect] FALLBACK: runJs returned empty for key='" + key + "' \u2014 returning original frame");
        return frame;
    }
    // The size check above guarantees that this copy fills the new frame exactly.
    auto result = engine::Instrument::newFrame();
    std::copy(out.begin(), out.end(), result->begin());
    return result;
}

}  // namespace engine::StandardInstrumentConstruction
