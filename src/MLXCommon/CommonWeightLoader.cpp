/*
 * Reads safetensors checkpoints into maps from key to array and copies the entries for one layer
 * into that layer. Each apply function takes a key prefix, picks the names its layer type knows,
 * and passes them to the layer's update under their short names. Entries that are absent are
 * skipped, so a layer keeps what it had for them. The checked variants first compare the packed
 * shapes with what the layer declares and throw before anything is changed. The block functions do
 * the same for the three projections of an MLP.
 */
#include "MLXCommon/CommonWeightLoader.h"

#include <cstring>

#include "MLXCommon/Safetensors.h"

namespace MLXCommon {

// These builders pair a Kind, for code that tells errors apart, with a full message for people.
WeightLoadingError WeightLoadingError::noWeightsFound(const std::filesystem::path& folder) {
    return {Kind::noWeightsFound, "No safetensors files found in: " + folder.string()};
}
WeightLoadingError WeightLoadingError::incompatibleWeights(const std::string& text) {
    return {Kind::incompatibleWeights, "Incompatible weights: " + text};
}
WeightLoadingError WeightLoadingError::missingRequiredWeight(const std::string& key) {
    return {Kind::missingRequiredWeight, "Missing required weight: " + key};
}

// The argument is the layer's prefix without .weight or .scales; the builders append those
// themselves. Only shape takes a complete key.
QuantizedWeightMismatch QuantizedWeightMismatch::missingWeight(const std::string& p) {
    return {Kind::missingWeight, "Quantized weight missing from checkpoint: " + p + ".weight"};
}
QuantizedWeightMismatch QuantizedWeightMismatch::missingScales(const std::string& p) {
    return {Kind::missingScales, "Quantized weight " + p + ".weight has no matching " + p + ".scales"};
}
// The declared value comes first and the one worked out from the checkpoint second; swapping them
// would still compile but reverse the advice in the message.
QuantizedWeightMismatch QuantizedWeightMismatch::bits(const std::string& p, std::int64_t declared, std::int64_t implied) {
    const auto d = std::to_string(declared);
    return {Kind::bits, "Quantization mismatch at " + p + ": config declares " + d +
                            "-bit weights but the checkpoint is packed " + std::to_string(implied) +
                            "-bit. Fix the model config's quantization_bits rather than loading it as " + d + "-bit."};
}
QuantizedWeightMismatch QuantizedWeightMismatch::groupSize(const std::string& p, std::int64_t declared,
                                                           std::int64_t implied) {
    return {Kind::groupSize, "Quantization mismatch at " + p + ": config declares group size " +
                                 std::to_string(declared) + " but the checkpoint's scales imply " +
                                 std::to_string(implied) + ". Fix the model config's quantization_group_size."};
}
QuantizedWeightMismatch QuantizedWeightMismatch::shape(const std::string& key, const Shape& expected,
                                                       const Shape& found) {
    return {Kind::shape, "Weight shape mismatch at " + key + ": expected " + shapeText(expected) + ", got " +
                             shapeText(found)};
}

namespace CommonWeightLoader {

namespace {

// The arrays of `names` found under the prefix, keyed by the layer's own names.
WeightMap pick(const std::string& prefix, const WeightMap& weights, std::initializer_list<const char*> names) {
    // Joins prefix and name with a dot: prefix "a.b" and name "weight" look up "a.b.weight" and
    // store it as "weight". The prefix must therefore not end in a dot.
    WeightMap out;
    for (const char* name : names) {
        const auto found = weights.find(prefix + "." + name);
        if (found != weights.end()) out.emplace(name, found->second);
    }
    return out;
}

void applyPicked(Module& layer, const WeightMap& picked) {
    // With nothing found, update is not called at all and the layer stays as it was.
    if (!picked.empty()) layer.update(picked);
}

bool has(const WeightMap& weights, const std::string& key) { return weights.count(key) != 0; }

// Compares a quantized layer's checkpoint entries with the declared sizes and, where the shapes
// allow it, works out which setting is wrong. groupSize must not be zero. The weight is checked
// before the scales, so a wrong bit width is reported first.
void checkQuantized(const std::string& p, const WeightMap& weights, std::int64_t outputs, std::int64_t inputs,
                    int groupSize, int bits) {
    const auto w = weights.find(p + ".weight");
    if (w == weights.end()) throw QuantizedWeightMismatch::missingWeight(p);
    const auto s = weights.find(p + ".scales");
    if (s == weights.end()) throw QuantizedWeightMismatch::missingScales(p);
    // Packed weights are stored as 32-bit words, so a row of 1024 inputs at 4 bits takes 1024 * 4
    // / 32 = 128 words.
    const Shape expectedWeight{outputs, inputs * bits / 32};
    const Shape& found = w->second.shape();
    if (found != expectedWeight) {
        // When only the row length differs and it comes to a whole number of bits per input, the
        // bit width is blamed: 256 words for 1024 inputs give 256 * 32 / 1024 = 8 bits. Otherwise
        // the plain shape error is thrown.
        if (found.size() == 2 && found[0] == outputs && inputs > 0 && (found[1] * 32) % inputs == 0) {
            throw QuantizedWeightMismatch::bits(p, bits, found[1] * 32 / inputs);
        }
        throw QuantizedWeightMismatch::shape(p + ".weight", expectedWeight, found);
    }
    // There is one scale per group: 1024 inputs in groups of 64 need 16 scales a row.
    const Shape expectedScales{outputs, inputs / groupSize};
    const Shape& scales = s->second.shape();
    if (scales != expectedScales) {
        // The same reasoning for groups: 32 scales for 1024 inputs imply a group size of 32.
        // Testing for a positive count first keeps the remainder from dividing by zero.
        if (scales.size() == 2 && scales[0] == outputs && scales[1] > 0 && inputs % scales[1] == 0) {
            throw QuantizedWeightMismatch::groupSize(p, groupSize, inputs / scales[1]);
        }
        throw QuantizedWeightMismatch::shape(p + ".scales", expectedScales, scales);
    }
}

} // namespace

// Copies the array with its axes reordered: axis i of the result is axis axes[i] of the source.
// The axes must be a permutation of 0 .. n - 1. The copy moves raw items, so it works for every
// element type without converting.
Array transposed(const Array& array, const std::vector<int>& axes) {
    const int n = array.ndim();
    if (static_cast<int>(axes.size()) != n || n > 4) throw std::invalid_argument("bad permutation");
    Shape out(n);
    for (int i = 0; i < n; ++i) out[i] = array.shape()[axes[i]];
    std::vector<std::int64_t> strides(n, 1);
    // Row-major strides, counted in elements: shape [2, 3, 4] gives 12, 4, 1.
    for (int i = n - 2; i >= 0; --i) strides[i] = strides[i + 1] * array.shape()[i + 1];
    const std::size_t item = itemSize(array.dtype());
    std::vector<unsigned char> bytes(array.nbytes());
    const auto* src = static_cast<const unsigned char*>(array.data());
    std::vector<std::int64_t> index(n, 0);
    const std::int64_t total = array.size();
    for (std::int64_t k = 0; k < total; ++k) {
        std::int64_t from = 0;
        // Finds the source element for the current output index. With shape [2, 3, 4] and axes {0,
        // 2, 1}, output index (0, 1, 2) reads 1 * 1 + 2 * 4 = 9, which is source index (0, 2, 1).
        for (int i = 0; i < n; ++i) from += index[i] * strides[axes[i]];
        std::memcpy(bytes.data() + k * item, src + from * item, item);
        // Steps the index like an odometer, last axis fastest, in step with k. An axis that
        // reaches its end returns to 0 and carries to the one before it.
        for (int i = n - 1; i >= 0; --i) {
            if (++index[i] < out[i]) break;
            index[i] = 0;
        }
    }
    return Array::fromBytes(out, array.dtype(), bytes.data());
}

WeightMap loadSafetensors(const std::filesystem::path& url) { return Safetensors::read(url); }

WeightMap loadAllSafetensors(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                             bool stripPrefix) {
    std::vector<std::filesystem::path> files;
    // Looks at this folder only, not its subfolders, and the extension must match exactly,
    // including case.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
    }
    if (files.empty()) throw WeightLoadingError::noWeightsFound(folder);
    WeightMap merged;
    for (const auto& file : files) {
        // A key found again replaces the earlier array. Directory order is unspecified, so the
        // files should not share keys.
        for (auto& [key, array] : Safetensors::read(file)) merged.insert_or_assign(key, std::move(array));
    }
    // Without a prefix everything is returned and stripPrefix has no effect.
    if (!prefix) return merged;
    WeightMap kept;
    for (auto& [key, array] : merged) {
        if (!key.starts_with(*prefix)) continue;
        // The prefix is plain text and is cut as given: "model." turns "model.norm.weight" into
        // "norm.weight", while "model" would leave a leading dot. Cutting the same text from every
        // key cannot make two of them equal.
        kept.emplace(stripPrefix ? key.substr(prefix->size()) : key, std::move(array));
    }
    return kept;
}

void applyLinearWeights(Module& layer, const std::string& p, const WeightMap& w) {
    applyPicked(layer, pick(p, w, {"weight", "bias"}));
}
void applyLayerNormWeights(LayerNorm& layer, const std::string& p, const WeightMap& w) {
    applyPicked(layer, pick(p, w, {"weight", "bias"}));
}
void applyRMSNormWeights(RMSNorm& layer, const std::string& p, const WeightMap& w) {
    applyPicked(layer, pick(p, w, {"weight"}));
}
void applyEmbeddingWeights(Embedding& layer, const std::string& p, const WeightMap& w) {
    applyPicked(layer, pick(p, w, {"weight"}));
}

// The layer's runtime type decides what is picked: scales and biases are offered only to a
// QuantizedLinear. Note that biases belongs to the quantization, while bias is the layer's added
// term.
void applyQuantizedLinearWeights(Module& layer, const std::string& p, const WeightMap& w) {
    if (dynamic_cast<QuantizedLinear*>(&layer)) {
        applyPicked(layer, pick(p, w, {"weight", "scales", "biases", "bias"}));
    } else {
        applyPicked(layer, pick(p, w, {"weight", "bias"}));
    }
}

void applyQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& p, const WeightMap& w) {
    applyPicked(layer, pick(p, w, {"weight", "scales", "biases"}));
}

