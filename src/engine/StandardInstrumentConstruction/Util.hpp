#pragma once
// The fixed tables of instrument synthesis: the time base, the slideable keys,
// the built-in primitive and transformation names, the LFO period lengths and
// the name maker's word lists.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::StandardInstrumentConstruction {

// One image frame lasts 750 output samples: 64 image frames per second.
inline constexpr float IMAGE_FRAMES_PER_SECOND = 64.0f;

// Levels of a diagram, its root the first: a request's deeper diagram is
// refused while it is decoded, and rendering, which recurses once a level,
// refuses any deeper one.
inline constexpr int MAX_DIAGRAM_DEPTH = 64;

// Nodes of a diagram a request brings, children of leaves included: more are
// refused while it is decoded. The random generator makes at most
// 2^(MAX_GENERATED_DEPTH + 1) - 1 = 2047. A stored diagram renders whatever
// its size: the bound guards what comes in, not what the user keeps.
inline constexpr std::size_t MAX_DIAGRAM_NODES = 4096;

// Envelope times (attacks, decays, releases, of gains and of slides) count as
// at most a minute: longer ones would only make images of millions of frames.
inline constexpr float MAX_ENVELOPE_MILLISECONDS = 60000.0f;

// Rendering refuses an instrument whose three regions would hold more frames
// than this in total (128 s of sound, 128 MiB of frames), before making them.
inline constexpr std::uint64_t MAX_RENDERED_FRAMES = 8192;

// The random generator's drawn depth never exceeds this: a tree of depth d has
// 2^(d + 1) - 1 nodes. The default mean depth of 4 never goes past 8.
inline constexpr int MAX_GENERATED_DEPTH = 10;

// Slideable keys: each built-in kind's key is its own type name.
namespace SlideableKeys {
inline constexpr std::string_view GAIN = "SlideableGain";
inline constexpr std::string_view FILTER_VALUES = "SlideableFilterValues";
inline constexpr std::string_view PHASE_DELAY = "SlideablePhaseDelay";
inline constexpr std::string_view FORMANT_SHIFT = "SlideableFormantShift";
inline constexpr std::string_view DOWN_SAMPLE_CHUNK_LENGTH = "SlideableDownSampleChunkLength";
inline constexpr std::string_view BIT_CRUSHER_RESOLUTION = "SlideableBitCrusherResolution";
inline constexpr std::string_view TIME_SKEW = "SlideableTimeSkew";
inline constexpr std::string_view SLEW_RATE = "SlideableSlewRate";
inline constexpr std::string_view SUMMAND_WEIGHTS = "SlideableSummandWeights";
inline constexpr std::string_view MODULATION_DEPTH = "SlideableModulationDepth";
inline constexpr std::string_view RING_FACTOR_EXPONENTS = "SlideableRingFactorExponents";
inline constexpr std::string_view SHAPE_DEPTH = "SlideableShapeDepth";
inline constexpr std::string_view LOGIC_BIAS = "SlideableLogicBias";
}  // namespace SlideableKeys

// Built-in primitive names, in listing order.
inline constexpr std::array<std::string_view, 4> BUILT_IN_PRIMITIVE_NAMES = {"Sine", "Square", "Saw", "Triangle"};

// Built-in transformation names, in listing order.
inline constexpr std::array<std::string_view, 7> BUILT_IN_TRANSFORMATION_NAMES = {
    "Sum", "FM", "Ring", "Shape", "Horterpolate", "Verterpolate", "Comparator"};

// LFO period lengths in milliseconds, by PeriodDuration ordinal.
inline constexpr std::array<float, 5> PERIOD_MILLISECONDS = {125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f};

// The name maker's word lists, duplicates included (a word listed twice is
// drawn twice as often).
extern const std::array<std::string_view, 226> firstWords;
extern const std::array<std::string_view, 257> secondWords;
extern const std::array<std::string_view, 263> thirdWords;

}  // namespace engine::StandardInstrumentConstruction
