// Loading of the segmentation-and-embedding pipeline: segmentation weights, the speaker
// embedding model and, on request, the Silero pre-filter, each from the model cache.
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "SpeechVAD/DiarizationPipeline.h"
#include "SpeechVAD/WeightLoading.h"

namespace SpeechVAD {

namespace {

namespace Hub = AudioCommon::HuggingFaceDownloader;

// downloadWeights with its fraction p reported as offset + scale * p.
void download(const std::string& modelId, const std::filesystem::path& folder, bool offlineMode,
              const ProgressHandler& progress, double offset, double scale, const std::string& message) {
    // Stays empty without a caller's handler. The lambda refers to this call's arguments, so it
    // must not outlive the call. With offset 0.7 and scale 0.2, a download half done reports 0.8.
    AudioCommon::FractionProgressHandler scaled;
    if (progress) scaled = [&](double p) { progress(offset + scale * p, message); };
    Hub::downloadWeights(modelId, folder, {}, offlineMode, {}, scaled);
}

} // namespace

// Loads the models one after another and builds the pipeline last, so an exception on the way
// leaves no half-built pipeline. Progress runs to 0.3 for segmentation and to 0.7 for the
// embedding model; the optional filter takes the rest.
std::shared_ptr<PyannoteDiarizationPipeline> PyannoteDiarizationPipeline::fromPretrained(
    const std::string& segModelId, const std::optional<std::string>& embModelId, WeSpeakerEngine embeddingEngine,
    bool useVADFilter, const std::optional<std::filesystem::path>& cacheBaseDir, bool offlineMode,
    const ProgressHandler& progressHandler, std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    auto report = [&](double fraction, const std::string& message) {
        if (progressHandler) progressHandler(fraction, message);
    };
    report(0.0, "Downloading segmentation model...");
    // The id is checked before a cache folder is derived from it.
    checkModelId(segModelId);
    const auto segFolder = Hub::getCacheDirectory(segModelId, cacheBaseDir, kCacheFolderName);
    download(segModelId, segFolder, offlineMode, progressHandler, 0.0, 0.3, "Downloading segmentation weights...");
    auto segmentation = std::make_shared<SegmentationModel>(SegmentationConfig::defaultConfig());
    SegmentationWeightLoader::loadWeights(*segmentation, segFolder);

    report(0.3, "Downloading speaker embedding model...");
    // Used only to name the cache folder below; the loader itself receives the caller's optional
    // id unchanged.
    const std::string embId = embModelId.value_or(embeddingEngine == WeSpeakerEngine::coreml
                                                      ? WeSpeakerModel::defaultCoreMLModelId
                                                      : WeSpeakerModel::defaultModelId);
    // Without a base directory this stays empty, and the embedding loader is left to choose the
    // folder.
    std::optional<std::filesystem::path> embFolder;
    if (cacheBaseDir) {
        checkModelId(embId);
        embFolder = Hub::getCacheDirectory(embId, cacheBaseDir, kCacheFolderName);
    }
    ProgressHandler embProgress;
    if (progressHandler) {
        // Maps the loader's own 0 to 1 onto 0.3 to 0.7, so its halfway point shows as 0.5.
        embProgress = [&](double f, const std::string& message) { progressHandler(0.3 + 0.4 * f, message); };
    }
    // The runtime is handed over to the embedding model alone and must not be used here
    // afterwards.
    auto embedding = WeSpeakerModel::fromPretrained(embModelId, embeddingEngine, embFolder, offlineMode, embProgress,
                                                    std::move(runtime));
    // Built without a VAD model, the pipeline has no speech detection stage, and diarize then runs
    // without a mask.
    if (!useVADFilter) {
        report(1.0, "Ready");
        return std::make_shared<PyannoteDiarizationPipeline>(std::move(segmentation), std::move(embedding));
    }

    report(0.7, "Downloading VAD filter model...");
    const std::string vadId = SileroVADModel::defaultModelId;
    const auto vadFolder = Hub::getCacheDirectory(vadId, cacheBaseDir, kCacheFolderName);
    report(0.7, "Downloading model...");
    // Covers 0.7 to 0.9, leaving the last tenth for reading the weights into the network.
    download(vadId, vadFolder, offlineMode, progressHandler, 0.7, 0.2, "Downloading weights...");
    report(0.9, "Loading model...");
    auto network = std::make_shared<SileroVADNetwork>();
    SileroWeightLoader::loadWeights(*network, vadFolder);
    auto vad = std::make_shared<SileroVADModel>(std::move(network));
    report(0.95, "Ready");
    report(1.0, "Ready");
    return std::make_shared<PyannoteDiarizationPipeline>(std::move(segmentation), std::move(embedding), std::move(vad));
}

} // namespace SpeechVAD
