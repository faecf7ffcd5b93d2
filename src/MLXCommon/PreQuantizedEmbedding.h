#pragma once
// A token-embedding table kept quantised: looks rows up by dequantising only those
// rows, and serves as the tied output head without dequantising the table.
//
//   PreQuantizedEmbedding embed(151936, 1024, 64, 8);   // frozen zero placeholders
//   embed.update(weights);                               // "weight", "scales", "biases"
//   ggml_tensor* h = embed(g, g.input(ids));             // [S..., 1024]
//   ggml_tensor* logits = embed.asLinear(g, h);          // [..., 151936]

#include <cstdint>
#include <memory>

#include "MLXCommon/Layers.h"

namespace MLXCommon {

class PreQuantizedEmbedding : public Module {
public:
    PreQuantizedEmbedding(std::int64_t embeddingCount, std::int64_t dimensions, int groupSize, int bits);

    ggml_tensor* operator()(Graph& graph, ggml_tensor* ids) const;
    ggml_tensor* asLinear(Graph& graph, ggml_tensor* x) const;
    const QuantizedMatrix& matrix() const;

    const int groupSize;
    const int bits;
    const std::int64_t embeddingCount;
    const std::int64_t dimensions;
    Array weight;  // uint32 [embeddingCount, dimensions * bits / 32]
    Array scales;  // bfloat16 [embeddingCount, dimensions / groupSize]
    Array biases;

protected:
    void parametersChanged() override { matrix_.reset(); }

private:
    mutable std::shared_ptr<QuantizedMatrix> matrix_;
};

} // namespace MLXCommon