void applyMaybeQuantizedLinearWeights(Module& layer, const std::string& p, const WeightMap& w) {
    // The quantized path needs both a .scales entry in the checkpoint and a QuantizedLinear to
    // receive it.
    if (has(w, p + ".scales") && dynamic_cast<QuantizedLinear*>(&layer)) {
        applyQuantizedLinearWeights(layer, p, w);
    } else {
        applyLinearWeights(layer, p, w);
    }
}

namespace {
void applyConv(Conv1d& layer, const std::string& p, const WeightMap& w, bool transpose, std::vector<int> axes) {
    WeightMap picked = pick(p, w, {"weight", "bias"});
    const auto weight = picked.find("weight");
    if (transpose && weight != picked.end() && weight->second.ndim() == 3) {
        // Replaces the array in the picked map only, so the caller's weights keep their layout.
        // The bias has a single layout and is never reordered.
        weight->second = transposed(weight->second, axes);
    }
    applyPicked(layer, picked);
}
} // namespace

void applyConv1dWeights(Conv1d& layer, const std::string& p, const WeightMap& w, bool transpose) {
    // Swaps the last two axes: a weight of [256, 80, 3] becomes [256, 3, 80].
    applyConv(layer, p, w, transpose, {0, 2, 1});
}
void applyConvTransposed1dWeights(ConvTransposed1d& layer, const std::string& p, const WeightMap& w, bool transpose) {
    // Moves the first axis to the end: a weight of [512, 256, 4] becomes [256, 4, 512].
    applyConv(layer, p, w, transpose, {1, 2, 0});
}

