#pragma once
// Sequences: lists of steps, each a chord of notes that starts at a time in
// milliseconds. Steps and sequences are objects with identity, shared by the
// store, the players and the encoders of the live state. What an edit changes
// (a sequence's steps, a step's notes and its rest) is never changed in
// place: the edit publishes a new immutable list or value, so every reader
// gets the old one or the new one whole, and a player hears a change made
// before its step fires.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/Json.hpp"

namespace model {

// Step-time arithmetic on 64 bits that stops at the ends of the range
// instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept;
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) noexcept;

// A sequence holds at most this many steps and a step this many notes: both
// go whole into the live tree and the sequences file. Far above a played or
// drawn sequence. A step's notes are a chord: one struck at once on all eight
// recording voices, every note of the MIDI range on each, fits in one step.
inline constexpr std::size_t MAX_SEQUENCE_STEPS = 10000;
inline constexpr std::size_t MAX_STEP_NOTES = 8 * 128;

// One note of a step.
struct StepChild {
    std::int32_t midiNote = 0;
    std::int32_t durationMs = 0;

    static constexpr std::string_view serialName = "sequences.StepChild";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("midiNote", &StepChild::midiNote),
                          codec::json::field("durationMs", &StepChild::durationMs)};
    }
    bool operator==(const StepChild&) const = default;
};

class Step {
public:
    using Children = std::vector<StepChild>;

    Step();
    explicit Step(std::int64_t startTime, Children children = {}, std::int32_t restMs = 0);
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // Milliseconds from the start of the sequence; fixed once the step is made.
    std::int64_t startTime() const noexcept { return startTime_; }
    // The notes in the order they are started; never null.
    std::shared_ptr<const Children> children() const { return children_.load(); }
    // Extra wait before this step alone when it is played.
    std::int32_t restMs() const noexcept { return restMs_.load(); }
    void setRestMs(std::int32_t ms) noexcept { restMs_.store(ms); }

    // Each edit of the notes publishes a new list; concurrent edits all land.
    // The old notes followed by (midiNote, durationMs).
    void addChild(std::int32_t midiNote, std::int32_t durationMs);
    // False, and nothing changed, when the step has no note at `index`.
    bool replaceChild(std::size_t index, StepChild child);
    bool deleteChild(std::size_t index);

    // A new step with the same start, notes and rest.
    std::shared_ptr<Step> copy() const;

    static constexpr std::string_view serialName = "sequences.Step";
    static constexpr auto fields() {
        using codec::json::fieldWithDefault;
        return std::tuple{fieldWithDefault("startTime", &Step::startTime_),
                          fieldWithDefault("children", &Step::children_), fieldWithDefault("restMs", &Step::restMs_)};
    }

private:
    std::int64_t startTime_ = 0;  // written only before the step is shared
    std::atomic<std::shared_ptr<const Children>> children_;
    std::atomic<std::int32_t> restMs_{0};
};

class Sequence {
public:
    using Steps = std::vector<std::shared_ptr<Step>>;

    Sequence();
    explicit Sequence(std::int64_t clockTime, Steps steps = {});
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // For a recorded sequence the wall-clock time (ms since the Unix epoch)
    // of its first note, the origin of its step times; 0 otherwise.
    std::int64_t clockTime() const noexcept { return clockTime_.load(); }
    void setClockTime(std::int64_t ms) noexcept { clockTime_.store(ms); }

    // In list order, which need not be the order of their times; never null.
    std::shared_ptr<const Steps> steps() const { return steps_.load(); }
    // Publishes the old steps followed by `step` (not null).
    void addStep(std::shared_ptr<Step> step);

    // A sequence with copies of the steps, sharing nothing that can change.
    std::shared_ptr<Sequence> deepCopy() const;

    static constexpr std::string_view serialName = "sequences.Sequence";
    static constexpr auto fields() {
        using codec::json::fieldWithDefault;
        return std::tuple{fieldWithDefault("clockTime", &Sequence::clockTime_),
                          fieldWithDefault("steps", &Sequence::steps_)};
    }

private:
    std::atomic<std::int64_t> clockTime_{0};
    std::atomic<std::shared_ptr<const Steps>> steps_;
};

// A stored sequence: the store, its file and the live state keep it under its
// id. Equal records hold the very same sequence object.
struct InMemorySequence {
    std::string name;
    std::string id;
    std::shared_ptr<Sequence> sequence = std::make_shared<Sequence>();

    static constexpr std::string_view serialName = "api.InMemorySequence";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("name", &InMemorySequence::name),
                          codec::json::field("id", &InMemorySequence::id),
                          codec::json::field("sequence", &InMemorySequence::sequence)};
    }
    bool operator==(const InMemorySequence&) const = default;
};

}  // namespace model

// Compiled once, in model/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<model::StepChild>;
extern template struct codec::json::RecordCodec<model::Step>;
extern template struct codec::json::RecordCodec<model::Sequence>;
extern template struct codec::json::RecordCodec<model::InMemorySequence>;
