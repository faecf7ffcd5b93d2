/*
 * Fills an audio encoder or a quantised text decoder from the safetensors files of a folder and
 * refuses files that do not fit the model. Both load functions list the files in name order, note
 * the placeholder behind each parameter, derive the expected tensors from the module's config,
 * then read, check, strip and apply one file at a time. The two checks complement each other: the
 * tensor check catches a tensor that is present but wrong, the coverage check one that never came.
 * An exception can leave a module partly filled, because earlier files have already been applied
 * by then.
 */
#include "Qwen3ASR/WeightLoader.h"

#include <algorithm>
#include <iostream>
#include <map>

#include "AudioCommon/AudioModelError.h"
#include "MLXCommon/Safetensors.h"

namespace Qwen3ASR {

using MLXCommon::Array;
using MLXCommon::WeightLoadingError;
using MLXCommon::WeightMap;
namespace CWL = MLXCommon::CommonWeightLoader;

namespace WeightLoader {

namespace {

// The placeholder of every parameter, so that the ones no file replaced can be named.
class Coverage {
public:
    // Must be built before the first weights are applied: check() compares these data addresses
    // with the later ones, so a parameter replaced earlier would have its real data recorded as a
    // placeholder.
    explicit Coverage(MLXCommon::Module& module) {
        for (const auto& [path, parameter] : module.parameters()) placeholders_.emplace(path, parameter->data());
    }
    // Throws for the parameters still holding their placeholder; returns how many were applied.
    std::size_t check(MLXCommon::Module& module, const std::string& what) const {
        std::vector<std::string> missing;
        std::size_t applied = 0;
        for (const auto& [path, parameter] : module.parameters()) {
            const auto found = placeholders_.find(path);
            // An unchanged data address means that nothing replaced the parameter. The values are
            // not compared, so a weight that is legitimately all zeros still counts as applied.
            if (found != placeholders_.end() && found->second == parameter->data()) missing.push_back(path);
            else ++applied;
        }
        // With 3 of 10 parameters missing the text reads "text decoder <first path> and 2 more (7
        // of 10 parameters applied)"; a single missing one is named without the counts.
        if (!missing.empty()) {
            std::string text = what + " " + missing.front();
            if (missing.size() > 1) {
                text += " and " + std::to_string(missing.size() - 1) + " more (" + std::to_string(applied) + " of " +
                        std::to_string(applied + missing.size()) + " parameters applied)";
            }
            throw WeightLoadingError::missingRequiredWeight(text);
        }
        return applied;
    }

private:
    std::map<std::string, const void*> placeholders_;
};

bool has(const WeightMap& w, const std::string& key) { return w.count(key) != 0; }

// Quantised layers are checked against their bit width and group size whenever the
// file holds their packed weight; a layer split from its weight fails the coverage check.
void applyQuantizedLinear(MLXCommon::QuantizedLinear& layer, const std::string& prefix, const WeightMap& w) {
    if (has(w, prefix + ".weight")) CWL::applyCheckedQuantizedLinearWeights(layer, prefix, w);
    else CWL::applyQuantizedLinearWeights(layer, prefix, w);
}

// The names in w have already lost "audio_tower.", and p has no trailing dot, as in "layers.0".
// The function runs once for each file with encoder tensors, so the weights of one layer may be
// spread over several files.
void applyEncoderLayerWeights(AudioEncoderLayer& layer, const std::string& p, const WeightMap& w) {
    CWL::applyLinearWeights(layer.selfAttn.qProj, p + ".self_attn.q_proj", w);
    CWL::applyLinearWeights(layer.selfAttn.kProj, p + ".self_attn.k_proj", w);
    CWL::applyLinearWeights(layer.selfAttn.vProj, p + ".self_attn.v_proj", w);
    CWL::applyLinearWeights(layer.selfAttn.outProj, p + ".self_attn.out_proj", w);
    CWL::applyLayerNormWeights(layer.selfAttnLayerNorm, p + ".self_attn_layer_norm", w);
    CWL::applyLinearWeights(layer.fc1, p + ".fc1", w);
    CWL::applyLinearWeights(layer.fc2, p + ".fc2", w);
    CWL::applyLayerNormWeights(layer.finalLayerNorm, p + ".final_layer_norm", w);
}

// Only the projections are quantised; the four norms hold plain float weights. This is the same
// split that expectedDecoderTensors makes between its packed and float entries.
void applyQuantizedDecoderLayerWeights(QuantizedTextDecoderLayer& layer, const std::string& p, const WeightMap& w) {
    applyQuantizedLinear(layer.selfAttn.qProj, p + ".self_attn.q_proj", w);
    applyQuantizedLinear(layer.selfAttn.kProj, p + ".self_attn.k_proj", w);
    applyQuantizedLinear(layer.selfAttn.vProj, p + ".self_attn.v_proj", w);
    applyQuantizedLinear(layer.selfAttn.oProj, p + ".self_attn.o_proj", w);
    CWL::applyRMSNormWeights(layer.selfAttn.qNorm, p + ".self_attn.q_norm", w);
    CWL::applyRMSNormWeights(layer.selfAttn.kNorm, p + ".self_attn.k_norm", w);
    CWL::applyRMSNormWeights(layer.inputLayerNorm, p + ".input_layernorm", w);
    CWL::applyRMSNormWeights(layer.postAttentionLayerNorm, p + ".post_attention_layernorm", w);
    applyQuantizedLinear(layer.mlp.gateProj, p + ".mlp.gate_proj", w);
    applyQuantizedLinear(layer.mlp.upProj, p + ".mlp.up_proj", w);
    applyQuantizedLinear(layer.mlp.downProj, p + ".mlp.down_proj", w);
}

std::string safetensorsName(MLXCommon::DType dtype) { return std::string(MLXCommon::Safetensors::dtypeName(dtype)); }

// A wrong shape or element type would only surface as an abort deep in the first
// transcription; it is refused while the file is known.
void checkTensors(const WeightMap& weights, const ExpectedTensors& expected, const std::filesystem::path& file) {
    for (const auto& [name, array] : weights) {
        const auto found = expected.find(name);
        // Names the model does not expect pass unchecked, so a file may also hold the other
        // module's tensors or extra ones. Absence is not noticed here either; that is left to
        // Coverage.
        if (found == expected.end()) continue;
        if (const auto why = tensorMismatch(name, safetensorsName(array.dtype()), array.shape(), found->second)) {
            throw AudioCommon::AudioModelError::modelLoadFailed(file.parent_path().string(),
                                                                *why + " (in " + file.filename().string() + ")");
        }
    }
}

} // namespace

// Lists shapes under full checkpoint names, prefix included, so the map has to be compared with a
// file's tensors before stripPrefix shortens their names.
ExpectedTensors expectedEncoderTensors(const Qwen3AudioEncoderConfig& c) {
    ExpectedTensors out;
    const auto add = [&](const std::string& name, MLXCommon::Shape shape) {
        out.emplace("audio_tower." + name, ExpectedTensor{std::move(shape), false});
    };
    const std::int64_t ch = c.downsampleHiddenSize, d = c.dModel;
    // Convolution kernels are listed as [outputs, height, width, inputs], with a single input
    // channel for the first one. A file in the [outputs, inputs, height, width] order is therefore
    // refused, which is why loadWeights applies kernels without transposing them.
    add("conv2d1.weight", {ch, 3, 3, 1});
    for (const char* conv : {"conv2d1", "conv2d2", "conv2d3"}) add(std::string(conv) + ".bias", {ch});
    add("conv2d2.weight", {ch, 3, 3, ch});
    add("conv2d3.weight", {ch, 3, 3, ch});
    add("conv_out.weight", {d, c.convOutInputDim});
    for (std::int64_t i = 0; i < c.encoderLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            add(p + "self_attn." + proj + ".weight", {d, d});
            add(p + "self_attn." + proj + ".bias", {d});
        }
        for (const char* norm : {"self_attn_layer_norm", "final_layer_norm"}) {
            add(p + norm + ".weight", {d});
            add(p + norm + ".bias", {d});
        }
        // Linear weights are [outputs, inputs], so fc1 widens from d to the feed-forward size and
        // fc2 has the two swapped to come back.
        add(p + "fc1.weight", {c.encoderFFNDim, d});
        add(p + "fc1.bias", {c.encoderFFNDim});
        add(p + "fc2.weight", {d, c.encoderFFNDim});
        add(p + "fc2.bias", {d});
    }
    add("ln_post.weight", {d});
    add("ln_post.bias", {d});
    add("proj1.weight", {d, d});
    add("proj1.bias", {d});
    add("proj2.weight", {c.outputDim, d});
    add("proj2.bias", {c.outputDim});
    return out;
}

ExpectedTensors expectedDecoderTensors(const TextDecoderConfig& c) {
    ExpectedTensors out;
    const auto add = [&](const std::string& name, MLXCommon::Shape shape, bool packed = false) {
        out.emplace("model." + name, ExpectedTensor{std::move(shape), packed});
    };
    // Packed words [outputs, inputs * bits / 32], scales and biases [outputs, inputs / group].
    const auto quantised = [&](const std::string& p, std::int64_t outputs, std::int64_t inputs) {
        // With 4 bits, groups of 64 and 1024 inputs, a row takes 1024 * 4 / 32 = 128 words and
        // 1024 / 64 = 16 scales and biases.
        add(p + ".weight", {outputs, inputs * c.bits / 32}, true);
        add(p + ".scales", {outputs, inputs / c.groupSize});
        add(p + ".biases", {outputs, inputs / c.groupSize});
    };
    // Queries and key/values have separate widths because their head counts may differ: 16 query
    // heads and 8 key/value heads of 128 give q = 2048 and kv = 1024. Neither has to equal h, so
    // o_proj maps from q back to h.
    const std::int64_t h = c.hiddenSize, q = c.numHeads * c.headDim, kv = c.numKVHeads * c.headDim;
    quantised("embed_tokens", c.vocabSize, h);
    add("norm.weight", {h});
    for (std::int64_t i = 0; i < c.numLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        quantised(p + "self_attn.q_proj", q, h);
        quantised(p + "self_attn.k_proj", kv, h);
        quantised(p + "self_attn.v_proj", kv, h);
        quantised(p + "self_attn.o_proj", h, q);
        // The query and key norms span one head, not the whole projection, hence headDim rather
        // than q or kv.
        add(p + "self_attn.q_norm.weight", {c.headDim});
        add(p + "self_attn.k_norm.weight", {c.headDim});
        add(p + "input_layernorm.weight", {h});
        add(p + "post_attention_layernorm.weight", {h});
        quantised(p + "mlp.gate_proj", c.intermediateSize, h);
        quantised(p + "mlp.up_proj", c.intermediateSize, h);
        quantised(p + "mlp.down_proj", h, c.intermediateSize);
    }
    return out;
}

std::optional<std::string> tensorMismatch(const std::string& name, const std::string& dtype,
                                          const MLXCommon::Shape& shape, const ExpectedTensor& expected) {
    // Packed matrices must be U32, while any of the three float types will do elsewhere. A tensor
    // with the right shape still fails on its type, for instance a packed matrix stored as F16.
    const bool typeFits = expected.packed ? dtype == "U32" : dtype == "F32" || dtype == "F16" || dtype == "BF16";
    if (typeFits && shape == expected.shape) return std::nullopt;
    return "tensor " + name + " is " + dtype + " " + MLXCommon::shapeText(shape) + " where the model expects " +
           (expected.packed ? "U32 " : "a float ") + MLXCommon::shapeText(expected.shape);
}

// Looks at the folder itself, not at its subfolders. Only the last extension counts, so
// "model.safetensors.index.json" is left out.
std::vector<std::filesystem::path> safetensorFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
    }
    if (files.empty()) throw WeightLoadingError::noWeightsFound(folder);
    // Directory iteration has no specified order. Sorting makes loading repeatable and settles
    // which file is applied last when two hold the same tensor. Names compare as text, so
    // "model-10" comes before "model-2".
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

