/*
 * Multiplies by 8-bit weights on packed panels where the processor and input allow it, and through
 * the base class otherwise. Panels are built once, on demand, and dropped when the parameters
 * change.
 */
#include "SpeechVAD/Nemotron3Int8Linear.h"

#include <ggml.h>

namespace SpeechVAD {

namespace {

constexpr int kGroup = 64;  // weight scale and bias group

} // namespace

Nemotron3Int8Linear::Nemotron3Int8Linear(std::int64_t inputs, std::int64_t outputs, bool bias)
    : QuantizedLinear(inputs, outputs, bias, kGroup, 8) {}

bool Nemotron3Int8Linear::available() { return MLXCommon::int8PanelsAvailable(); }

void Nemotron3Int8Linear::parametersChanged() {
    QuantizedLinear::parametersChanged();
    packed_.reset();
}

void Nemotron3Int8Linear::prepare() const {
    if (!packed_ && available()) packed_ = MLXCommon::packInt8Panels(weight, scales, biases, bias);
}

ggml_tensor* Nemotron3Int8Linear::operator()(MLXCommon::Graph& graph, ggml_tensor* x) const {
    // Each 32-bit weight word holds four 8-bit weights, so 128 words per row call for 512 inputs.
    if (!available() || x->type != GGML_TYPE_F32 || x->ne[0] != weight.dim(1) * 4) {
        return QuantizedLinear::operator()(graph, x);
    }
    prepare();
    return MLXCommon::int8PanelProduct(graph, packed_, x);
}

} // namespace SpeechVAD
