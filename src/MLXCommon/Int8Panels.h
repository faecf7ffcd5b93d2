#pragma once
// 8-bit affine group-64 weights laid out 16 rows abreast for the processor's one-instruction
// 8-bit dot products (AVX-512 VNNI), for products with many activation rows. The stored
// values are used unchanged: each row's unsigned 8-bit values times the input rounded to 8
// bits per block of 32 (as ggml's Q8_0 path does), the group biases times the float sums
// of the input folded into the same pass, plus the bias.
//
//   if (int8PanelsAvailable()) panels = packInt8Panels(weight, scales, biases, bias);
//   ggml_tensor* y = int8PanelProduct(graph, panels, x);   // x ne [inputs, ...] -> ne [rows, ...]

#include "MLXCommon/Array.h"
#include "MLXCommon/Graph.h"

#include <memory>
#include <optional>

namespace MLXCommon {

struct Int8Panels;

bool int8PanelsAvailable();
// weight: MLX-packed 8-bit words [rows, inputs / 4]; scales, biases [rows, inputs / 64].
std::shared_ptr<const Int8Panels> packInt8Panels(const Array& weight, const Array& scales,
                                                 const Array& biases, const std::optional<Array>& bias);
// x float32, contiguous or not, ne [inputs, ...]; only where int8PanelsAvailable().
ggml_tensor* int8PanelProduct(Graph& graph, const std::shared_ptr<const Int8Panels>& panels, ggml_tensor* x);

} // namespace MLXCommon
