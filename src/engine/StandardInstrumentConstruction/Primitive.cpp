/*
 * Computes the built-in waveforms sample by sample and resolves user primitives by key. The
 * built-in shapes are functions of a phase from 0 up to but not including 1, which makeFrame
 * evaluates at each sample. fromName turns a name into a primitive and listAll gives the names to
 * choose from; both let a built-in name take precedence over a user key.
 */
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

// Phase of sample i: i × 2^-12, exact in float.
constexpr float phaseOf(std::size_t i) { return static_cast<float>(i) * (1.0f / 4096.0f); }

template <class Shape>
FramePtr makeFrame(Shape shape) {
    auto frame = engine::Instrument::newFrame();
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) (*frame)[i] = shape(phaseOf(i));
    return frame;
}

}  // namespace

FramePtr Sine::generateFrame() const {
    return makeFrame([](float t) {
        const float twoT = t * 2.0f;
        // The sine is taken in double and rounded once at the end, which keeps the float error of
        // π out of the samples.
        return static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(twoT)));
    });
}

FramePtr Square::generateFrame() const {
    return makeFrame([](float t) { return t < 0.5f ? 1.0f : -1.0f; });
}

FramePtr Saw::generateFrame() const {
    // Rises from -1 at phase 0 to 1 - 2/4096 at the last sample; the jump back falls between two
    // repetitions.
    return makeFrame([](float t) { return (t + t) - 1.0f; });
}

FramePtr Triangle::generateFrame() const {
    return makeFrame([](float t) {
        // The pieces meet at the quarter points: 0 at phase 0, 1 at 0.25, 0 at 0.5 and -1 at 0.75,
        // then back towards 0.
        if (t < 0.25f) return 4.0f * t;
        if (t < 0.5f) return (t - 0.25f) * -4.0f + 1.0f;
        if (t < 0.75f) return 2.0f - 4.0f * t;
        return 4.0f * t - 4.0f;
    });
}

UserPrimitive::UserPrimitive(std::string key) : key_(std::move(key)) {}

FramePtr UserPrimitive::generateFrame() const {
    if (FramePtr stored = currentUserBlocks().primitiveFrame(key_)) return stored;
    return engine::Instrument::silentFrame();
}

std::shared_ptr<const Primitive> Primitive::fromName(std::string_view name, const UserBlocks& blocks) {
    if (name == "Sine") return std::make_shared<Sine>();
    if (name == "Square") return std::make_shared<Square>();
    if (name == "Saw") return std::make_shared<Saw>();
    if (name == "Triangle") return std::make_shared<Triangle>();
    // The frame is fetched only to see that the key exists; the primitive keeps just the key and
    // looks it up again on each generateFrame.
    if (blocks.primitiveFrame(name)) return std::make_shared<UserPrimitive>(std::string(name));
    return nullptr;
}

std::vector<std::string> Primitive::listAll(const UserBlocks& blocks) {
    const std::vector<std::string> userKeys = blocks.primitiveKeys();
    std::vector<std::string> names;
    // Built-ins twice (instances, then catalogue keys): a uniform pick takes
    // each built-in twice as often as each user primitive.
    for (int pass = 0; pass < 2; ++pass)
        for (std::string_view name : BUILT_IN_PRIMITIVE_NAMES) names.emplace_back(name);
    for (const std::string& key : userKeys) {
        // A user key equal to a built-in name is left out, since fromName would resolve it to the
        // built-in and listing it would give that waveform a third entry.
        const bool builtIn = std::find(BUILT_IN_PRIMITIVE_NAMES.begin(), BUILT_IN_PRIMITIVE_NAMES.end(), key) !=
                             BUILT_IN_PRIMITIVE_NAMES.end();
        if (!builtIn) names.push_back(key);
    }
    return names;
}

}  // namespace engine::StandardInstrumentConstruction