WeightMap loadSafetensors(const std::filesystem::path& url) { return MLXCommon::Safetensors::read(url); }

WeightMap stripPrefix(const WeightMap& weights, const std::string& prefix, bool keepUnprefixed) {
    WeightMap out;
    for (const auto& [name, array] : weights) {
        // A stripped name overwrites and an unprefixed one only fills a gap. With the prefix
        // "model." and both "model.norm.weight" and "norm.weight" present, the prefixed tensor
        // wins whichever is visited first.
        if (name.starts_with(prefix)) out.insert_or_assign(name.substr(prefix.size()), array);
        else if (keepUnprefixed) out.emplace(name, array);
    }
    return out;
}

// Unlike stripPrefix, this leaves the prefix on the names it keeps.
WeightMap filterPrefix(const WeightMap& weights, const std::string& prefix) {
    WeightMap out;
    for (const auto& [name, array] : weights) {
        if (name.starts_with(prefix)) out.emplace(name, array);
    }
    return out;
}

void applyConv2dWeights(MLXCommon::Conv2d& layer, const std::string& p, const WeightMap& w, bool transposePyTorch) {
    WeightMap picked;
    if (const auto found = w.find(p + ".weight"); found != w.end()) {
        // The axis order {0, 2, 3, 1} moves the input channels last: a PyTorch kernel [64, 1, 3,
        // 3] becomes [64, 3, 3, 1]. The bias has one axis and needs no such step.
        picked.emplace("weight", transposePyTorch ? CWL::transposed(found->second, {0, 2, 3, 1}) : found->second);
    }
    if (const auto found = w.find(p + ".bias"); found != w.end()) picked.emplace("bias", found->second);
    // Only what this file holds is passed on, so weight and bias may come from different files,
    // and a file with neither leaves the layer untouched.
    if (!picked.empty()) layer.update(picked);
}

