#pragma once
// Offline voice activity over the segmentation network: windows slid over the
// recording, speech = any speaker active, overlapping windows averaged frame by frame,
// then hysteresis and minimum durations.
//
//   auto vad = PyannoteVADModel::fromPretrained(PyannoteVADModel::defaultModelId, VADConfig::defaultConfig());
//   auto segments = vad->detectSpeech(samples, 16000);
//
// One caller at a time; one window's computation exists at a time.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "AudioCommon/AudioModels.h"
#include "SpeechVAD/Configuration.h"
#include "SpeechVAD/ModelLoading.h"
#include "SpeechVAD/Segmentation.h"

namespace SpeechVAD {

using AudioCommon::SpeechSegment;

class PyannoteVADModel : public AudioCommon::VoiceActivityDetectionModel, public AudioCommon::ModelMemoryManageable {
public:
    static constexpr const char* defaultModelId = "quarnel/Pyannote-Segmentation-MLX";

    static std::shared_ptr<PyannoteVADModel> fromPretrained(
        const std::string& modelId = defaultModelId, const VADConfig& vadConfig = VADConfig::defaultConfig(),
        const std::optional<std::filesystem::path>& cacheDir = std::nullopt, bool offlineMode = false,
        const ProgressHandler& progressHandler = {});

    PyannoteVADModel(std::shared_ptr<SegmentationModel> model, const SegmentationConfig& segConfig,
                     const VADConfig& vadConfig);

    int inputSampleRate() const override { return segConfig_.sampleRate(); }
    std::vector<SpeechSegment> detectSpeech(const std::vector<float>& audio, int sampleRate) override;

    // Frames one window yields, from the network's geometry (589 for 10 s at 16 kHz).
    int framesPerWindow() const;
    std::int64_t windowSamples() const;

    bool isLoaded() const override { return loaded_; }
    void unload() override;
    std::int64_t memoryFootprint() const override;

    const VADConfig& vadConfig() const { return vadConfig_; }
    const SegmentationConfig& segConfig() const { return segConfig_; }
    const std::shared_ptr<SegmentationModel>& model() const { return model_; }

private:
    std::shared_ptr<SegmentationModel> model_;
    VADConfig vadConfig_;
    SegmentationConfig segConfig_;
    bool loaded_ = true;
};

} // namespace SpeechVAD
