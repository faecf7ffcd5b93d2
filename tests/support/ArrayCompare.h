#pragma once
// Comparing computed arrays with reference values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "MLXCommon/Array.h"

namespace ArrayCompare {

// Largest |actual - expected| over the largest |expected|; infinite when the sizes differ.
inline double relativeError(const MLXCommon::Array& actual, const MLXCommon::Array& expected) {
    EXPECT_EQ(actual.size(), expected.size());
    const auto a = actual.toFloats();
    const auto b = expected.toFloats();
    if (a.size() != b.size()) return INFINITY;
    double worst = 0, scale = 1e-12;
    for (std::size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::abs(double(a[i]) - b[i]));
        scale = std::max(scale, std::abs(double(b[i])));
    }
    return worst / scale;
}

} // namespace ArrayCompare
