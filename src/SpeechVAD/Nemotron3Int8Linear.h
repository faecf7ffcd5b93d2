#pragma once
// An 8-bit affine group-64 linear layer of the Nemotron 3 encoder. Where the processor has
// AVX-512 VNNI its product runs on MLXCommon's 8-bit panels (weights laid out 16 rows
// abreast, inputs rounded to 8 bits per block of 32, group biases folded in); elsewhere on
// QuantizedLinear's own 8-bit products.
//
//   auto layer = std::make_unique<Nemotron3Int8Linear>(512, 2048, true);
//   layer->update(weights);                  // weight, scales, biases, bias
//   ggml_tensor* y = (*layer)(graph, x);     // x ne [512, ...] -> ne [2048, ...]

#include <memory>

#include "MLXCommon/Int8Panels.h"
#include "MLXCommon/Layers.h"

namespace SpeechVAD {

class Nemotron3Int8Linear : public MLXCommon::QuantizedLinear {
public:
    Nemotron3Int8Linear(std::int64_t inputs, std::int64_t outputs, bool bias);
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x) const override;

    // Whether this processor runs the 8-bit panels (otherwise QuantizedLinear's products).
    static bool available();
    // Lays the weights out for the kernel now rather than on first use.
    void prepare() const;

protected:
    void parametersChanged() override;

private:
    mutable std::shared_ptr<const MLXCommon::Int8Panels> packed_;
};

} // namespace SpeechVAD
