#pragma once
// Repair of the time classes an aligner reads at its timestamp slots, which may step
// backwards: the longest strictly increasing subsequence is kept as anchors and the
// other entries are rebuilt from the anchors around them, then made non-decreasing.
//
//   auto fixed = TimestampCorrection::enforceMonotonicity({5, 3, 4, 8});   // {3, 3, 4, 8}
//
// Pure functions; any thread.

#include <vector>

namespace Qwen3ASR::TimestampCorrection {

std::vector<int> enforceMonotonicity(const std::vector<int>& classes);
// Ascending positions of one longest strictly increasing subsequence (the later of
// equal values wins a tail), O(n log n).
std::vector<int> longestIncreasingSubsequencePositions(const std::vector<int>& values);

} // namespace Qwen3ASR::TimestampCorrection
