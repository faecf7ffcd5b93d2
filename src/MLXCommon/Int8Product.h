#pragma once
// Products of 8-bit affine weights with float32 activations in one pass. The weights are
// what QuantizedMatrix makes of an 8-bit matrix: ggml Q8_0 blocks of q - 128 and one
// float32 group bias b + 128 * scale per group. Each activation row is rounded to 8 bits
// per block of 32 (the rounding of ggml's own Q8_0 product, the step kept in float32), the
// 8-bit dot products are summed in float32, and the group biases times the float sums of
// the input are folded into the same pass instead of a second product over the groups.
//
//   if (int8ProductApplies(w, x)) y = int8Product(graph, w, groupBias, x);
//   // w Q8_0 ne [k, m], groupBias float32 ne [k / group, m], x float32 ne [k, n, ...] -> ne [m, n, ...]

#include "MLXCommon/Graph.h"

namespace MLXCommon {

bool int8ProductApplies(const ggml_tensor* w, const ggml_tensor* x);
ggml_tensor* int8Product(Graph& graph, ggml_tensor* w, ggml_tensor* groupBias, ggml_tensor* x);

} // namespace MLXCommon
