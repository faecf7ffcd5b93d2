#pragma once
// The on-device Qwen3-ASR recogniser: feature extractor, audio encoder, quantised text
// decoder and tokenizer of one model folder, loaded offline (or after a download), and
// samples to text.
//
//   auto model = MLX::Qwen3ASRModel::fromPretrained("quarnel/Qwen3-ASR-0.6B-MLX-8bit", folder, true);
//   std::string text = model->transcribeCheckingCancellation(samples, 16000, options, stop);
//   model->unload();
//
// The size and bit width come from the identifier and pick built-in presets; the
// folder's config.json is not read, but its quantised weights must match the bit width.
// One transcription at a time per model, never concurrent with unload().

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/AudioModels.h"
#include "AudioCommon/Qwen3Tokenizer.h"
#include "Qwen3ASR/AudioEncoder.h"
#include "Qwen3ASR/CacheLimit.h"
#include "Qwen3ASR/Decoding.h"
#include "Qwen3ASR/Qwen3ASRModel.h"
#include "Qwen3ASR/TextDecoder.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"

namespace Qwen3ASR {

class CoreMLASREncoder;

enum class ASRModelSize { small, large };

namespace ASRModelSizes {
// large when the identifier contains "1.7B" or "1.7b".
ASRModelSize detect(const std::string& modelId);
// 8, 5 or 4 from "8bit"/"8-bit", "5bit"/"5-bit", "4bit"/"4-bit" (any case, in that
// order); without a marker 8 for a large identifier and 4 for a small one.
int detectBits(const std::string& modelId);
std::string defaultModelId(ASRModelSize size);
const Qwen3AudioEncoderConfig& audioConfig(ASRModelSize size);
// 5 and 8 kept, anything else is 4.
const TextDecoderConfig& textConfig(ASRModelSize size, int bits = 4);
// The array-cache ceiling for a machine of `physicalMemory` bytes.
std::int64_t cacheCeiling(ASRModelSize size, std::uint64_t physicalMemory);
} // namespace ASRModelSizes

namespace MLX {

using LoadProgressHandler = std::function<void(double fraction, const std::string& status)>;

class Qwen3ASRModel final : public Qwen3ASR::Qwen3ASRModel,
                            public AudioCommon::ModelMemoryManageable,
                            public AudioCommon::SpeechRecognitionModel {
public:
    static constexpr const char* defaultModelId = "quarnel/Qwen3-ASR-0.6B-MLX-4bit";
    static constexpr const char* largeModelId = "quarnel/Qwen3-ASR-1.7B-MLX-8bit";
    static constexpr const char* coreMLModelId = "quarnel/Qwen3-ASR-CoreML";

    Qwen3ASRModel(const Qwen3AudioEncoderConfig& audioConfig, const TextDecoderConfig& textConfig);

    // Throws the cache-folder and downloader errors, TokenizerError, WeightLoadingError
    // (no safetensors files, a missing tensor) and AudioModelError when the quantised
    // weights are not packed at the identifier's bit width or a tensor's shape or element
    // type does not fit the geometry.
    static std::unique_ptr<Qwen3ASRModel> fromPretrained(const std::string& modelId,
                                                         const std::optional<std::filesystem::path>& cacheDir,
                                                         bool offlineMode, const LoadProgressHandler& progress = {});

    // Tokenizer (when vocab.json exists), encoder and decoder from the folder.
    void loadComponents(const std::filesystem::path& folder, const LoadProgressHandler& progress = {});

    // Throws Platform::CancellationError when `stop` is requested (before any work, after
    // the features, before the prefill and before every decoding step), and
    // AudioModelError for audio it cannot recognise (see unusableAudio) or an unloaded model.
    std::string transcribeCheckingCancellation(std::span<const float> audio, int sampleRate,
                                               const Qwen3DecodingOptions& options, std::stop_token stop) override;
    // Without cancellation; audio it cannot recognise gives "".
    std::string transcribe(std::span<const float> audio, int sampleRate, const Qwen3DecodingOptions& options);
    std::string transcribe(std::span<const float> audio, int sampleRate, const std::optional<std::string>& language,
                           int maxTokens, const std::optional<std::string>& context);
    // The core of the entries above: `checkCancellation` runs before any work, after the
    // features, before the prefill and before every decoding step.
    std::string transcribe(std::span<const float> audio, int sampleRate, const Qwen3DecodingOptions& options,
                           const CancellationCheck& checkCancellation);
    // Hybrid: the compiled encoder's valid rows decoded greedily by this model's text
    // decoder (default options). Throws the encoder's errors and AudioModelError for
    // audio it cannot recognise; without a text decoder it
    // returns "[CoreML encoded: <shape> length=<n>] - Text decoder not loaded".
    std::string transcribe(std::span<const float> audio, int sampleRate, const std::optional<std::string>& language,
                           int maxTokens, CoreMLASREncoder& coremlEncoder);
    // Several clips, one text each in input order (see Batch.cpp); a clip it cannot
    // recognise gives "" as in transcribe().
    std::vector<std::string> transcribeBatch(const std::vector<std::vector<float>>& audios, int sampleRate,
                                             const std::optional<std::string>& language = std::nullopt,
                                             std::optional<int> maxTokens = std::nullopt,
                                             const std::optional<std::string>& context = std::nullopt,
                                             const Qwen3DecodingOptions& options = {});

    // SpeechRecognitionModel
    int inputSampleRate() const override { return 16000; }
    std::string transcribe(const std::vector<float>& audio, int sampleRate,
                           const std::optional<std::string>& language) override;

    // ModelMemoryManageable and the engine's interface
    bool isLoaded() const override { return isLoaded_; }
    void unload() noexcept override;
    std::int64_t memoryFootprint() const override;

    const Qwen3TextDecoder* textDecoder() const override { return textDecoder_.get(); }
    QuantizedTextModel* decoder() const { return textDecoder_.get(); }
    void setTextDecoder(std::unique_ptr<QuantizedTextModel> decoder) { textDecoder_ = std::move(decoder); }
    const TextDecoderConfig& textConfig() const { return textConfig_; }
    Qwen3AudioEncoder& audioEncoder() { return audioEncoder_; }
    const WhisperFeatureExtractor& featureExtractor() const { return featureExtractor_; }
    const AudioCommon::Qwen3Tokenizer* tokenizer() const { return tokenizer_.get(); }
    bool holdsCacheLease() const { return lease_ != nullptr; }
    void setCacheLease(std::unique_ptr<Qwen3ASRCacheLimitCoordinator::Lease> lease) { lease_ = std::move(lease); }

private:
    // [1, N, outputDim] for 16 kHz-or-other samples.
    MLXCommon::Array encode(std::span<const float> audio, int sampleRate, const CancellationCheck& check);

    Qwen3AudioEncoder audioEncoder_;
    WhisperFeatureExtractor featureExtractor_;
    std::unique_ptr<QuantizedTextModel> textDecoder_;
    std::shared_ptr<AudioCommon::Qwen3Tokenizer> tokenizer_;
    TextDecoderConfig textConfig_;
    bool isLoaded_ = true;
    std::unique_ptr<Qwen3ASRCacheLimitCoordinator::Lease> lease_;
};

// The longest audio recognised: 20 minutes, the feature extractor's 120000 frames.
inline constexpr std::uint64_t maximumAudioSeconds = 1200;
// Why audio cannot be recognised (rate below 1, longer than the maximum at its declared
// rate, samples that are not finite, less than one feature frame), or nothing. Every
// entry applies it before any resampling.
std::optional<std::string> unusableAudio(std::span<const float> audio, int sampleRate);

// What a recording's options become: above the threshold, with no n-gram ban set,
// the long-input n-gram size is banned.
Qwen3DecodingOptions effectiveOptions(const Qwen3DecodingOptions& options, std::size_t samples, int sampleRate);
// fromPretrained's error for a folder whose quantised weights are packed at another bit
// width than the identifier names; `mismatch` is the loader's error.
AudioCommon::AudioModelError bitWidthMismatch(const std::string& modelId, const std::filesystem::path& folder,
                                              std::exception_ptr mismatch);
// "[Audio encoded: [1, 13, 1024]] - Text decoder not loaded"
std::string missingDecoderText(const MLXCommon::Shape& embeddings);

} // namespace MLX

} // namespace Qwen3ASR