// The three projections must already exist, since they are dereferenced here. Each one chooses its
// own names by its type.
void applyQuantizedMLPWeights(QuantizedMLP& block, const std::string& p, const WeightMap& w) {
    applyQuantizedLinearWeights(*block.gateProj, p + ".gate_proj", w);
    applyQuantizedLinearWeights(*block.upProj, p + ".up_proj", w);
    applyQuantizedLinearWeights(*block.downProj, p + ".down_proj", w);
}

// Each projection is decided separately, so one block may mix quantized and plain layers.
void applyMLPWeights(MLP& block, const std::string& p, const WeightMap& w) {
    applyMaybeQuantizedLinearWeights(*block.gateProj, p + ".gate_proj", w);
    applyMaybeQuantizedLinearWeights(*block.upProj, p + ".up_proj", w);
    applyMaybeQuantizedLinearWeights(*block.downProj, p + ".down_proj", w);
}

void applyCheckedQuantizedLinearWeights(QuantizedLinear& layer, const std::string& p, const WeightMap& w) {
    const std::int64_t outputs = layer.weight.dim(0);
    // The expected sizes come from the weight the layer already holds, so it must have been built
    // with its final shape. 128 words at 4 bits give 128 * 32 / 4 = 1024 inputs.
    const std::int64_t inputs = layer.weight.dim(1) * 32 / layer.bits();
    checkQuantized(p, w, outputs, inputs, layer.groupSize(), layer.bits());
    applyQuantizedLinearWeights(layer, p, w);
}

void applyCheckedQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& p, const WeightMap& w) {
    // Unlike the linear case, the sizes come from the layer's own fields, not from its current
    // weight. The check runs first, so a mismatch leaves the layer unchanged.
    checkQuantized(p, w, layer.embeddingCount, layer.dimensions, layer.groupSize, layer.bits);
    applyQuantizedEmbeddingWeights(layer, p, w);
}

} // namespace CommonWeightLoader

} // namespace MLXCommon
