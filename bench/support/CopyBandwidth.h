#pragma once
// The machine's memory bandwidth, the peer that memory-bound benchmarks compare with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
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

// Bytes per second that `threads` threads read together from memory, each
// summing its own slice of one buffer far larger than the caches: the limit of
// a decode whose weight products run on that many threads (best of a few
// runs; measured once per thread count, in the run that asks).
inline double readBandwidth(int threads) {
    static std::mutex mutex;
    static std::map<int, double> measured;
    std::lock_guard lock(mutex);
    threads = std::max(threads, 1);
    if (const auto found = measured.find(threads); found != measured.end())
        return found->second;
    const std::size_t words = (std::size_t(1) << 30) / sizeof(std::uint64_t);
    std::vector<std::uint64_t> buffer(words, 0x0101010101010101u);
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads) * 8); // one cache line each
    auto sweep = [&](int t) {
        const std::size_t begin = words * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
        const std::size_t end = words * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        for (std::size_t i = begin; i + 4 <= end; i += 4) {
            a += buffer[i];
            b += buffer[i + 1];
            c += buffer[i + 2];
            d += buffer[i + 3];
        }
        sums[static_cast<std::size_t>(t) * 8] = a + b + c + d;
    };
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back(sweep, t);
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, static_cast<double>(words * sizeof(std::uint64_t)) / s);
    }
    benchmark::DoNotOptimize(sums.data());
    measured[threads] = best;
    return best;
}

} // namespace BenchSupport