// Expects names without "audio_tower.". The transpose flag concerns the three convolutions alone.
void applyAudioEncoderComponents(Qwen3AudioEncoder& encoder, const WeightMap& w, bool transposeConv2dPyTorch) {
    applyConv2dWeights(encoder.conv2d1, "conv2d1", w, transposeConv2dPyTorch);
    applyConv2dWeights(encoder.conv2d2, "conv2d2", w, transposeConv2dPyTorch);
    applyConv2dWeights(encoder.conv2d3, "conv2d3", w, transposeConv2dPyTorch);
    CWL::applyLinearWeights(encoder.convOut, "conv_out", w);
    CWL::applyLayerNormWeights(encoder.lnPost, "ln_post", w);
    CWL::applyLinearWeights(encoder.proj1, "proj1", w);
    CWL::applyLinearWeights(encoder.proj2, "proj2", w);
    // The module decides how many layers are looked up. Tensors of further layers in the file are
    // not used, and layers the files lack keep their placeholders until the coverage check reports
    // them.
    for (std::size_t i = 0; i < encoder.layers.size(); ++i) {
        applyEncoderLayerWeights(*encoder.layers[i], "layers." + std::to_string(i), w);
    }
}

void applyQuantizedTextDecoderComponents(QuantizedTextModel& decoder, const WeightMap& w) {
    // Same choice as in applyQuantizedLinear: the checked variant is taken only when this file
    // holds the packed weight.
    if (has(w, "embed_tokens.weight")) CWL::applyCheckedQuantizedEmbeddingWeights(decoder.embedTokens, "embed_tokens", w);
    else CWL::applyQuantizedEmbeddingWeights(decoder.embedTokens, "embed_tokens", w);
    CWL::applyRMSNormWeights(decoder.norm, "norm", w);
    for (std::size_t i = 0; i < decoder.layers.size(); ++i) {
        applyQuantizedDecoderLayerWeights(*decoder.layers[i], "layers." + std::to_string(i), w);
    }
}

