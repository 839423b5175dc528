#pragma once
// A diagram is a tree of nodes; rendering turns it into the onset, hold and
// exit frame images of a standard instrument. This file holds the node and
// the shared vocabulary of time: regions, envelopes and LFO periods.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe/enum.hpp>

#include "codec/Record.hpp"
#include "engine/Instrument/Frame.hpp"

namespace engine::StandardInstrumentConstruction {

using engine::Instrument::Frame;
using engine::Instrument::FRAME_SIZE;
using engine::Instrument::FrameImage;
using engine::Instrument::FramePtr;

enum class Region { ONSET, HOLD, EXIT };

struct Envelope {
    float attack = 0.0f;   // ms
    float decay = 0.0f;    // ms
    float sustain = 0.0f;  // fraction of the way from start (0) to target (1)
    float release = 0.0f;  // ms

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.Envelope";
    static constexpr auto fields() {
        return std::tuple{
            codec::json::field("attack", &Envelope::attack), codec::json::field("decay", &Envelope::decay),
            codec::json::field("sustain", &Envelope::sustain), codec::json::field("release", &Envelope::release)};
    }
    bool operator==(const Envelope&) const = default;
};

// Written in JSON as the entry name.
enum class PeriodDuration { EIGHTH, QUARTER, HALF, WHOLE, DOUBLE };
BOOST_DESCRIBE_ENUM(PeriodDuration, EIGHTH, QUARTER, HALF, WHOLE, DOUBLE)

float milliseconds(PeriodDuration period);

// Image frames spanned by a duration: ms × 64 / 1000 in float, truncated
// toward zero (NaN gives 0, out-of-range values saturate).
std::int32_t framesFromMilliseconds(float ms);

// An envelope time as rendering counts it: at most MAX_ENVELOPE_MILLISECONDS
// (NaN stays NaN).
float boundedEnvelopeTime(float ms);

// Throws std::invalid_argument when an instrument of `frames` frames in all
// would pass MAX_RENDERED_FRAMES.
void requireRenderableFrameCount(std::uint64_t frames);
bool isRenderableFrameCount(std::uint64_t frames);

class Transformation;
class Primitive;
class Effect;

// One node of a diagram. A node with a primitive is a leaf (children and
// imageOf are ignored); any other node combines its rendered children with
// imageOf. The fields may be replaced after the node is built.
struct Node {
    std::vector<Node> children;
    std::shared_ptr<const Transformation> imageOf;
    std::shared_ptr<const Primitive> primitive;
    std::vector<std::shared_ptr<const Effect>> effects;
};

}  // namespace engine::StandardInstrumentConstruction

// Compiled once, in engine/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<engine::StandardInstrumentConstruction::Envelope>;
