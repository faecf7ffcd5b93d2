/*
 * Registers three placeholder arrays that update fills in by name, and builds from them the
 * QuantizedMatrix that both lookup and output head use. With 1024 dimensions, 8 bits and groups of
 * 64, a row has 256 words and 16 scales.
 */
#include "MLXCommon/PreQuantizedEmbedding.h"

namespace MLXCommon {

PreQuantizedEmbedding::PreQuantizedEmbedding(std::int64_t count, std::int64_t dims, int group, int b)
    : groupSize(group), bits(b), embeddingCount(count), dimensions(dims),
      weight(Array::zeros({count, dims * b / 32}, DType::uint32)),
      scales(Array::zeros({count, dims / group}, DType::bfloat16)),
      biases(Array::zeros({count, dims / group}, DType::bfloat16)) {
    registerParameter("weight", weight);
    registerParameter("scales", scales);
    registerParameter("biases", biases);
    freeze();
}

const QuantizedMatrix& PreQuantizedEmbedding::matrix() const {
    // Built on first use and kept until parametersChanged drops it, so new weights lead to a new
    // matrix.
    if (!matrix_) matrix_ = std::make_shared<QuantizedMatrix>(weight, scales, biases, groupSize, bits);
    return *matrix_;
}

ggml_tensor* PreQuantizedEmbedding::operator()(Graph& graph, ggml_tensor* ids) const {
    return reshapeRows(graph, matrix().rows(graph, ids), shapeOf(ids));
}

ggml_tensor* PreQuantizedEmbedding::asLinear(Graph& graph, ggml_tensor* x) const { return matrix().matmul(graph, x); }

} // namespace MLXCommon
