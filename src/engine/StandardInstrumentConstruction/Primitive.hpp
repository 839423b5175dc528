#pragma once
// Primitives supply the single period a diagram leaf renders from: the four
// built-in waveforms, or a user primitive looked up by key.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/enum.hpp>

#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/UserBlocks.hpp"

namespace engine::StandardInstrumentConstruction {

// How a user primitive was made; stored by entry name.
enum class PrimitiveMethod { MIC_SAMPLE, AMPLITUDE_GRAPH, SPECTRAL_GRAPH };
BOOST_DESCRIBE_ENUM(PrimitiveMethod, MIC_SAMPLE, AMPLITUDE_GRAPH, SPECTRAL_GRAPH)

// A drawn point: (position along the period or the harmonic axis, value),
// both meant to run from 0 to 1.
using GraphPoint = std::pair<float, float>;

class Primitive {
public:
    virtual ~Primitive() = default;
    // One period of 4,096 samples at full scale.
    virtual FramePtr generateFrame() const = 0;
    virtual std::string getName() const = 0;

    // Built-in names first (an exact, case-sensitive match wins over a user
    // primitive of the same key), then the user primitive keys of `blocks`;
    // nullptr otherwise.
    static std::shared_ptr<const Primitive> fromName(std::string_view name, const UserBlocks& blocks);
    // The built-in names, then the catalogue's keys: the built-in keys again
    // and then every user primitive key of `blocks` that is not a built-in name.
    static std::vector<std::string> listAll(const UserBlocks& blocks);
};

// Each call of generateFrame makes a new frame.
class Sine final : public Primitive {
public:
    FramePtr generateFrame() const override;
    std::string getName() const override { return "Sine"; }
};

class Square final : public Primitive {
public:
    FramePtr generateFrame() const override;
    std::string getName() const override { return "Square"; }
};

class Saw final : public Primitive {
public:
    FramePtr generateFrame() const override;
    std::string getName() const override { return "Saw"; }
};

class Triangle final : public Primitive {
public:
    FramePtr generateFrame() const override;
    std::string getName() const override { return "Triangle"; }
};

// Refers to a stored user primitive by key and resolves it in the running
// render's user blocks at every call, so it follows the store from one render
// to the next; a key the blocks do not hold renders silence.
class UserPrimitive final : public Primitive {
public:
    explicit UserPrimitive(std::string key);
    // The stored frame itself (shared, not copied), or a new silent frame.
    FramePtr generateFrame() const override;
    std::string getName() const override { return key_; }
    const std::string& key() const { return key_; }

    // A new frame from a drawn graph: an amplitude graph is one period drawn
    // point by point (harmonics unused), a spectral envelope the strengths of
    // harmonics 1 to `harmonics` (clamped to 1..2048). MIC_SAMPLE gives
    // silence. Throws std::invalid_argument for a position that is NaN.
    static FramePtr process(std::span<const GraphPoint> points, PrimitiveMethod method, std::int32_t harmonics);

private:
    std::string key_;
};

}  // namespace engine::StandardInstrumentConstruction
