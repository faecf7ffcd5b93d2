#pragma once
// Qwen3-ASR with its audio encoder and text decoder as compiled models: the chat
// prompt's prefix, the encoder's rows in chunks of T, the suffix, then greedy decoding
// one compiled step at a time.
//
//   auto model = CoreMLASRModel::fromPretrained(encoderId, decoderId, tokenizerId, units, units, folder, true);
//   std::string text = model->transcribe(samples, 16000, "English");        // never throws
//   std::string same = model->transcribeWithoutMLX(samples, 16000, "English", 448);
//
// One transcription at a time (one decoder sequence); calls block on the models.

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
#include "Qwen3ASR/CoreMLEncoder.h"
#include "Qwen3ASR/CoreMLTextDecoder.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"

namespace Qwen3ASR {

class CoreMLASRModel : public AudioCommon::SpeechRecognitionModel {
public:
    CoreMLASRModel(std::unique_ptr<CoreMLASREncoder> encoder, std::unique_ptr<CoreMLTextDecoder> decoder);

    virtual void warmUp();
    // Throws the encoder's and decoder's errors, and inferenceFailed for maxTokens < 1.
    virtual std::string transcribe(std::span<const float> audio, int sampleRate,
                                   const std::optional<std::string>& language, int maxTokens);
    virtual std::string transcribeWithoutMLX(std::span<const float> audio, int sampleRate,
                                             const std::optional<std::string>& language, int maxTokens);

    // SpeechRecognitionModel: 448 tokens; an error becomes "[CoreML error: <description>]".
    int inputSampleRate() const override { return 16000; }
    std::string transcribe(const std::vector<float>& audio, int sampleRate,
                           const std::optional<std::string>& language) override;
    std::string transcribeBackgroundSafe(const std::vector<float>& audio, int sampleRate,
                                         const std::optional<std::string>& language);

    static std::unique_ptr<CoreMLASRModel> fromPretrained(
        const std::string& encoderModelId, const std::string& decoderModelId, const std::string& tokenizerModelId,
        AudioCommon::MLComputeUnits encoderComputeUnits, AudioCommon::MLComputeUnits decoderComputeUnits,
        const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
        const CoreMLProgressHandler& progressHandler = {}, const CoreMLRuntime& runtime = {});

    // The profile's duration: the shortest decimal that reads back as the same double.
    static std::string durationText(double seconds);

    const std::unique_ptr<CoreMLASREncoder> encoder;
    const std::unique_ptr<CoreMLTextDecoder> decoder;
    WhisperFeatureExtractor featureExtractor;

private:
    struct Timings;
    // Prefix, audio rows, suffix, decoding; the tokens generated. `audioRows` gives
    // the flat rows once the prefix is in the cache.
    std::vector<std::int32_t> decode(const std::function<std::vector<float>()>& audioRows, std::int64_t count,
                       const std::optional<std::string>& language, int maxTokens, Timings* timings);

    std::shared_ptr<AudioCommon::Qwen3Tokenizer> tokenizer_;
};

} // namespace Qwen3ASR
