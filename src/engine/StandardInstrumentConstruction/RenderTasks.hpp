#pragma once
// How a render shares out its work: independent parts (sibling subtrees, the
// three regions, the frames of a region) run on the task pool when the render
// on this thread is parallel, in order otherwise; either way the console shows
// the lines of a serial render, in its order. Frames that would come out the
// same (same input frames, same value) are made once and shared.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/StandardInstrumentConstruction/Slideable.hpp"
#include "engine/UserBlocks.hpp"

namespace engine::StandardInstrumentConstruction {

enum class RenderMode { Serial, Parallel };

// The mode and the user blocks of the render running on this thread and on
// the pool threads it hands work to. Outside a render the mode is Serial and
// there are no user blocks. The blocks must outlive the scope.
class RenderModeScope {
public:
    explicit RenderModeScope(RenderMode mode, const UserBlocks& blocks = UserBlocks::none());
    ~RenderModeScope();
    RenderModeScope(const RenderModeScope&) = delete;
    RenderModeScope& operator=(const RenderModeScope&) = delete;

private:
    RenderMode saved_;
    const UserBlocks* savedBlocks_;
};

// Thrown by a render whose blocks' owner asked renders to stop.
struct RenderStopped : std::runtime_error {
    RenderStopped() : std::runtime_error("The render was stopped: the engine is stopping.") {}
};

RenderMode currentRenderMode();
// The stop word of the render running on this thread (its user blocks');
// outside a render one that never stops.
std::stop_token currentRenderStop();
// Throws RenderStopped once the render running on this thread is asked to stop.
void throwIfRenderStopped();
// The user blocks plugin effects, plugin transformations and user primitives
// of the running render read: their calls sit too deep below the render's
// entry (frame effects, region making) to take them as an argument.
const UserBlocks& currentUserBlocks();

// Runs body(i) for every i in [0, count): on the task pool when the render is
// parallel, in index order otherwise; a render asked to stop starts no more
// indexes (RenderStopped). The console lines each index prints are
// kept and printed in index order. When bodies throw, the lines of the indexes
// up to the lowest failing one are printed and that one's exception is
// rethrown, as a serial run would have stopped there.
void forEachInOrder(std::size_t count, const std::function<void(std::size_t)>& body);

// What a frame depends on, as bytes: input frames by address, values by bits
// (so -0 and +0, or two NaNs of different payloads, stay apart).
class ReuseKey {
public:
    void add(const void* address) { append(&address, sizeof address); }
    void add(float value) { append(&value, sizeof value); }
    void add(const FloatList& values);
    void add(const SlideValue& value);

    bool operator==(const ReuseKey&) const = default;
    struct Hash {
        std::size_t operator()(const ReuseKey& key) const { return std::hash<std::string>{}(key.bytes_); }
    };

private:
    void append(const void* data, std::size_t size) { bytes_.append(static_cast<const char*>(data), size); }
    std::string bytes_;
};

// count frames: keyOf(i) is asked in index order on this thread (it may do
// the checks and read the per-frame values that make uses); the first index
// of each distinct key is made once and its frame stands at every index with
// that key. makeBatch(firsts) gets up to `batch` such first indexes at a
// time, in index order, and gives their frames in the same order; the
// batches run through forEachInOrder.
template <class KeyOf, class MakeBatch>
FrameImage makeOncePerKeyInBatches(std::size_t count, std::size_t batch, KeyOf&& keyOf, MakeBatch&& makeBatch) {
    std::vector<std::size_t> slot(count);
    std::vector<std::size_t> firsts;
    std::unordered_map<ReuseKey, std::size_t, ReuseKey::Hash> seen;
    for (std::size_t i = 0; i < count; ++i) {
        const auto [it, fresh] = seen.try_emplace(keyOf(i), firsts.size());
        if (fresh) firsts.push_back(i);
        slot[i] = it->second;
    }
    batch = std::max<std::size_t>(batch, 1);
    std::vector<FramePtr> made(firsts.size());
    forEachInOrder((firsts.size() + batch - 1) / batch, [&](std::size_t b) {
        const std::size_t from = b * batch;
        const std::size_t size = std::min(batch, firsts.size() - from);
        std::vector<FramePtr> frames = makeBatch(std::span<const std::size_t>(firsts.data() + from, size));
        if (frames.size() != size) throw std::logic_error("A batch gave the wrong number of frames.");
        std::move(frames.begin(), frames.end(), made.begin() + static_cast<std::ptrdiff_t>(from));
    });
    FrameImage out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(made[slot[i]]);
    return out;
}

// makeOncePerKeyInBatches one index at a time: make(i) gives the frame of i.
template <class KeyOf, class Make>
FrameImage makeOncePerKey(std::size_t count, KeyOf&& keyOf, Make&& make) {
    return makeOncePerKeyInBatches(
        count, 1, keyOf, [&](std::span<const std::size_t> firsts) { return std::vector<FramePtr>{make(firsts[0])}; });
}

}  // namespace engine::StandardInstrumentConstruction
