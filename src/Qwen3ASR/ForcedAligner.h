#pragma once
// The Qwen3 forced aligner on the CPU: start and end times for every word of a known
// transcript. The audio encoder's embeddings stand in for the audio placeholders of a
// chat prompt, the transcript follows with a timestamp slot before and after every word,
// and a classifier reads a time class (0.08 s steps) at every slot.
//
//   auto aligner = Qwen3ForcedAligner::fromPretrained("quarnel/Qwen3-ForcedAligner-0.6B-4bit", folder, true);
//   auto words = aligner->align(samples, "こんにちは、世界。", 16000, "Japanese");
//   auto more = aligner->alignLong(samples, transcript, 16000, "English");   // several passes
//
// Alignment never throws: a problem prints one line on standard output and gives [].
// Loading throws. One call at a time per aligner; everything runs on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "AudioCommon/Qwen3Tokenizer.h"
#include "MLXCommon/Layers.h"
#include "Qwen3ASR/AudioEncoder.h"
#include "Qwen3ASR/Configuration.h"
#include "Qwen3ASR/FloatTextDecoder.h"
#include "Qwen3ASR/TextPreprocessing.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"

namespace Qwen3ASR {

using AudioCommon::AlignedWord;

enum class ForcedAlignerVariant { mlx4bit, mlx5bit, mlx8bit, bf16 };

namespace ForcedAlignerVariants {
inline constexpr ForcedAlignerVariant allCases[] = {ForcedAlignerVariant::mlx4bit, ForcedAlignerVariant::mlx5bit,
                                                    ForcedAlignerVariant::mlx8bit, ForcedAlignerVariant::bf16};
std::string rawValue(ForcedAlignerVariant variant);
// Exactly the four model ids.
std::optional<ForcedAlignerVariant> fromRawValue(const std::string& rawValue);
// First match: a raw value, "bf16", "float", "8bit", "5bit", "4bit" (case-sensitive).
std::optional<ForcedAlignerVariant> detect(const std::string& modelId);
bool usesFloatTextDecoder(ForcedAlignerVariant variant);
int bits(ForcedAlignerVariant variant);
TextDecoderConfig textConfig(ForcedAlignerVariant variant);
// From "quantize_config.json" ("quantization"/"bits": 0, 4, 5 or 8); anything else none.
std::optional<ForcedAlignerVariant> detectPackaging(const std::filesystem::path& folder);
} // namespace ForcedAlignerVariants

// The networks' sizes a loader builds; the packaging then sets the decoder's bits.
struct ForcedAlignerGeometry {
    Qwen3AudioEncoderConfig audio;
    TextDecoderConfig text;
    int classifyNum;
    // The published 0.6B aligner: the forcedAligner encoder preset, the decoder table of
    // ForcedAlignerVariants::textConfig, 5000 classes.
    static ForcedAlignerGeometry published();
};

class Qwen3ForcedAligner : public AudioCommon::ForcedAlignmentModel {
public:
    static constexpr int classifyNumDefault = 5000;
    static constexpr int sampleRate16k = 16000;

    using ProgressHandler = std::function<void(double fraction, const std::string& message)>;
    using LongProgressHandler = std::function<void(const std::string& message)>;
    // One alignment pass, as align(audio, text, sampleRate, language).
    using AlignFunction = std::function<std::vector<AlignedWord>(std::span<const float> audio, const std::string& text,
                                                                 int sampleRate, const std::string& language)>;

    Qwen3ForcedAligner(const Qwen3AudioEncoderConfig& audioConfig, const TextDecoderConfig& textConfig,
                       int classifyNum, bool useFloatTextDecoder);

    // Fetches (or, offline, finds) the checkpoint, picks the packaging, loads the
    // tokenizer when "vocab.json" is there and applies every tensor. Throws the cache
    // folder's and the downloader's errors, TokenizerError, the checkpoint reader's
    // errors and WeightLoadingError for a tensor missing or not of the packaging's form.
    static std::unique_ptr<Qwen3ForcedAligner> fromPretrained(
        const std::string& modelId = "quarnel/Qwen3-ForcedAligner-0.6B-4bit",
        const std::optional<std::filesystem::path>& cacheDir = std::nullopt, bool offlineMode = false,
        const ProgressHandler& progressHandler = {}, const ForcedAlignerGeometry& geometry = ForcedAlignerGeometry::published());

    std::vector<AlignedWord> align(std::span<const float> audio, const std::string& text, int sampleRate,
                                   const std::string& language) const;
    // ForcedAlignmentModel: "English" when no language is given.
    std::vector<AlignedWord> align(const std::vector<float>& audio, const std::string& text, int sampleRate,
                                   const std::optional<std::string>& language) override;

    std::vector<AlignedWord> alignLong(std::span<const float> audio, const std::string& text, int sampleRate,
                                       const std::string& language, const LongProgressHandler& progress = {}) const;
    // The several-pass logic over any single pass; `tokenizer` places the words in the
    // transcript (without one the pass itself reports the problem).
    static std::vector<AlignedWord> alignLong(const AlignFunction& align,
                                              const AudioCommon::TokenizerProtocol* tokenizer,
                                              std::span<const float> audio, const std::string& text, int sampleRate,
                                              const std::string& language, const LongProgressHandler& progress = {});

    static std::vector<AlignedWord> offsetWords(const std::vector<AlignedWord>& words, float offset);

    // The classes read at the slots before clamping and repair (for tests and debugging).
    std::vector<int> rawClasses(std::span<const float> audio16k, const SlottedText& slotted) const;

    mutable Qwen3AudioEncoder audioEncoder;  // caches its position tables
    std::unique_ptr<ForcedAlignerTextDecoding> textDecoder;
    MLXCommon::Linear classifyHead;
    WhisperFeatureExtractor featureExtractor;
    std::shared_ptr<const AudioCommon::TokenizerProtocol> tokenizer;
    Qwen3ASRConfig config;

    // The decoder behind textDecoder, by kind (exactly one is set).
    FloatTextModel* floatDecoder() const;
    QuantizedTextModel* quantizedDecoder() const;

    // Positions a prompt may hold; longer transcripts are refused with a line.
    static constexpr std::int64_t maximumSequenceLength = 8192;
};

namespace WeightLoader {
// Applies every checkpoint file of the folder (sorted) to the aligner: "audio_tower."
// to the encoder (PyTorch convolution order transposed), "model." to the decoder,
// "lm_head." to the classifier, a leading "thinker." removed first. Afterwards every
// parameter must have been replaced by a tensor of its shape and kind, else
// WeightLoadingError names the first tensor that is missing or does not fit.
void loadForcedAlignerWeights(Qwen3ForcedAligner& aligner, const std::filesystem::path& folder);
} // namespace WeightLoader

} // namespace Qwen3ASR
