#include "SpeechVAD/ModelLoading.h"

#include "AudioCommon/Download/HuggingFaceDownloader.h"

namespace SpeechVAD {

namespace Hub = AudioCommon::HuggingFaceDownloader;

void checkModelId(const std::string& modelId) { Hub::validatedRepositoryId(modelId); }

std::filesystem::path modelFolder(const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir) {
    Hub::validatedRepositoryId(modelId);
    if (cacheDir) return *cacheDir;
    return Hub::getCacheDirectory(modelId, std::nullopt, kCacheFolderName);
}

void downloadModel(const std::string& modelId, const std::filesystem::path& folder,
                   const std::vector<std::string>& additionalFiles, bool offlineMode, const ProgressHandler& progress,
                   const std::string& status) {
    AudioCommon::FractionProgressHandler scaled;
    if (progress) scaled = [&progress, &status](double p) { progress(p * 0.8, status); };
    Hub::downloadWeights(modelId, folder, additionalFiles, offlineMode, {}, scaled);
}

} // namespace SpeechVAD
