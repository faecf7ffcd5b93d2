#pragma once
// The speaker network's 2-D convolution as one ggml node: bias, an optional residual and
// an optional ReLU applied as each output is stored.
//
//   Array packed = WeSpeakerConvolution::packKernel(weight);        // [O, kH, kW, I]
//   ggml_tensor* y = WeSpeakerConvolution::convolve(graph, x, packed, bias, op, residual);
//
// Activations stay in ggml's [W, H, C, N] order. Each thread computes whole tiles of 32
// output channels by 8 output columns straight from the input: no im2col buffer, no
// permutation and no barrier inside the node, which is what kept ggml's convolution
// from scaling past a few threads on these small feature maps. Every output is summed
// in the same order whatever the thread count.

#include <ggml.h>

#include "MLXCommon/Array.h"
#include "MLXCommon/Graph.h"

namespace SpeechVAD::WeSpeakerConvolution {

// The processor runs the tiles (AVX-512); without them callers use ggml's convolution.
bool available();

// Square kernels of 1 or 3, strides of 1 or 2: the shapes of the ResNet34.
struct Op {
    int kernel = 3;
    int stride = 1;
    int padding = 1;
    bool relu = false;
};

// [O, kH, kW, I] float weights to the kernel's blocks of 32 output channels (zero-padded).
MLXCommon::Array packKernel(const MLXCommon::Array& weight);

// x [W, H, I, N] (contiguous float32) -> [W', H', O, N]; `residual`, when given, has the
// output's shape and is added before the ReLU. The result is written into `into` when
// given (a tensor of the output's shape, the residual itself included, never x), else
// into a new tensor. `op` must outlive the graph's compute.
ggml_tensor* convolve(MLXCommon::Graph& graph, ggml_tensor* x, const MLXCommon::Array& packed,
                      const MLXCommon::Array& bias, const Op& op, ggml_tensor* residual = nullptr,
                      ggml_tensor* into = nullptr);

} // namespace SpeechVAD::WeSpeakerConvolution
