#pragma once
// One region of a node whose transformation folds its children: each child is
// taken in as soon as it is rendered and can then be dropped, so a wide node
// holds one state per distinct frame of its region instead of every child.
// The frames come out as the transformation's transform makes them from the
// reconciled children, bit for bit and shared alike.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/StandardInstrumentConstruction/Transformation.hpp"

namespace engine::StandardInstrumentConstruction {

class RegionFold {
public:
    // `target` holds the region's length when it is known before the children
    // (the onset and hold always, the exit under a gain release); an exit that
    // follows the children grows with them.
    RegionFold(std::unique_ptr<FoldKernel> kernel, Region region, const ReconciledLengths& target,
               std::size_t childCount);

    // Child `child` (the next in order) into the region; children past those
    // the kernel folds are ignored.
    void add(std::size_t child, const StandardInstrument& rendered);

    // The region's frames once every child is in; `target` is the final one.
    FrameImage finish(const ReconciledLengths& target);

    // Frames the region holds a state for now (its length so far).
    std::uint64_t length() const { return groupOf_.size(); }

private:
    const Frame* reconciledFrame(const StandardInstrument& rendered, std::size_t i) const;
    void grow(std::uint64_t length);

    std::unique_ptr<FoldKernel> kernel_;
    Region region_;
    ReconciledLengths target_;
    std::size_t folded_;  // children the kernel takes
    std::size_t added_ = 0;
    FramePtr silence_;                       // every child's padding: it only has to differ from the child's own frames
    std::vector<std::size_t> groupOf_;       // by frame index
    std::vector<std::size_t> firstOf_;       // by group: its first frame index
    std::vector<FoldKernel::State> states_;  // by group
};

}  // namespace engine::StandardInstrumentConstruction
