// The operations model loaders call: offline checks, or a file plan handed to
// the retry loop, with a complete folder accepted when the host is unreachable.
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/Download/BackgroundTransferCoordinator.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace AudioCommon::HuggingFaceDownloader {

namespace fs = std::filesystem;

namespace {

// Copies the handler into the adapter, so the result does not depend on the caller's reference,
// and accepts an empty handler.
DownloadProgressHandler fractionOnly(const FractionProgressHandler& handler) {
    return [handler](double fraction, std::int64_t, std::int64_t, const std::string&) {
        if (handler)
            handler(fraction);
    };
}

// The one error kind for which the downloads below may fall back on files already in the folder;
// the rest reach the caller.
bool isNetworkUnavailable(const DownloadError& e) {
    return e.kind() == DownloadError::Kind::networkUnavailable;
}

// The error_code overload makes a file system error read as absent instead of throwing.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

} // namespace

// Naming any .safetensors file replaces the general weight patterns: {a.safetensors} gives
// config.json and a.safetensors, while {vocab.txt} gives config.json, *.safetensors, the index
// file and vocab.txt. Names already listed are not added again.
std::vector<std::string> weightGlobs(const std::vector<std::string>& additionalFiles) {
    std::vector<std::string> globs{"config.json"};
    const bool namesWeights = std::any_of(additionalFiles.begin(), additionalFiles.end(),
                                          [](const std::string& f) { return f.ends_with(".safetensors"); });
    if (!namesWeights) {
        globs.push_back("*.safetensors");
        globs.push_back("model.safetensors.index.json");
    }
    for (const auto& f : additionalFiles)
        if (std::find(globs.begin(), globs.end(), f) == globs.end())
            globs.push_back(f);
    return globs;
}

// Offline mode settles the matter from the folder alone and returns or throws before a plan is
// built. Online, the plan is resolved inside performDownload, and a network failure is forgiven
// only if the cache satisfies the same globs the download would have used.
void downloadWeights(const std::string& modelId, const fs::path& folder, const std::vector<std::string>& additionalFiles,
                     bool offlineMode, const DownloadOptions& options, const FractionProgressHandler& progressHandler) {
    if (offlineMode) {
        if (weightsExist(folder)) {
            if (progressHandler)
                progressHandler(1.0);
            return;
        }
        throw DownloadError::failedToDownload(modelId + " offline cache miss: no model weights in " + folder.string());
    }
    const auto globs = weightGlobs(additionalFiles);
    // Captures modelId and globs by reference, so the plan is valid only during this call.
    const PlanResolver plan = [&](std::stop_token stop) {
        const auto manifest = fetchManifest(modelId, "main", stop);
        auto kept = manifest.matching(globs);
        // The lookup gets the whole manifest, not the filtered list, because the globs leave out
        // the index file when the caller names its own weights. When there is an index, it is
        // applied to the kept files.
        if (const auto index = fetchShardIndex(modelId, manifest, stop))
            return applyingShardIndex(kept, *index);
        return kept;
    };
    try {
        performDownload(modelId, folder, options.retryDelaysSeconds, fractionOnly(progressHandler), plan,
                        options.stop, options.sleep);
    } catch (const DownloadError& e) {
        // Both conditions must hold; otherwise the original exception continues unchanged, since a
        // partial cache would only fail later in the model loader.
        if (!isNetworkUnavailable(e) || !cachedBundleSatisfies(globs, folder))
            throw;
        AudioLog::download().error(modelId + ": Hub unreachable, using the complete cache in " + folder.string());
        if (progressHandler)
            progressHandler(1.0);
        return;
    }
    // Runs only after a download that succeeded, as the cache fallback has already returned.
    // Without an index file in the folder nothing is removed, and a stream that went bad while
    // reading is not used to decide on removal.
    std::ifstream index(folder / "model.safetensors.index.json", std::ios::binary);
    if (index) {
        std::ostringstream bytes;
        bytes << index.rdbuf();
        if (!index.bad())
            removeRedundantConsolidatedWeights(folder, bytes.str());
    }
}

// The entries are patterns, matched against the manifest online and against the folder offline. An
// empty list is complete at once, before the folder is created.
void downloadFiles(const std::string& modelId, const fs::path& folder, const std::vector<std::string>& files,
                   bool offlineMode, const DownloadOptions& options, const FractionProgressHandler& progressHandler) {
    if (files.empty()) {
        if (progressHandler)
            progressHandler(1.0);
        return;
    }
    fs::create_directories(folder);
    if (offlineMode) {
        // Yields the first pattern with no match in the folder, which the message names; an empty
        // result means the cache is sufficient.
        if (const auto missing = firstUnsatisfiedPattern(files, folder))
            throw DownloadError::failedToDownload(modelId + " offline cache miss: nothing matching " + *missing +
                                                  " in " + folder.string());
        if (progressHandler)
            progressHandler(1.0);
        return;
    }
    const PlanResolver plan = [&](std::stop_token stop) { return fetchManifest(modelId, "main", stop).matching(files); };
    try {
        performDownload(modelId, folder, options.retryDelaysSeconds, fractionOnly(progressHandler), plan,
                        options.stop, options.sleep);
    } catch (const DownloadError& e) {
        // The same folder check as in offline mode decides whether an unreachable host matters. If
        // one pattern has no match, the network error is passed on.
        if (!isNetworkUnavailable(e) || firstUnsatisfiedPattern(files, folder))
            throw;
        AudioLog::download().error(modelId + ": Hub unreachable, every requested file is already cached");
        if (progressHandler)
            progressHandler(1.0);
    }
}

// Unlike downloadFiles, it takes entries as exact paths, and the caller's handler receives byte
// counts and file names as well as the fraction.
void downloadFilesByteWeighted(const std::string& modelId, const fs::path& folder,
                               const std::vector<std::string>& files,
                               const std::optional<std::map<std::string, std::int64_t>>& /*expectedSizes*/,
                               bool offlineMode, const DownloadOptions& options,
                               const DownloadProgressHandler& progressHandler) {
    if (files.empty()) {
        if (progressHandler)
            progressHandler(1.0, 0, 0, "");
        return;
    }
    fs::create_directories(folder);
    // Runs before any path is joined to the folder, in offline mode too. The result is dropped, so
    // the call matters here only for what it throws.
    for (const auto& path : files)
        validatedRelativePath(path);
    const auto allPresent = [&] {
        return std::all_of(files.begin(), files.end(), [&](const std::string& p) { return pathExists(folder / p); });
    };
    if (offlineMode) {
        for (const auto& path : files)
            if (!pathExists(folder / path))
                throw DownloadError::failedToDownload(modelId + " offline cache miss: " + path +
                                                      " is not present in " + folder.string());
        // No byte totals are known without a manifest, so completion is reported as 1 of 1.
        if (progressHandler)
            progressHandler(1.0, 1, 1, "");
        return;
    }
    const PlanResolver plan = [&](std::stop_token stop) {
        const auto manifest = fetchManifest(modelId, "main", stop);
        std::vector<RepoFile> planned;
        for (const auto& path : files) {
            const RepoFile* listed = manifest.file(path);
            // An exact lookup, so a path the repository does not list stops the plan with its name
            // instead of being silently left out. The entry is then copied, because the pointer
            // refers to the manifest local to this lambda.
            if (!listed)
                throw DownloadError::failedToDownload(modelId + "/" + path + ": not present in repository");
            planned.push_back(*listed);
        }
        return planned;
    };
    try {
        performDownload(modelId, folder, options.retryDelaysSeconds, progressHandler, plan, options.stop,
                        options.sleep);
    } catch (const DownloadError& e) {
        // Tests that each path exists in the folder; sizes are not compared, as the manifest that
        // lists them may be what could not be fetched.
        if (!isNetworkUnavailable(e) || !allPresent())
            throw;
        AudioLog::download().error(modelId + ": Hub unreachable, every requested file is already cached");
        if (progressHandler)
            progressHandler(1.0, 1, 1, "");
    }
}

// Hands the completion handler to whichever coordinator owns the session. One already registered
// under the identifier comes first; otherwise one is obtained from the current configuration,
// which covers a process that has not yet used its coordinator.
void handleBackgroundSessionEvents(const std::string& identifier, std::function<void()> completionHandler) {
    if (auto coordinator = BackgroundTransferCoordinator::registered(identifier)) {
        coordinator->addSessionFinishedHandler(std::move(completionHandler));
        return;
    }
    const auto configuration = backgroundTransfer();
    // The identifiers must match, or the handler would wait on the events of a different session.
    if (configuration && configuration->sessionIdentifier == identifier) {
        BackgroundTransferCoordinator::coordinator(*configuration)->addSessionFinishedHandler(std::move(completionHandler));
        return;
    }
    // No coordinator here belongs to this identifier, so the handler is called at once; otherwise
    // its caller would wait for a signal that nobody sends.
    if (completionHandler)
        completionHandler();
}

} // namespace AudioCommon::HuggingFaceDownloader
