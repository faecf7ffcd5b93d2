/*
 * Resolves where a voice-activity model lives on disk, fetches its files there and, for models
 * whose config.json names a compiled folder, loads that folder through a Core ML runtime.
 * loadConfiguredCompiledModel chains the other helpers: the folder feeds the download, the
 * downloaded config.json yields the compiled folder's name, and that path goes to the runtime.
 * Each step relies on files left by the one before, so the order is fixed. No state is kept
 * between calls.
 */
#include "SpeechVAD/ModelLoading.h"

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "SpeechVAD/CompiledModels.h"

namespace SpeechVAD {

namespace Hub = AudioCommon::HuggingFaceDownloader;

void checkModelId(const std::string& modelId) { Hub::validatedRepositoryId(modelId); }

std::filesystem::path modelFolder(const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir) {
    Hub::validatedRepositoryId(modelId);
    // A given folder is used exactly as passed, with no subfolder for the id, yet a malformed id
    // has already been rejected above.
    if (cacheDir) return *cacheDir;
    return Hub::getCacheDirectory(modelId, std::nullopt, kCacheFolderName);
}

void downloadModel(const std::string& modelId, const std::filesystem::path& folder,
                   const std::vector<std::string>& additionalFiles, bool offlineMode, const ProgressHandler& progress,
                   const std::string& status) {
    AudioCommon::FractionProgressHandler scaled;
    // Holds references to this function's parameters, so it must not be called after downloadModel
    // returns. Without a progress handler it stays an empty function.
    if (progress) scaled = [&progress, &status](double p) { progress(p * 0.8, status); };
    Hub::downloadWeights(modelId, folder, additionalFiles, offlineMode, {}, scaled);
}

std::shared_ptr<PredictingModel> loadConfiguredCompiledModel(const std::string& modelId,
                                                             const std::optional<std::filesystem::path>& cacheDir,
                                                             bool offlineMode, const ProgressHandler& progress,
                                                             std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime,
                                                             const ConfiguredCompiledModel& steps) {
    using AudioCommon::AudioModelError;
    const auto folder = modelFolder(modelId, cacheDir);
    if (progress) progress(0.0, steps.downloadingText);
    downloadModel(modelId, folder, steps.additionalFiles, offlineMode, progress, steps.downloadingText);
    if (progress) progress(0.8, steps.loadingText);
    std::string compiledName;
    try {
        compiledName = steps.compiledFolder(readConfigurationFile(folder / "config.json"));
    } catch (...) {
        throw AudioModelError::modelLoadFailed(modelId, "Missing or incompatible config.json", std::current_exception());
    }
    const auto compiledPath = folder / compiledName;
    requireCompiledFolder(modelId, compiledPath, "Core ML");
    std::shared_ptr<PredictingModel> model;
    try {
        if (!runtime) runtime = defaultCompiledModelRuntime();
        model = std::dynamic_pointer_cast<PredictingModel>(
            AudioCommon::CoreMLLoader::load(*runtime, compiledPath, steps.computeUnits, steps.name));
        // The cast gives null for a model of another type. Throwing inside the try lets the
        // handler below wrap this like a failed load.
        if (!model) throw std::runtime_error("the runtime's model cannot predict");
    } catch (...) {
        throw AudioModelError::modelLoadFailed(modelId, "Failed to load compiled Core ML model", std::current_exception());
    }
    if (progress) progress(1.0, "Ready");
    return model;
}

} // namespace SpeechVAD
