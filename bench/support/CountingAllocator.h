#pragma once
// Replaces the global allocator with one that counts, for benchmarks whose
// timed loops must not allocate. Include it in exactly one file of a
// benchmark executable.
//
//   const std::size_t before = allocations.load();
//   for (auto _ : state) { ... }
//   reportAllocations(state, before);   // counter "allocs/iter", expected 0
//
// It also keeps the bytes allocated through new and still alive, and their peak:
//
//   resetPeak();  ...  state.counters["peakKB"] = (peakBytes.load() - base) / 1024.0;

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> liveBytes{0}, peakBytes{0};

// Starts a new peak from what is alive now; returns that amount.
[[maybe_unused]] std::size_t resetPeak() {
    const std::size_t now = liveBytes.load();
    peakBytes.store(now);
    return now;
}

[[maybe_unused]] void reportAllocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs/iter"] =
        benchmark::Counter(double(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
}  // namespace

// GCC pairs the replaced operators below with malloc/free and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) {
        const std::size_t live = liveBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
        std::size_t peak = peakBytes.load(std::memory_order_relaxed);
        while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
        }
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p) liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
