#pragma once
// The machine's copy bandwidth, the peer that memory-bound benchmarks compare with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace BenchSupport {

// Bytes per second of a large memcpy, read plus write (best of a few runs; measured once).
inline double copyBandwidth() {
    static const double bandwidth = [] {
        const std::size_t bytes = std::size_t(512) << 20;
        std::vector<char> a(bytes, 1), b(bytes, 0);
        double best = 0;
        for (int i = 0; i < 5; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            std::memcpy(b.data(), a.data(), bytes);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::max(best, 2.0 * bytes / s);
        }
        benchmark::DoNotOptimize(b.data());
        return best;
    }();
    return bandwidth;
}

} // namespace BenchSupport
