#pragma once
// An 8-bit affine group-64 linear layer whose product runs on the processor's 8-bit dot
// product instructions (AVX-512 VNNI) where it has them, and on QuantizedLinear's ggml
// path otherwise. The stored weights are used unchanged: each row's unsigned 8-bit values
// times the input rounded to 8 bits per block of 32 (as ggml's Q8_0 path does), plus the
// group biases times the float sums of the input, plus the bias.
//
//   auto layer = std::make_unique<Nemotron3Int8Linear>(512, 2048, true);
//   layer->update(weights);                  // weight, scales, biases, bias
//   ggml_tensor* y = (*layer)(graph, x);     // x ne [512, ...] -> ne [2048, ...]

#include <memory>

#include "MLXCommon/Layers.h"

namespace SpeechVAD {

class Nemotron3Int8Linear : public MLXCommon::QuantizedLinear {
public:
    Nemotron3Int8Linear(std::int64_t inputs, std::int64_t outputs, bool bias);
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x) const override;

    // Whether this processor runs the 8-bit kernel (otherwise the ggml path is used).
    static bool available();
    // Lays the weights out for the kernel now rather than on first use.
    void prepare() const;

    struct Packed;

protected:
    void parametersChanged() override;

private:
    mutable std::shared_ptr<const Packed> packed_;
};

} // namespace SpeechVAD
