#pragma once
// One channel of a mix at 48,000 Hz, as the mix slots play it.
#include <memory>
#include <vector>

namespace engine {

// Shared, never changed once made: the store, the slots playing it and its
// pending file write hold the same samples.
using MixChannel = std::shared_ptr<const std::vector<float>>;

inline MixChannel emptyMixChannel() { return std::make_shared<const std::vector<float>>(); }

// Equal samples (or both missing); not the same object.
inline bool sameSamples(const MixChannel& a, const MixChannel& b) { return a == b || (a && b && *a == *b); }

}  // namespace engine
