#pragma once
// Products of a weight matrix with many rows of activations (prefills, the aligner's
// pass, encoders) on a register-tiled AVX-512 kernel where the CPU has one; ggml's own
// product everywhere else (single rows, other CPUs, other weight types); in an in-order
// graph 4- and 5-bit rows take ggml's row dot products shared with the graph's workers.
//
//   ggml_tensor* y = tiledProduct(graph, w, x);   // w ne [k, m], x float32 ne [k, n, ...] -> ne [m, n, ...]
//
// Weights are widened to float32 a block of rows at a time (quantised blocks dequantised
// exactly) and multiplied with the float32 activations as they are: no rounding of the
// activations to the weights' type.

#include "MLXCommon/Graph.h"

namespace MLXCommon {

ggml_tensor* tiledProduct(Graph& graph, ggml_tensor* w, ggml_tensor* x);
// The same for an 8-bit matrix of QuantizedMatrix, its group biases (float32 ne
// [k / group, m]) added to the weights as they are widened rather than in a second product.
ggml_tensor* tiledProduct(Graph& graph, ggml_tensor* w, ggml_tensor* x, ggml_tensor* groupBias);

// Whether tiledProduct takes the tiled kernel for these operands.
bool tiledProductApplies(const ggml_tensor* w, const ggml_tensor* x);

} // namespace MLXCommon
