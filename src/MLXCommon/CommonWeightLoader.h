#pragma once
// Checkpoint weights into module trees: safetensors files into a flat map of dotted keys,
// then one layer at a time by dotted prefix (P.weight, P.bias, P.scales, P.biases).
//
//   auto weights = CommonWeightLoader::loadAllSafetensors(folder, "thinker.", true);
//   CommonWeightLoader::applyQuantizedLinearWeights(layer, "model.layers.0.self_attn.q_proj", weights);
//
// The apply helpers never throw: missing keys are skipped and shapes are not checked
// (the checked quantised helpers excepted). Stateless; a layer must not be computing
// while its parameters are replaced.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MLXCommon/Layers.h"
#include "MLXCommon/PreQuantizedEmbedding.h"

namespace MLXCommon {

class WeightLoadingError : public std::runtime_error {
public:
    enum class Kind { noWeightsFound, incompatibleWeights, missingRequiredWeight };
    static WeightLoadingError noWeightsFound(const std::filesystem::path& folder);
    static WeightLoadingError incompatibleWeights(const std::string& text);
    static WeightLoadingError missingRequiredWeight(const std::string& key);
    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    WeightLoadingError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

class QuantizedWeightMismatch : public std::runtime_error {
public:
    enum class Kind { missingWeight, missingScales, bits, groupSize, shape };
    static QuantizedWeightMismatch missingWeight(const std::string& prefix);
    static QuantizedWeightMismatch missingScales(const std::string& prefix);
    static QuantizedWeightMismatch bits(const std::string& prefix, std::int64_t declared, std::int64_t implied);
    static QuantizedWeightMismatch groupSize(const std::string& prefix, std::int64_t declared, std::int64_t implied);
    // `key` is P.weight or P.scales.
    static QuantizedWeightMismatch shape(const std::string& key, const Shape& expected, const Shape& found);
    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    QuantizedWeightMismatch(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

namespace CommonWeightLoader {

WeightMap loadSafetensors(const std::filesystem::path& url);
// Every "*.safetensors" file of the folder in listing order, later keys replacing
// earlier ones; with a prefix only its keys, stripped of it when stripPrefix is true.
WeightMap loadAllSafetensors(const std::filesystem::path& folder, const std::optional<std::string>& prefix = {},
                             bool stripPrefix = true);

void applyLinearWeights(Module& layer, const std::string& prefix, const WeightMap& weights);
void applyLayerNormWeights(LayerNorm& layer, const std::string& prefix, const WeightMap& weights);
void applyRMSNormWeights(RMSNorm& layer, const std::string& prefix, const WeightMap& weights);
void applyEmbeddingWeights(Embedding& layer, const std::string& prefix, const WeightMap& weights);
// P.scales and P.biases only when the layer is quantised.
void applyQuantizedLinearWeights(Module& layer, const std::string& prefix, const WeightMap& weights);
void applyQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix, const WeightMap& weights);
void applyMaybeQuantizedLinearWeights(Module& layer, const std::string& prefix, const WeightMap& weights);
// The checkpoint's (output, input, kernel) permuted to (output, kernel, input) when transpose.
void applyConv1dWeights(Conv1d& layer, const std::string& prefix, const WeightMap& weights, bool transpose);
// The checkpoint's (input, output, kernel) permuted to (output, kernel, input) when transpose.
void applyConvTransposed1dWeights(ConvTransposed1d& layer, const std::string& prefix, const WeightMap& weights,
                                  bool transpose);
void applyQuantizedMLPWeights(QuantizedMLP& block, const std::string& prefix, const WeightMap& weights);
void applyMLPWeights(MLP& block, const std::string& prefix, const WeightMap& weights);
// Check the packed shapes against the layer's bit width and group size first.
void applyCheckedQuantizedLinearWeights(QuantizedLinear& layer, const std::string& prefix, const WeightMap& weights);
void applyCheckedQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                           const WeightMap& weights);

// Axis permutation of a host array (up to 4 dimensions).
Array transposed(const Array& array, const std::vector<int>& axes);

} // namespace CommonWeightLoader

} // namespace MLXCommon
