/*
 * Finds speech in a recording by running a segmentation network over fixed-length windows.
 * fromPretrained fetches and loads the weights; detectSpeech then brings the audio to the
 * network's rate, asks VADPipeline for window positions, collects one list of frame probabilities
 * per window and hands the lists back to the pipeline to be merged and cut into segments.
 * windowSamples sets both the buffer length and the frame count, so the two agree. After unload,
 * loaded_ stays false and detectSpeech returns no segments.
 */
#include "SpeechVAD/PyannoteVADModel.h"

#include <algorithm>

#include "AudioCommon/AudioFileLoader.h"
#include "SpeechVAD/VADPipeline.h"
#include "SpeechVAD/WeightLoading.h"

namespace SpeechVAD {

using MLXCommon::Array;

std::shared_ptr<PyannoteVADModel> PyannoteVADModel::fromPretrained(const std::string& modelId,
                                                                   const VADConfig& vadConfig,
                                                                   const std::optional<std::filesystem::path>& cacheDir,
                                                                   bool offlineMode, const ProgressHandler& progress) {
    checkModelId(modelId);
    if (progress) progress(0.0, "Downloading model...");
    const auto folder = modelFolder(modelId, cacheDir);
    downloadModel(modelId, folder, {}, offlineMode, progress, "Downloading weights...");
    if (progress) progress(0.8, "Loading model...");
    const SegmentationConfig& config = SegmentationConfig::defaultConfig();
    auto network = std::make_shared<SegmentationModel>(config);
    SegmentationWeightLoader::loadWeights(*network, folder);
    if (progress) progress(1.0, "Ready");
    return std::make_shared<PyannoteVADModel>(std::move(network), config, vadConfig);
}

PyannoteVADModel::PyannoteVADModel(std::shared_ptr<SegmentationModel> model, const SegmentationConfig& segConfig,
                                   const VADConfig& vadConfig)
    : model_(std::move(model)), vadConfig_(vadConfig), segConfig_(segConfig) {}

std::int64_t PyannoteVADModel::windowSamples() const {
    // The product is truncated to whole samples: 16000 Hz times 10 s gives 160000.
    return static_cast<std::int64_t>(static_cast<float>(segConfig_.sampleRate()) * vadConfig_.windowDuration);
}

int PyannoteVADModel::framesPerWindow() const { return static_cast<int>(model_->frameCount(windowSamples())); }

std::vector<SpeechSegment> PyannoteVADModel::detectSpeech(const std::vector<float>& audio, int sampleRate) {
    const int rate = segConfig_.sampleRate();
    const std::vector<float> samples =
        sampleRate == rate ? audio : AudioCommon::AudioFileLoader::resample(audio, sampleRate, rate);
    const int frames = framesPerWindow();
    // A window too short for the network, or weights already released: nothing can be found.
    if (frames <= 0 || !loaded_) return {};
    const VADPipeline pipeline(vadConfig_, rate, frames);
    const auto positions = pipeline.windowPositions(static_cast<std::int64_t>(samples.size()));
    if (positions.empty()) return {};
    const std::int64_t length = windowSamples();
    std::vector<std::vector<float>> windowProbs;
    windowProbs.reserve(positions.size());
    std::vector<float> window(static_cast<std::size_t>(length));
    try {
        for (const auto& p : positions) {
            // A position may cover fewer samples than a full window; the cap at length keeps the
            // copy inside the buffer.
            const auto n = static_cast<std::size_t>(std::min(p.end - p.start, length));
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(p.start), n, window.begin());
            // The buffer is reused for each window, so the part behind a short one must be zeroed,
            // or it would still hold samples of the window before.
            std::fill(window.begin() + static_cast<std::ptrdiff_t>(n), window.end(), 0.0f);
            // One window with one channel per run; the class scores are reduced to one speech
            // value per frame at once, and just those floats are kept.
            const Array speech =
                SegmentationModel::speechProbability((*model_)(Array::fromFloats({1, 1, length}, window)));
            windowProbs.push_back(speech.toFloats());
        }
    } catch (const std::exception&) {
        return {};  // detection does not throw; a network that cannot run finds nothing
    }
    return pipeline.binarize(pipeline.aggregateFrames(windowProbs, positions, static_cast<std::int64_t>(samples.size())));
}

void PyannoteVADModel::unload() {
    if (!loaded_) return;
    // The network is shared, so whoever else holds model() loses its parameters too.
    model_->clearParameters();
    loaded_ = false;
}

std::int64_t PyannoteVADModel::memoryFootprint() const { return loaded_ ? model_->parameterMemoryBytes() : 0; }

} // namespace SpeechVAD
