#pragma once
// Smooth, deterministic test values: amplitude * sin(frequency * i + 0.3).
//
//   Array x = Array::fromFloats({2, 64}, Waves::wave(128, 0.05f, 1.0f));

#include <cmath>
#include <cstddef>
#include <vector>

namespace Waves {

inline std::vector<float> wave(std::size_t n, float frequency, float amplitude) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(frequency * static_cast<float>(i) + 0.3f);
    return v;
}

} // namespace Waves
