#pragma once
// MLX-format affine quantised matrices (packed 32-bit words, one scale and bias per
// group) in ggml's block types, without changing a weight:
//   4 bits -> Q4_1 and 5 bits -> Q5_1 (each 32-value block keeps its group's scale and bias),
//   8 bits -> Q8_0 of q - 128 plus a per-group bias b + 128 * scale, applied as a second,
//             group-sized product with the per-group sums of the input.
// Exact while scales (and, for 4/5 bits, biases) are representable in float16; otherwise,
// or for other bit widths and group sizes, the matrix is dequantised to float16.
//
//   QuantizedMatrix m(weight, scales, biases, 64, 8);
//   ggml_tensor* y = m.matmul(graph, x);      // x [..., inputs] -> [..., outputs]
//   ggml_tensor* rows = m.rows(graph, ids);   // dequantised rows [n, inputs]

#include <cstdint>
#include <memory>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Graph.h"

namespace MLXCommon {

// The value at (row, j) of an MLX-packed matrix: scale * q + bias of its group.
std::vector<float> dequantize(const Array& weight, const Array& scales, const Array& biases, int groupSize, int bits);
// The packed form of `values` [rows, inputs] (round to nearest per group); for tests and tools.
struct QuantizedParts {
    Array weight, scales, biases;
};
QuantizedParts quantize(const std::vector<float>& values, std::int64_t rows, std::int64_t inputs, int groupSize,
                        int bits, DType scaleType = DType::bfloat16);

class QuantizedMatrix {
public:
    QuantizedMatrix(const Array& weight, const Array& scales, const Array& biases, int groupSize, int bits);

    std::int64_t outputs() const { return outputs_; }
    std::int64_t inputs() const { return inputs_; }
    // True when the weights went to ggml's blocks unchanged (not the float16 fallback).
    bool exact() const { return exact_; }
    int ggmlType() const { return type_; }
    std::size_t bytes() const;
    // What a product reads, row after row: the blocks (or float16 values) and, for 8
    // bits, the float32 group biases (empty otherwise).
    const unsigned char* blockData() const { return blocks_.get(); }
    std::size_t blockBytes() const { return blockBytes_; }
    const Array& groupBias() const { return groupBias_; }

    ggml_tensor* matmul(Graph& graph, ggml_tensor* x) const;

    // One matrix of the parts' rows in order, for one product where each would be a
    // product of the same input; the parts then use views of its storage, so nothing is
    // held twice. Null when the parts' forms differ (type, inputs, group size).
    static std::shared_ptr<const QuantizedMatrix> stack(const std::vector<std::shared_ptr<QuantizedMatrix>>& parts);
    // ids: int32 tensor of n ids -> float32 [n, inputs].
    ggml_tensor* rows(Graph& graph, ggml_tensor* ids) const;

private:
    std::int64_t outputs_ = 0;
    std::int64_t inputs_ = 0;
    int groupSize_ = 64;
    int type_ = 0;
    bool exact_ = false;
    QuantizedMatrix() = default;
    std::shared_ptr<const unsigned char> blocks_;  // ggml rows, or float16 values
    std::size_t blockBytes_ = 0;
    Array groupBias_;                              // 8 bits: float32 [outputs, groups]
};

} // namespace MLXCommon
