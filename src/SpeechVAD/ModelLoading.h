#pragma once
// The steps every voice-activity loader shares: the checked model folder and the
// download with progress scaled into 0 ... 0.8.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AudioCommon/CoreMLLoader.h"

namespace SpeechVAD {

// (fraction 0 ... 1, status text); called on the loading thread.
using ProgressHandler = std::function<void(double fraction, const std::string& status)>;

inline constexpr const char* kCacheFolderName = "sorvelin";

// Throws for an id that is not owner/name of safe characters, before any file is touched.
void checkModelId(const std::string& modelId);

// The repository id is checked before anything is touched; then `cacheDir`, or the
// downloader's folder for the id.
std::filesystem::path modelFolder(const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir);

// downloadWeights with the default retry delays; its fraction p is reported as p * 0.8 with `status`.
void downloadModel(const std::string& modelId, const std::filesystem::path& folder,
                   const std::vector<std::string>& additionalFiles, bool offlineMode, const ProgressHandler& progress,
                   const std::string& status);

class PredictingModel;

// A compiled model whose repository's config.json names its folder.
struct ConfiguredCompiledModel {
    std::vector<std::string> additionalFiles;
    std::string downloadingText;
    std::string loadingText;
    AudioCommon::MLComputeUnits computeUnits;
    std::string name;  // of the load's log line
    // Checks config.json's bytes (throwing when they do not fit) and returns the folder they name.
    std::function<std::string(std::string_view)> compiledFolder;
};

// The folder, the download, config.json, the compiled model through `runtime` (the
// default one when none is given), with progress 0, 0 ... 0.8, 0.8 and 1. A config.json
// that cannot be read or does not fit, a missing folder and a failed load throw
// modelLoadFailed with the cause as the underlying error.
std::shared_ptr<PredictingModel> loadConfiguredCompiledModel(const std::string& modelId,
                                                             const std::optional<std::filesystem::path>& cacheDir,
                                                             bool offlineMode, const ProgressHandler& progress,
                                                             std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime,
                                                             const ConfiguredCompiledModel& steps);

} // namespace SpeechVAD
