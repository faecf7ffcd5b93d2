#pragma once
// The audio encoder's products with bfloat16 weights on MLXCommon's bfloat16 product
// (AVX-512 bfloat16 dot products, the input rounded to bfloat16), and its stem
// convolutions as such products of their patches.
//
//   ggml_tensor* y = EncoderKernels::apply(graph, layer, x);   // x ne [I, T, ...] -> [O, T, ...]
//   if (EncoderKernels::fitsStem(conv1, conv2, conv3)) {
//       x = EncoderKernels::downsampleFirst(graph, conv1, x);   // ne [W, H, 1, n] -> [C, W', H', n]
//       x = EncoderKernels::downsample(graph, conv2, x);        // ne [C, W, H, n] -> [C, W', H', n]
//   }
//
// The convolutions unfold their 3 x 3 patches straight into the product's packed rows,
// channels innermost, so that the weight [O, 3, 3, C] is the product's matrix as it stands.

#include <ggml.h>

#include "MLXCommon/Graph.h"
#include "MLXCommon/Layers.h"

namespace Qwen3ASR::EncoderKernels {

// The processor has AVX-512 with bfloat16 dot products.
bool available();

// Whether apply() takes the tiled path for this layer (else it runs the layer's own product).
bool fits(const MLXCommon::Linear& layer);
ggml_tensor* apply(MLXCommon::Graph& graph, const MLXCommon::Linear& layer, ggml_tensor* x);

// Whether the stem's three 3 x 3, stride-2, padded-by-1 convolutions run here: one input
// channel to C, then bfloat16 weights C to C.
bool fitsStem(const MLXCommon::Conv2d& first, const MLXCommon::Conv2d& second, const MLXCommon::Conv2d& third);
// x ne [W, H, 1, n] (float32) -> ne [O, W', H', n], in float32.
ggml_tensor* downsampleFirst(MLXCommon::Graph& graph, const MLXCommon::Conv2d& conv, ggml_tensor* x);
// x ne [C, W, H, n] -> ne [O, W', H', n].
ggml_tensor* downsample(MLXCommon::Graph& graph, const MLXCommon::Conv2d& conv, ggml_tensor* x);

} // namespace Qwen3ASR::EncoderKernels
