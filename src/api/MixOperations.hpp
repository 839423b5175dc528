#pragma once
// What the mix operations compute from samples, apart from the operations.
#include <span>
#include <vector>

namespace api {

// The outline of a mix: its mono mixdown, (left + right) x 0.5 frame by frame
// (the right channel read within its own length, zeros beyond), cut into 512
// spans of at least one frame each, and the largest absolute sample of each
// span (0 for silence; a NaN never wins). Empty for a mix of no frames. The
// length is the left channel's.
std::vector<float> mixAmplitudes(std::span<const float> left, std::span<const float> right);

}  // namespace api
