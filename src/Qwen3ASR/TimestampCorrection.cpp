/*
 * Repairs a sequence of time classes so that it never runs backwards. The longest strictly
 * increasing subsequence supplies anchors that are trusted as they stand, and the entries between
 * them are refilled from the anchors on either side.
 */
#include "Qwen3ASR/TimestampCorrection.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>

namespace Qwen3ASR::TimestampCorrection {

// `tails[k]` holds the smallest value that ends an increasing run of k + 1 entries, so it stays
// sorted for the binary search. For 1, 5, 3, 4 the 3 replaces the 5, and the result is positions
// 0, 2, 3.
std::vector<int> longestIncreasingSubsequencePositions(const std::vector<int>& values) {
    std::vector<int> tails, tailPositions, parents(values.size(), -1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int v = values[i];
        // The first tail not smaller than v: equal values never extend a run.
        const auto lo = static_cast<std::size_t>(std::distance(tails.begin(), std::lower_bound(tails.begin(), tails.end(), v)));
        if (lo == tails.size()) {
            tails.push_back(v);
            tailPositions.push_back(static_cast<int>(i));
        } else {
            tails[lo] = v;
            tailPositions[lo] = static_cast<int>(i);
        }
        // The link must be taken now, since later values may overwrite `tailPositions[lo - 1]`.
        parents[i] = lo > 0 ? tailPositions[lo - 1] : -1;
    }
    std::vector<int> out;
    for (int p = tailPositions.empty() ? -1 : tailPositions.back(); p != -1; p = parents[static_cast<std::size_t>(p)]) {
        out.push_back(p);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<int> enforceMonotonicity(const std::vector<int>& classes) {
    if (classes.size() < 2) return classes;
    const std::vector<int> anchors = longestIncreasingSubsequencePositions(classes);
    if (anchors.size() == classes.size()) return classes;

    std::vector<int> out = classes;
    std::size_t next = 0;  // index into anchors of the first anchor at or after i
    for (std::size_t i = 0; i < classes.size(); ++i) {
        while (next < anchors.size() && static_cast<std::size_t>(anchors[next]) < i) ++next;
        if (next < anchors.size() && static_cast<std::size_t>(anchors[next]) == i) continue;
        const bool hasPrev = next > 0, hasNext = next < anchors.size();
        // A non-empty input has at least one anchor, so with none before i there is one after it.
        if (!hasPrev) {
            out[i] = classes[static_cast<std::size_t>(anchors[next])];
        } else if (!hasNext) {
            out[i] = classes[static_cast<std::size_t>(anchors[next - 1])];
        } else {
            const int p = anchors[next - 1], n = anchors[next];
            const int pv = classes[static_cast<std::size_t>(p)], nv = classes[static_cast<std::size_t>(n)];
            const int at = static_cast<int>(i);
            // With at most two entries between the anchors, each takes the nearer value, and a tie
            // goes to the earlier anchor.
            if (n - p <= 3) {
                out[i] = (at - p) <= (n - at) ? pv : nv;
            } else {
                // Wider gaps are interpolated and truncated: three entries between 10 and 20
                // become 12, 15 and 17.
                const float fraction = static_cast<float>(at - p) / static_cast<float>(n - p);
                out[i] = pv + static_cast<int>(fraction * static_cast<float>(nv - pv));
            }
        }
    }
    // The running maximum guarantees a non-decreasing result whatever the filling produced; equal
    // neighbours are allowed.
    for (std::size_t i = 1; i < out.size(); ++i) out[i] = std::max(out[i], out[i - 1]);
    return out;
}

} // namespace Qwen3ASR::TimestampCorrection
