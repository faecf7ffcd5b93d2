// The monotonic repair of time classes and its longest increasing subsequence.
#include <gtest/gtest.h>

#include <random>

#include "Qwen3ASR/TimestampCorrection.h"

using namespace Qwen3ASR;

// Checks the repair that turns a list of time classes into a non-decreasing one, and the search
// for the longest strictly increasing subsequence whose members serve as its fixed anchors.
// Entries before the first anchor or after the last take that anchor's value, and those between
// two anchors are filled from both. In {0, 9, 9, 9, 9, 9, 10} the four entries between 0 and the
// last 9 rise by 9/5, and 1.8, 3.6, 5.4 and 7.2 are cut to 1, 3, 5 and 7.
TEST(TimestampCorrection, RepairsBackwardSteps) {
    const std::vector<std::pair<std::vector<int>, std::vector<int>>> cases = {
        {{}, {}},
        {{7}, {7}},
        {{1, 2, 5, 9}, {1, 2, 5, 9}},
        {{5, 3, 4, 8}, {3, 3, 4, 8}},
        {{1, 2, 2, 3}, {1, 1, 2, 3}},
        {{0, 9, 9, 9, 9, 9, 10}, {0, 1, 3, 5, 7, 9, 10}},
        {{1, 2, 3, 0}, {1, 2, 3, 3}},
        {{4, 4, 4}, {4, 4, 4}},
        {{3, 2, 1}, {1, 1, 1}},
        // Between anchors 3 apart the nearer one wins, ties going to the earlier.
        {{0, 9, 9, 3}, {0, 0, 3, 3}},
        {{10, 0, 1, 2, 3, 4, 5, 20, 6}, {0, 0, 1, 2, 3, 4, 5, 5, 6}},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(TimestampCorrection::enforceMonotonicity(in), out) << ::testing::PrintToString(in);
    }
}

TEST(TimestampCorrection, FindsALongestStrictlyIncreasingSubsequence) {
    EXPECT_EQ(TimestampCorrection::longestIncreasingSubsequencePositions({}), std::vector<int>{});
    // Of two equal values the later one is taken, here position 2 rather than 1.
    EXPECT_EQ(TimestampCorrection::longestIncreasingSubsequencePositions({1, 2, 2, 3}), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(TimestampCorrection::longestIncreasingSubsequencePositions({5, 3, 4, 8}), (std::vector<int>{1, 2, 3}));

    // Against the quadratic definition on random lists: the same length, strictly rising.
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<int> v(rng() % 40);
        // Twelve values over as many as 39 entries force many duplicates, which is where strict
        // and non-strict order differ.
        for (int& x : v) x = static_cast<int>(rng() % 12);
        std::vector<int> best(v.size(), 1);
        int longest = v.empty() ? 0 : 1;
        for (std::size_t i = 0; i < v.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (v[j] < v[i]) best[i] = std::max(best[i], best[j] + 1);
            }
            longest = std::max(longest, best[i]);
        }
        const auto positions = TimestampCorrection::longestIncreasingSubsequencePositions(v);
        // Only the length is compared, as several subsequences can be equally long.
        ASSERT_EQ(static_cast<int>(positions.size()), longest);
        for (std::size_t k = 1; k < positions.size(); ++k) {
            EXPECT_LT(positions[k - 1], positions[k]);
            EXPECT_LT(v[positions[k - 1]], v[positions[k]]);
        }
        const auto repaired = TimestampCorrection::enforceMonotonicity(v);
        ASSERT_EQ(repaired.size(), v.size());
        // Equal neighbours are allowed here, since the repair may repeat an anchor.
        EXPECT_TRUE(std::is_sorted(repaired.begin(), repaired.end()));
    }
}
