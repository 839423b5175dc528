/*
 * Folds one region of the children into finished frames, one child at a time. Frame indexes that
 * share the kernel's value and have met the same input frames so far form a group with a single
 * state, so a child is stepped once per group, not once per index. Growing the region opens groups
 * for new indexes, adding a child splits groups by the frame it supplies, and finishing makes one
 * frame per group for its indexes to share. Children go in by ascending number from 0, before the
 * finish.
 */
#include "engine/StandardInstrumentConstruction/ChildFolding.hpp"

#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

// An exit that follows the children starts at 0, because its length shows only as they arrive; add
// and finish lengthen it.
std::uint64_t fixedLength(const ReconciledLengths& target, Region region) {
    switch (region) {
        case Region::ONSET: return target.onset;
        case Region::HOLD: return target.hold;
        case Region::EXIT: return target.exitFollowsChildren ? 0 : target.exit;
    }
    return 0;
}

// Copies the samples, not just the pointer, since a step writes into its state; a null half stays
// null.
std::shared_ptr<Frame> copyOf(const std::shared_ptr<Frame>& frame) {
    return frame ? std::make_shared<Frame>(*frame) : nullptr;
}

struct GroupAndFrame {
    std::size_t group;
    const Frame* frame;
    bool operator==(const GroupAndFrame&) const = default;
};

struct GroupAndFrameHash {
    std::size_t operator()(const GroupAndFrame& key) const {
        return std::hash<std::size_t>{}(key.group) * 31 + std::hash<const Frame*>{}(key.frame);
    }
};

}  // namespace

RegionFold::RegionFold(std::unique_ptr<FoldKernel> kernel, Region region, const ReconciledLengths& target,
                       std::size_t childCount)
    : kernel_(std::move(kernel)),
      region_(region),
      target_(target),
      folded_(kernel_->childrenFolded(childCount)),
      silence_(engine::Instrument::silentFrame()) {
    grow(fixedLength(target, region));
}

// New frame indexes have had silence from every child so far: they group by
// their value alone.
void RegionFold::grow(std::uint64_t length) {
    // The map lives for this call only, so new indexes do not join older groups, which may have
    // real child frames behind them.
    std::unordered_map<ReuseKey, std::size_t, ReuseKey::Hash> groups;
    const std::size_t firstNew = states_.size();
    for (std::size_t i = groupOf_.size(); i < length; ++i) {
        ReuseKey key;
        kernel_->addValue(i, key);
        const auto [it, fresh] = groups.try_emplace(std::move(key), states_.size());
        if (fresh) {
            firstOf_.push_back(i);
            states_.push_back(kernel_->start());
        }
        groupOf_.push_back(it->second);
    }
    // New groups catch up on the children already added: growing after children 0 and 1 steps each
    // new state twice with silence before child 2 reaches it.
    forEachInOrder(states_.size() - firstNew, [&](std::size_t g) {
        for (std::size_t child = 0; child < added_; ++child)
            kernel_->step(states_[firstNew + g], firstOf_[firstNew + g], child, *silence_);
    });
}

// The frame reconciliation gives the child at index i of the region.
const Frame* RegionFold::reconciledFrame(const StandardInstrument& rendered, std::size_t i) const {
    const FrameImage& hold = *rendered.holdFrames();
    const std::uint64_t h = hold.size();
    const auto pick = [](const FrameImage& frames, std::uint64_t k) {
        const FramePtr& frame = frames.at(static_cast<std::size_t>(k));
        if (!frame) throw std::out_of_range("Missing frame.");
        return frame.get();
    };
    const auto fromHold = [&](std::uint64_t k) { return h == 0 ? silence_.get() : pick(hold, k % h); };
    switch (region_) {
        case Region::ONSET: {
            const FrameImage& onset = *rendered.onsetFrames();
            const std::uint64_t length = onset.size();
            if (i < length) return pick(onset, i);
            // The padding ends on the last hold frame.
            const std::uint64_t p = target_.onset - length;
            // With an onset target of 10, 3 own frames and h = 4, p is 7 and the offset 1: index 3
            // takes hold frame 1 and index 9 takes (6 + 1) % 4 = 3, the last. The outer modulo
            // gives 0 when p is a multiple of h.
            const std::uint64_t offset = h == 0 ? 0 : (h - p % h) % h;
            return fromHold(i - length + offset);
        }
        case Region::HOLD: return i < h ? pick(hold, i) : fromHold(i - h);
        case Region::EXIT: {
            const FrameImage& exit = *rendered.exitFrames();
            const std::uint64_t length = exit.size();
            // With target 8 and 5 exit frames, indexes 0 to 2 play the hold and 3 to 7 the exit.
            // Without holdBeforeExit the exit starts at once and silence fills the rest.
            if (target_.holdBeforeExit && length < target_.exit) {
                const std::uint64_t p = target_.exit - length;
                return i < p ? fromHold(i) : pick(exit, i - p);
            }
            return i < length ? pick(exit, i) : silence_.get();
        }
    }
    throw std::invalid_argument("Unknown region.");
}

