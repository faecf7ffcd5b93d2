#pragma once
// The nearest-rank percentile of a benchmark's samples (p from 0 to 1); 0 for none.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace BenchSupport {

inline double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)))];
}

} // namespace BenchSupport