void loadWeights(Qwen3AudioEncoder& encoder, const std::filesystem::path& folder) {
    const auto files = safetensorFiles(folder);
    std::cout << "Found " << files.size() << " safetensor files\n";
    const Coverage coverage(encoder);
    const ExpectedTensors expected = expectedEncoderTensors(encoder.config);
    std::size_t tensors = 0;
    for (const auto& file : files) {
        std::cout << "Loading: " << file.filename().string() << "\n";
        const WeightMap all = loadSafetensors(file);
        // Runs on the unstripped names, which are the keys of expected, and before anything is
        // applied, so no tensor of a mismatching file reaches the encoder.
        checkTensors(all, expected, file);
        const WeightMap weights = stripPrefix(all, "audio_tower.", false);
        // A file holding only decoder tensors ends here.
        if (weights.empty()) continue;
        applyAudioEncoderComponents(encoder, weights, false);
        // Counts every tensor under the prefix, including ones the model has no use for, so the
        // printed total can exceed the number of parameters.
        tensors += weights.size();
    }
    coverage.check(encoder, "audio encoder");
    std::cout << "Applied weights to audio encoder (" << encoder.layers.size() << " layers, " << tensors
              << " tensors)" << std::endl;
}

void loadTextDecoderWeights(QuantizedTextModel& decoder, const std::filesystem::path& folder) {
    const auto files = safetensorFiles(folder);
    const Coverage coverage(decoder);
    const ExpectedTensors expected = expectedDecoderTensors(decoder.config);
    std::size_t tensors = 0;
    for (const auto& file : files) {
        const WeightMap all = loadSafetensors(file);
        const WeightMap weights = stripPrefix(all, "model.", false);
        // Skipping the tensor check as well loses nothing, since every expected decoder name
        // starts with "model.".
        if (weights.empty()) continue;
        // The packing checks first: a whole folder at another bit width is named as such.
        applyQuantizedTextDecoderComponents(decoder, weights);
        checkTensors(all, expected, file);
        tensors += weights.size();
    }
    // Can only run after the last file, because until then a missing parameter may still be on its
    // way.
    coverage.check(decoder, "text decoder");
    std::cout << "Applied weights to text decoder (" << decoder.layers.size() << " layers, " << tensors
              << " tensors)" << std::endl;
}

} // namespace WeightLoader

} // namespace Qwen3ASR
