#pragma once
// What every product kernel of the models shares: one look at the processor and one way
// of sharing a node's work among ggml's threads or an in-order graph's workers. The
// kernels themselves (TiledProduct, Int8Product, the encoder's bfloat16 product, the
// speaker network's convolution) ask here rather than each keeping its own check and split.
//
//   if (ProductKernels::cpu().avx512) ...
//   const auto [from, to] = ProductKernels::share(items, ith, nth);   // this thread's items
//   ProductKernels::forShare(rows, rowBytes, ith, nth, [&](auto from, auto to) { ... });

#include <algorithm>
#include <cstdint>

#include "MLXCommon/Workers.h"

namespace MLXCommon::ProductKernels {

struct Cpu {
    bool avx512 = false;   // AVX-512 F: the float32 tiles
    bool avx512bw = false; // byte and word lanes: the 8-bit dot products
    bool vnni = false;     // one-instruction 8-bit dot products
    bool bfloat16 = false; // bfloat16 dot products
};

const Cpu& cpu();

struct Share {
    std::int64_t from = 0, to = 0;
};

// Thread ith of nth takes the items [from, to): contiguous runs whose lengths differ by
// at most one, so a thread keeps the weights its neighbouring items share, and an item
// is always computed whole by one thread (the same sums whatever the thread count).
Share share(std::int64_t items, int ith, int nth);

// Weight bytes a worker of an in-order graph takes at a time: enough to stream, small
// enough that a late worker leaves the rest of the product to the others.
constexpr std::int64_t chunkBytes = std::int64_t(128) << 10;

// How far ahead of its reads a weight stream asks for its bytes: a page, so that a
// chunk's next page is on its way while this one is summed (the hardware prefetcher
// stops at page ends).
constexpr std::int64_t prefetchAhead = 4096;

// Calls body(from, to) for thread ith of nth's share of [0, items). Called alone (nth 1)
// inside a graph that runs in order, the items go out in chunks of about chunkBytes
// (`itemBytes` each) to the caller and its workers instead.
template <class Body>
void forShare(std::int64_t items, std::int64_t itemBytes, int ith, int nth, Body&& body) {
    Workers* workers = nth == 1 ? Workers::current() : nullptr;
    if (!workers) {
        const Share mine = share(items, ith, nth);
        if (mine.from < mine.to) body(mine.from, mine.to);
        return;
    }
    workers->run(items, std::max<std::int64_t>(1, chunkBytes / std::max<std::int64_t>(itemBytes, 1)), body);
}

} // namespace MLXCommon::ProductKernels
