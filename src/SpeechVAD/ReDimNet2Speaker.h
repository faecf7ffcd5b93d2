#pragma once
// The ReDimNet2-B6 speaker identity model: exactly six seconds of 16 kHz samples (tiled
// or centre-cropped from at least two, or 0.6 for short utterances) to a unit-norm
// 192-value embedding, on a compiled model whose config.json must match. No
// compiled-model runtime exists here, so it loads only with a runtime the caller hands in.
//
//   auto model = ReDimNet2SpeakerModel::fromPretrained(ReDimNet2SpeakerModel::defaultModelId, folder, true, {}, rt);
//   std::vector<float> id = model->embed(samples, 48000);       // throws AudioModelError
//
// One caller at a time; everything runs on the caller's thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SpeechVAD/CompiledModels.h"
#include "SpeechVAD/ModelLoading.h"

namespace SpeechVAD {

struct ReDimNet2ModelConfiguration {
    std::string modelType;
    int sampleRate = 0;
    int inputSamples = 0;
    int embeddingDimension = 0;
    std::string inputName;
    std::string outputName;
    std::string compiledModel;
    friend bool operator==(const ReDimNet2ModelConfiguration&, const ReDimNet2ModelConfiguration&) = default;
};

class ReDimNet2SpeakerModel {
public:
    static constexpr const char* defaultModelId = "quarnel/ReDimNet2-B6-CoreML";
    static constexpr int inputSampleRate = 16000;
    static constexpr int inputSampleCount = 96000;
    static constexpr int minimumSampleCount = 32000;
    static constexpr int minimumShortUtteranceSampleCount = 9600;
    static constexpr int embeddingDimension = 192;

    static std::shared_ptr<ReDimNet2SpeakerModel> fromPretrained(
        const std::string& modelId = defaultModelId, const std::optional<std::filesystem::path>& cacheDir = std::nullopt,
        bool offlineMode = false, const ProgressHandler& progressHandler = {},
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);

    explicit ReDimNet2SpeakerModel(std::shared_ptr<PredictingModel> model);

    // Decodes config.json and checks it against the accepted values.
    static ReDimNet2ModelConfiguration decodeConfiguration(std::string_view bytes);

    std::vector<float> embed(const std::vector<float>& audio, int sampleRate);
    std::vector<float> embedShortUtterance(const std::vector<float>& audio, int sampleRate);
    void prewarm();

    static float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

    // The steps apart: 96000 samples from at least `minimum` finite ones, and one prediction.
    static std::vector<float> preparedAudio(const std::vector<float>& samples, int minimum);
    std::vector<float> predict(const std::vector<float>& samples);

private:
    std::vector<float> embed(const std::vector<float>& audio, int sampleRate, int minimum);

    std::shared_ptr<PredictingModel> model_;
};

} // namespace SpeechVAD
