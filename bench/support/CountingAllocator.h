#pragma once
// Replaces the global allocator with one that counts, for benchmarks whose
// timed loops must not allocate. Include it in exactly one file of a
// benchmark executable.
//
//   const std::size_t before = allocations.load();
//   for (auto _ : state) { ... }
//   reportAllocations(state, before);   // counter "allocs/iter", expected 0

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};

[[maybe_unused]] void reportAllocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs/iter"] =
        benchmark::Counter(double(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
}  // namespace

// GCC pairs the replaced operators below with malloc/free and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
