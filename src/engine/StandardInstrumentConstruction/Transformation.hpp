#pragma once
// The transformation interface: a diagram node without a primitive combines
// its rendered children region by region through its transformation.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/Slideable.hpp"

namespace engine::StandardInstrumentConstruction {

using engine::Instrument::SharedFrameImage;
using engine::Instrument::StandardInstrument;

// The onset, hold and exit lengths of a rendered child, in frames.
struct ImageLengths {
    std::uint64_t onset = 0;
    std::uint64_t hold = 0;
    std::uint64_t exit = 0;
};

// The lengths reconciliation brings a node's children to.
struct ReconciledLengths {
    std::uint64_t onset = 0;
    std::uint64_t hold = 0;
    std::uint64_t exit = 0;
    // Without a gain release the exit is the children's longest, padded with
    // silence; with one it is the release's length.
    bool exitFollowsChildren = true;
    // A positive gain release puts hold frames in front of a shorter exit.
    bool holdBeforeExit = false;
};

// The longest onset, hold and exit among children's.
ImageLengths longestOf(const std::vector<ImageLengths>& lengths);

// The targets from the node's envelopes and LFOs (and those of its subtree)
// and the children's longest images; prints and checks nothing.
ReconciledLengths reconciledLengths(const Node& node, const ImageLengths& longest);

// A node's rendered children as its transformation sees them: the lengths of
// every child, and the frames of the leading ones it reads. A wide node would
// otherwise hold every child's frames at once only to combine the first few.
class RenderedChildren {
public:
    RenderedChildren() = default;
    // Every child read.
    RenderedChildren(std::vector<StandardInstrument> children);  // NOLINT(google-explicit-constructor)
    RenderedChildren(std::initializer_list<StandardInstrument> children)
        : RenderedChildren(std::vector<StandardInstrument>(children)) {}

    // Children are added in child order; once one is added without its frames,
    // no later one keeps them.
    void add(StandardInstrument child, bool keepFrames);

    // All children, read or not.
    std::size_t size() const { return lengths_.size(); }
    bool empty() const { return lengths_.empty(); }
    const ImageLengths& lengths(std::size_t k) const { return lengths_.at(k); }
    // The leading children whose frames were kept.
    const std::vector<StandardInstrument>& read() const { return read_; }
    const std::vector<ImageLengths>& allLengths() const { return lengths_; }

private:
    std::vector<StandardInstrument> read_;
    std::vector<ImageLengths> lengths_;
};

class ReuseKey;

// How a transformation that combines its children sample by sample takes
// them one at a time, in child order: frames whose inputs so far (and whose
// value) are the same share one state, which each child then updates.
class FoldKernel {
public:
    struct State {
        std::shared_ptr<Frame> first;
        std::shared_ptr<Frame> second;
    };

    virtual ~FoldKernel() = default;
    // The children folded, out of `count`; the others count only for their lengths.
    virtual std::size_t childrenFolded(std::size_t count) const = 0;
    // Called once for each frame index, in order, on the folding thread: reads
    // the transformation's value at frame i and adds it to i's key.
    virtual void addValue(std::size_t i, ReuseKey& key) = 0;
    virtual State start() const = 0;
    // Takes child `child`'s frame x into the state of frame i (any frame of
    // the state's group: they share the value). Groups may step at once.
    virtual void step(State& state, std::size_t i, std::size_t child, const Frame& x) const = 0;
    virtual FramePtr finish(State& state, std::size_t i) const = 0;
};

class Transformation {
public:
    virtual ~Transformation() = default;
    // True for a transformation that runs a user's plugin, which a render keeps in order.
    virtual bool runsPlugin() const { return false; }

    // The node's frames for one region, from its rendered children in child
    // order; the node's effect list supplies the slides of the parameter.
    virtual FrameImage transform(const Node& node, Region region, const RenderedChildren& children) const = 0;

    // How many leading children of `count` the transformation reads frames
    // of; the others count only for their lengths.
    virtual std::size_t childrenRead(std::size_t count) const { return count; }

    // A kernel that gives the frames transform would, taking the children one
    // at a time; null for a transformation that needs them all at once.
    virtual std::unique_ptr<FoldKernel> foldKernel(const Node&, Region) const { return nullptr; }

    // The onset and hold lengths (the exit is left 0) transform makes from
    // children of these onset and hold lengths; nothing when they cannot be
    // known before the children are rendered.
    virtual std::optional<ImageLengths> lengthsFrom(const Node&, const std::vector<ImageLengths>&) const {
        return std::nullopt;
    }

    // Brings the children to common onset, hold and exit lengths, chosen from
    // their own lengths and the envelopes and LFOs of the node and its
    // subtree, and prints its progress on standard output. Throws
    // std::out_of_range when there are no children and std::invalid_argument
    // when the three lengths together pass MAX_RENDERED_FRAMES. Only the
    // children read are made; the others count with their lengths.
    static std::vector<StandardInstrument> reconcileChildren(const Node& node, const RenderedChildren& children);

    // The same progress and refusals for children of these lengths, with
    // `make` run where the children would be made; gives the targets.
    static ReconciledLengths reconcileLengths(const Node& node, const std::vector<ImageLengths>& lengths,
                                              const std::function<void(const ReconciledLengths&)>& make = {});

    // The built-in transformation names, in order.
    static std::vector<std::string> listAll();
};

// The longest LFO period anywhere in the subtree, in milliseconds; 0 if none.
float getMaxLFODuration(const Node& node);

// The onset and hold lengths of a transformation that reconciles its
// children and makes a frame for each reconciled index; nothing without
// children. A leaf's are those of its primitive.
std::optional<ImageLengths> reconciledLengthsFrom(const Node& node, const std::vector<ImageLengths>& children);

// A child's frames of one region.
const SharedFrameImage& framesOf(const StandardInstrument& instrument, Region region);

// The shared first steps of the built-in transformations: the children
// reconciled, then each read one's frames of the region.
std::vector<SharedFrameImage> reconciledRegionFrames(const Node& node, Region region, const RenderedChildren& children);

// Frame i of a region, checked: throws std::out_of_range past the end.
const Frame& frameAt(const FrameImage& frames, std::size_t i);

}  // namespace engine::StandardInstrumentConstruction