// Children the kernel does not fold return before the order check and leave added_ alone; a
// skipped or repeated folded child throws.
void RegionFold::add(std::size_t child, const StandardInstrument& rendered) {
    if (child >= folded_) return;
    if (child != added_) throw std::logic_error("Children are folded in order.");
    if (region_ == Region::EXIT && target_.exitFollowsChildren && rendered.exitFrames()->size() > length())
        grow(rendered.exitFrames()->size());

    // Each group splits by the child's frame; a group's first part keeps its
    // state and the others copy it before any of them steps.
    const std::size_t count = groupOf_.size();
    std::unordered_map<GroupAndFrame, std::size_t, GroupAndFrameHash> next;
    std::vector<std::size_t> groupOf(count);
    std::vector<std::size_t> firstOf;
    std::vector<std::size_t> origin;
    std::vector<const Frame*> input;
    for (std::size_t i = 0; i < count; ++i) {
        const Frame* frame = reconciledFrame(rendered, i);
        // With groupOf_ {0, 0, 1} and frames a, b, a the parts are (0, a), (0, b) and (1, a), so
        // origin becomes {0, 0, 1}.
        const auto [it, fresh] = next.try_emplace(GroupAndFrame{groupOf_[i], frame}, firstOf.size());
        if (fresh) {
            firstOf.push_back(i);
            origin.push_back(groupOf_[i]);
            input.push_back(frame);
        }
        groupOf[i] = it->second;
    }
    std::vector<FoldKernel::State> states(firstOf.size());
    std::vector<bool> kept(states_.size(), false);
    std::vector<bool> keeps(firstOf.size(), false);
    for (std::size_t g = 0; g < firstOf.size(); ++g) {
        if (kept[origin[g]]) {
            const FoldKernel::State& from = states_[origin[g]];
            states[g] = {copyOf(from.first), copyOf(from.second)};
        } else {
            kept[origin[g]] = true;
            keeps[g] = true;
        }
    }
    // The moves wait for a second pass because a move empties the old state, which later parts of
    // the same group still had to copy above.
    for (std::size_t g = 0; g < firstOf.size(); ++g)
        if (keeps[g]) states[g] = std::move(states_[origin[g]]);
    forEachInOrder(states.size(), [&](std::size_t g) { kernel_->step(states[g], firstOf[g], child, *input[g]); });

    groupOf_ = std::move(groupOf);
    firstOf_ = std::move(firstOf);
    states_ = std::move(states);
    added_ = child + 1;
}

FrameImage RegionFold::finish(const ReconciledLengths& target) {
    // Children that are not folded may still have the longest exit.
    if (region_ == Region::EXIT && target_.exitFollowsChildren && target.exit > length()) grow(target.exit);
    std::vector<FramePtr> made(states_.size());
    forEachInOrder(states_.size(), [&](std::size_t g) { made[g] = kernel_->finish(states_[g], firstOf_[g]); });
    FrameImage out;
    out.reserve(groupOf_.size());
    for (std::size_t group : groupOf_) out.push_back(made[group]);
    return out;
}

}  // namespace engine::StandardInstrumentConstruction
