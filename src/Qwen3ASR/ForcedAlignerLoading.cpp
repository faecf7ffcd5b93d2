// The forced aligner's packagings, its loader and the application of a checkpoint.
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "MLXCommon/CommonWeightLoader.h"
#include "Qwen3ASR/ForcedAligner.h"
#include "Qwen3ASR/WeightLoader.h"

namespace Qwen3ASR {

using MLXCommon::Array;
using MLXCommon::DType;
using MLXCommon::WeightLoadingError;
using MLXCommon::WeightMap;
namespace CWL = MLXCommon::CommonWeightLoader;

// --- Variants -------------------------------------------------------------------

namespace ForcedAlignerVariants {

std::string rawValue(ForcedAlignerVariant variant) {
    switch (variant) {
    case ForcedAlignerVariant::mlx4bit: return "quarnel/Qwen3-ForcedAligner-0.6B-4bit";
    case ForcedAlignerVariant::mlx5bit: return "quarnel/Qwen3-ForcedAligner-0.6B-5bit";
    case ForcedAlignerVariant::mlx8bit: return "quarnel/Qwen3-ForcedAligner-0.6B-8bit";
    case ForcedAlignerVariant::bf16: return "quarnel/Qwen3-ForcedAligner-0.6B-bf16";
    }
    // Reached only by a value cast in from outside the enumerators. The switch has no default, so
    // a compiler can warn when a new variant is left out.
    return {};
}

// Compares against allCases, so a new enumerator is found here only once it is listed there as
// well.
std::optional<ForcedAlignerVariant> fromRawValue(const std::string& value) {
    for (const auto variant : allCases) {
        if (rawValue(variant) == value) return variant;
    }
    return std::nullopt;
}

// An exact id wins; otherwise the order of the tests decides when a name holds several markers.
// For example "aligner-float-8bit" gives bf16, because the float markers are tried before the bit
// widths.
std::optional<ForcedAlignerVariant> detect(const std::string& id) {
    if (const auto exact = fromRawValue(id)) return exact;
    const auto has = [&](const char* part) { return id.find(part) != std::string::npos; };
    if (has("bf16") || has("float")) return ForcedAlignerVariant::bf16;
    if (has("8bit")) return ForcedAlignerVariant::mlx8bit;
    if (has("5bit")) return ForcedAlignerVariant::mlx5bit;
    if (has("4bit")) return ForcedAlignerVariant::mlx4bit;
    return std::nullopt;
}

bool usesFloatTextDecoder(ForcedAlignerVariant variant) { return variant == ForcedAlignerVariant::bf16; }

// bf16 falls to the default and also reports 4, so this number cannot tell it from mlx4bit.
// usesFloatTextDecoder makes that distinction.
int bits(ForcedAlignerVariant variant) {
    switch (variant) {
    case ForcedAlignerVariant::mlx5bit: return 5;
    case ForcedAlignerVariant::mlx8bit: return 8;
    default: return 4;
    }
}

// The variants differ only in bits. headDim is set outright because it does not follow from the
// width: 16 heads of 128 make 2048, while hiddenSize is 1024.
TextDecoderConfig textConfig(ForcedAlignerVariant variant) {
    TextDecoderConfig c;  // the 0.6B decoder: 1024 wide, 28 layers, 16/8 heads of 128
    c.vocabSize = 151936;
    c.hiddenSize = 1024;
    c.numLayers = 28;
    c.numHeads = 16;
    c.numKVHeads = 8;
    c.headDim = 128;
    c.intermediateSize = 3072;
    c.maxPositionEmbeddings = 65536;
    c.rmsNormEps = 1e-6f;
    c.ropeTheta = 1000000.0f;
    c.ropeScaling = std::nullopt;
    c.tieWordEmbeddings = true;
    c.groupSize = 64;
    c.bits = bits(variant);
    return c;
}

// Gives no value for a file that is absent, malformed or of another form, and does not throw for
// bad JSON, so the caller can fall back to the model id.
std::optional<ForcedAlignerVariant> detectPackaging(const std::filesystem::path& folder) {
    std::ifstream in(folder / "quantize_config.json");
    if (!in) return std::nullopt;
    // The false turns off parse exceptions; broken text comes back as a discarded value, tested on
    // the next line.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto q = json.find("quantization");
    if (q == json.end() || !q->is_object()) return std::nullopt;
    const auto b = q->find("bits");
    // Only a JSON integer counts: the string "4" and the number 4.0 are both refused.
    if (b == q->end() || !b->is_number_integer()) return std::nullopt;
    switch (b->get<std::int64_t>()) {
    case 0: return ForcedAlignerVariant::bf16;
    case 4: return ForcedAlignerVariant::mlx4bit;
    case 5: return ForcedAlignerVariant::mlx5bit;
    case 8: return ForcedAlignerVariant::mlx8bit;
    default: return std::nullopt;
    }
}

} // namespace ForcedAlignerVariants

// --- Loading --------------------------------------------------------------------

ForcedAlignerGeometry ForcedAlignerGeometry::published() {
    // The variant named here only fills in the bits, which fromPretrained overwrites with those of
    // the packaging it finds.
    return {Qwen3AudioEncoderConfig::forcedAligner(), ForcedAlignerVariants::textConfig(ForcedAlignerVariant::mlx4bit),
            Qwen3ForcedAligner::classifyNumDefault};
}

// The order matters: the files must be in the folder before the packaging can be read from it, and
// the packaging decides which decoder is constructed before tensors are applied. An exception at
// any step destroys the half-built aligner through its unique_ptr.
std::unique_ptr<Qwen3ForcedAligner> Qwen3ForcedAligner::fromPretrained(const std::string& modelId,
                                                                       const std::optional<std::filesystem::path>& cacheDir,
                                                                       bool offlineMode, const ProgressHandler& progress,
                                                                       const ForcedAlignerGeometry& geometry) {
    const auto report = [&](double fraction, const std::string& message) {
        if (progress) progress(fraction, message);
    };
    report(0.0, "Downloading model...");
    const std::filesystem::path folder =
        cacheDir ? *cacheDir : AudioCommon::HuggingFaceDownloader::getCacheDirectory(modelId, std::nullopt, "sorvelin");
    // The downloader's fraction is scaled into the first 0.8 of the whole, so half a download
    // reports 0.4.
    AudioCommon::HuggingFaceDownloader::downloadWeights(
        modelId, folder, {"vocab.json", "merges.txt", "tokenizer_config.json", "quantize_config.json"}, offlineMode, {},
        [&](double p) { report(p * 0.8, "Downloading weights..."); });

    report(0.8, "Loading tokenizer...");
    // The folder's own description beats the name: bits 8 in the file builds the 8-bit decoder
    // even under an id ending in "4bit". With neither to go by, 4-bit is assumed.
    const ForcedAlignerVariant variant = ForcedAlignerVariants::detectPackaging(folder)
                                             .value_or(ForcedAlignerVariants::detect(modelId)
                                                           .value_or(ForcedAlignerVariant::mlx4bit));
    // Works on a copy, since the geometry belongs to the caller and its bits must give way to the
    // packaging's.
    TextDecoderConfig text = geometry.text;
    text.bits = ForcedAlignerVariants::bits(variant);
    auto aligner = std::make_unique<Qwen3ForcedAligner>(geometry.audio, text, geometry.classifyNum,
                                                        ForcedAlignerVariants::usesFloatTextDecoder(variant));
    // A folder without a vocabulary still loads; the tokenizer pointer is then left unset.
    if (std::filesystem::exists(folder / "vocab.json")) {
        auto loaded = std::make_shared<AudioCommon::Qwen3Tokenizer>();
        loaded->load(folder / "vocab.json");
        aligner->tokenizer = std::move(loaded);
    }
    report(0.85, "Loading audio encoder weights...");
    WeightLoader::loadForcedAlignerWeights(*aligner, folder);
    report(1.0, "Ready");
    return aligner;
}

namespace WeightLoader {

namespace {

// Names are relative to "model.", which the caller has already stripped. This runs once for each
// file with decoder tensors, so w may hold only some of the names; whether everything arrived is
// decided afterwards by Coverage::check.
void applyFloatTextDecoderComponents(FloatTextModel& decoder, const WeightMap& w) {
    CWL::applyEmbeddingWeights(decoder.embedTokens, "embed_tokens", w);
    CWL::applyRMSNormWeights(decoder.norm, "norm", w);
    for (std::size_t i = 0; i < decoder.layers.size(); ++i) {
        auto& layer = *decoder.layers[i];
        const std::string p = "layers." + std::to_string(i);
        CWL::applyLinearWeights(layer.selfAttn.qProj, p + ".self_attn.q_proj", w);
        CWL::applyLinearWeights(layer.selfAttn.kProj, p + ".self_attn.k_proj", w);
        CWL::applyLinearWeights(layer.selfAttn.vProj, p + ".self_attn.v_proj", w);
        CWL::applyLinearWeights(layer.selfAttn.oProj, p + ".self_attn.o_proj", w);
        CWL::applyRMSNormWeights(layer.selfAttn.qNorm, p + ".self_attn.q_norm", w);
        CWL::applyRMSNormWeights(layer.selfAttn.kNorm, p + ".self_attn.k_norm", w);
        CWL::applyRMSNormWeights(layer.inputLayerNorm, p + ".input_layernorm", w);
        CWL::applyRMSNormWeights(layer.postAttentionLayerNorm, p + ".post_attention_layernorm", w);
        CWL::applyLinearWeights(layer.mlp.gateProj, p + ".mlp.gate_proj", w);
        CWL::applyLinearWeights(layer.mlp.upProj, p + ".mlp.up_proj", w);
        CWL::applyLinearWeights(layer.mlp.downProj, p + ".mlp.down_proj", w);
    }
}

// The checkpoint name of a module path: "layers.3.selfAttn.qProj.scales" under "model."
// is "model.layers.3.self_attn.q_proj.scales".
std::string checkpointName(const std::string& prefix, const std::string& path) {
    // The general rule would turn these two into "input_layer_norm" and
    // "post_attention_layer_norm", but the checkpoint writes "layernorm" as one word.
    static const std::map<std::string, std::string> irregular{{"inputLayerNorm", "input_layernorm"},
                                                              {"postAttentionLayerNorm", "post_attention_layernorm"}};
    std::string out = prefix;
    std::size_t from = 0;
    // Handles one dot-separated part per round. For "norm.weight" (11 characters) the dot is at 4,
    // so the next part starts at 5; there the search finds nothing, dot becomes 11, from becomes
    // 12 and the loop ends.
    while (from <= path.size()) {
        const std::size_t dot = std::min(path.find('.', from), path.size());
        const std::string part = path.substr(from, dot - from);
        if (const auto found = irregular.find(part); found != irregular.end()) {
            out += found->second;
        } else {
            for (const char c : part) {
                // Each capital becomes an underscore and its small letter, so "qProj" gives
                // "q_proj". The cast is needed because a negative char is not a valid argument to
                // isupper or tolower.
                if (std::isupper(static_cast<unsigned char>(c))) {
                    out += '_';
                    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
            }
        }
        if (dot < path.size()) out += '.';
        from = dot + 1;
    }
    return out;
}

// Any of these types fits a floating-point placeholder, so a checkpoint may store another
// precision than the one the module was built with.
bool isFloat(DType t) { return t == DType::float32 || t == DType::float16 || t == DType::bfloat16; }

// Every parameter's placeholder, to tell afterwards which ones a tensor replaced and
// whether that tensor has the placeholder's shape and kind.
class Coverage {
public:
    // Must run before any tensor is applied, because it records the buffer each parameter has at
    // this moment. The entries point into the module, which therefore has to outlive this object.
    void add(const std::string& prefix, MLXCommon::Module& module) {
        for (const auto& [path, parameter] : module.parameters()) {
            entries_.push_back({checkpointName(prefix, path), parameter, parameter->data(), parameter->shape(),
                                parameter->dtype()});
        }
    }
    // Throws for the first parameter left as it was or replaced by a tensor that does not fit.
    void check() const {
        // Counts the entries that passed, in the order they were added, so the error message shows
        // how far the checkpoint got.
        std::size_t applied = 0;
        for (const auto& e : entries_) {
            // A parameter whose buffer is still the recorded one was never assigned a tensor.
            if (e.parameter->data() == e.placeholder) {
                throw WeightLoadingError::missingRequiredWeight(e.name + " (" + std::to_string(applied) + " of " +
                                                                std::to_string(entries_.size()) +
                                                                " parameters applied before it)");
            }
            const Array& found = *e.parameter;
            // A uint32 placeholder stands for packed quantized values and accepts nothing else.
            // This is what catches a float checkpoint loaded into a quantized decoder of matching
            // shapes, or the reverse.
            const bool kindFits = e.dtype == DType::uint32 ? found.dtype() == DType::uint32 : isFloat(found.dtype());
            if (found.shape() != e.shape || !kindFits) {
                throw WeightLoadingError::incompatibleWeights(
                    e.name + ": expected " + MLXCommon::shapeText(e.shape) + " " +
                    (e.dtype == DType::uint32 ? "uint32 (packed)" : "floating-point") + ", got " +
                    MLXCommon::shapeText(found.shape()) + " " + MLXCommon::dtypeName(found.dtype()));
            }
            ++applied;
        }
    }

private:
    // What a parameter looked like before loading. The placeholder address is only compared, not
    // read through; shape and dtype are copies, since the parameter itself will have changed by
    // the time of the check.
    struct Entry {
        std::string name;
        const Array* parameter;
        const void* placeholder;
        MLXCommon::Shape shape;
        DType dtype;
    };
    std::vector<Entry> entries_;
};

} // namespace

// Records all placeholders first, then applies file after file, and judges completeness only at
// the end, because a module's tensors may be spread over several files. When it throws, the
// aligner may be left partly filled, so it should be discarded.
void loadForcedAlignerWeights(Qwen3ForcedAligner& aligner, const std::filesystem::path& folder) {
    FloatTextModel* floatDecoder = aligner.floatDecoder();
    QuantizedTextModel* quantizedDecoder = aligner.quantizedDecoder();
    Coverage coverage;
    coverage.add("audio_tower.", aligner.audioEncoder);
    if (floatDecoder) coverage.add("model.", *floatDecoder);
    if (quantizedDecoder) coverage.add("model.", *quantizedDecoder);
    coverage.add("lm_head.", aligner.classifyHead);

    const auto files = safetensorFiles(folder);
    std::size_t audio = 0, text = 0, head = 0;
    for (const auto& file : files) {
        std::cout << "Loading: " << file.filename().string() << "\n";
        // Done before the prefixes below are looked for, so that "thinker.audio_tower." names are
        // recognised as well.
        const WeightMap all = stripPrefix(loadSafetensors(file), "thinker.", true);
        try {
            // A file without encoder tensors skips this branch, as one without decoder tensors
            // skips the next.
            if (const WeightMap part = stripPrefix(all, "audio_tower.", false); !part.empty()) {
                applyAudioEncoderComponents(aligner.audioEncoder, part, true);
                audio += part.size();
            }
            if (const WeightMap part = stripPrefix(all, "model.", false); !part.empty()) {
                // Exactly one of the two decoders is set, so only one of these lines acts.
                if (quantizedDecoder) applyQuantizedTextDecoderComponents(*quantizedDecoder, part);
                if (floatDecoder) applyFloatTextDecoderComponents(*floatDecoder, part);
                text += part.size();
            }
        } catch (const MLXCommon::QuantizedWeightMismatch& mismatch) {
            // Rethrown as the loader's own error type with the file name in front, so that callers
            // need not know the inner exceptions.
            throw WeightLoadingError::incompatibleWeights(file.filename().string() + ": " + mismatch.what());
        } catch (const std::invalid_argument& bad) {
            // A convolution weight that is not four-dimensional cannot be transposed.
            throw WeightLoadingError::incompatibleWeights(file.filename().string() + ": " + bad.what());
        }
        // The names keep their prefix here, unlike the two parts above, because applyLinearWeights
        // is given "lm_head" and looks up the full name.
        if (const WeightMap part = filterPrefix(all, "lm_head."); !part.empty()) {
            CWL::applyLinearWeights(aligner.classifyHead, "lm_head", part);
            head += part.size();
        }
    }
    // Runs before prepare, so the quantized decoder is not prepared from placeholders or from
    // tensors of the wrong shape.
    coverage.check();
    if (quantizedDecoder) quantizedDecoder->prepare();

    // These are the tensors found under each prefix, summed over the files, not the number of
    // parameters replaced.
    std::cout << "Audio tower: " << audio << ", Text decoder: " << text << ", Classify head: " << head << "\n";
    std::cout << "Applied audio encoder weights (" << aligner.audioEncoder.layers.size() << " layers)\n";
    if (quantizedDecoder) {
        std::cout << "Applied quantized text decoder weights (" << quantizedDecoder->layers.size() << " layers)\n";
    } else if (floatDecoder) {
        std::cout << "Applied float text decoder weights (" << floatDecoder->layers.size() << " layers)\n";
    }
    std::cout << "Applied classify head weights" << std::endl;
}

} // namespace WeightLoader

} // namespace Qwen3ASR
