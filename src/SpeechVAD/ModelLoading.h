#pragma once
// The steps every voice-activity loader shares: the checked model folder and the
// download with progress scaled into 0 ... 0.8.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

} // namespace SpeechVAD
