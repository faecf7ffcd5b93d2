#pragma once
// Products with bfloat16 weights on AVX-512 bfloat16 dot products, each as two ggml nodes:
// the rows of the input rounded to bfloat16 and packed 16 rows abreast, then a product of
// 48 rows by 8 outputs a tile, the bias added as each output is stored. The weights are
// read where they lie (no packed copy). Rounding the input to bfloat16 and summing in
// float32 is what ggml's own product of bfloat16 weights does; only the order of the sums
// differs. Callers opt in (the audio encoder); other bfloat16 products keep the float32
// activations of TiledProduct.
//
//   if (bfloat16ProductFits(w, inputs)) {
//       ggml_tensor* y = bfloat16Product(graph, x, w, bias);   // x ne [I, T...] -> [O, T...]
//   }

#include "MLXCommon/Array.h"
#include "MLXCommon/Graph.h"

#include <cstdint>
#include <ggml.h>
#include <optional>

namespace MLXCommon {

// The processor has AVX-512 with bfloat16 dot products.
bool bfloat16ProductAvailable();
// Weight [O, K] (K = inputs) runs here: bfloat16, K even, O a multiple of 8.
bool bfloat16ProductFits(const Array& weight, std::int64_t inputs);

ggml_tensor* bfloat16Product(Graph& graph, ggml_tensor* x, const Array& weight,
                             const std::optional<Array>& bias);

// Rows the caller builds itself (a convolution's patches): `count` rows of x, row t packed
// into its lane (the row's slot of pair 0) by packBfloat16Pairs. Must outlive the compute.
struct Bfloat16Rows {
    std::int64_t (*count)(const ggml_tensor* x);
    void (*row)(std::uint32_t* lane, std::int64_t t, const ggml_tensor* x);
};
// Converts `count` (even) floats to bfloat16 pairs first .. first + count / 2 of one packed
// row; a null source writes zeros.
void packBfloat16Pairs(std::uint32_t* lane, std::int64_t first, const float* source, std::int64_t count);
// The packed rows of `inputs` values each, then their product with weight [O, inputs] into ne.
ggml_tensor* bfloat16PackedRows(Graph& graph, ggml_tensor* x, std::int64_t inputs, const Bfloat16Rows& rows);
ggml_tensor* bfloat16PackedProduct(Graph& graph, ggml_tensor* packed, const Array& weight,
                                   const std::optional<Array>& bias, const std::int64_t (&ne)[4]);

} // namespace MLXCommon
