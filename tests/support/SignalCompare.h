#pragma once
// Comparing recorded audio with what was played or fed: onsets, the best
// normalised correlation near them, and levels in decibels.
//
//   EXPECT_GE(SignalCompare::bestCorrelation(heard, reference), 0.99);

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace SignalCompare {

// Index of the first sample louder than `threshold`; the size when there is none.
inline std::size_t onset(std::span<const float> x, float threshold = 0.02f) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > threshold) return i;
    }
    return x.size();
}

// The best normalised correlation of `a` against `b` over lags of up to `maxLag`
// samples around their aligned onsets (recordings start at arbitrary offsets).
inline double bestCorrelation(std::span<const float> a, std::span<const float> b, std::int64_t maxLag = 300) {
    const auto oa = std::int64_t(onset(a)), ob = std::int64_t(onset(b));
    double best = 0;
    for (std::int64_t lag = -maxLag; lag <= maxLag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (std::int64_t i = 0; i < std::int64_t(b.size()) - ob; ++i) {
            const std::int64_t ia = oa + lag + i;
            if (ia < 0 || ia >= std::int64_t(a.size())) continue;
            const double x = a[std::size_t(ia)], y = b[std::size_t(ob + i)];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

// Mean power of `x` in dB (relative to full scale squared); -inf for silence.
inline double powerDb(std::span<const float> x) {
    double sum = 0;
    for (const float v : x) sum += double(v) * v;
    return x.empty() ? -INFINITY : 10 * std::log10(sum / double(x.size()));
}

} // namespace SignalCompare
