#pragma once
// What every product kernel of the models shares: one look at the processor and one way
// of sharing a node's work among ggml's threads. The kernels themselves (TiledProduct,
// Int8Product, the encoder's bfloat16 product, the speaker network's convolution) ask
// here rather than each keeping its own check and split.
//
//   if (ProductKernels::cpu().avx512) ...
//   const auto [from, to] = ProductKernels::share(items, ith, nth);   // this thread's items

#include <cstdint>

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

} // namespace MLXCommon::ProductKernels
