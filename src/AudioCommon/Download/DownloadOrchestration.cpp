// The retry loop of a download and the offline checks of a folder.
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Cancellation.h"

#include <condition_variable>
#include <mutex>

namespace AudioCommon::HuggingFaceDownloader {

namespace fs = std::filesystem;

// Nothing notifies the condition and its predicate stays false, so the wait ends only by timeout
// or by a stop request. Either way the check after it decides between returning and throwing.
void cancellableSleep(std::chrono::seconds delay, std::stop_token stop) {
    if (delay.count() > 0) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, stop, delay, [] { return false; });
    }
    // Stands outside the if so that a stop is also noticed when the delay is zero.
    Platform::throwIfStopRequested(stop);
}

void performDownload(const std::string& modelId, const fs::path& directory,
                     const std::optional<std::vector<int>>& retryDelaysSeconds,
                     const DownloadProgressHandler& progressHandler, const PlanResolver& resolve,
                     std::stop_token stop, const RetrySleeper& sleep) {
    const std::vector<int>& delays = retryDelaysSeconds ? *retryDelaysSeconds : downloadRetryDelaysSeconds;
    // The delays lie between attempts, so n delays give n + 1 attempts: {1, 5} means try, wait 1
    // s, try, wait 5 s, try. An empty list means a single attempt.
    const std::size_t attempts = delays.size() + 1;
    std::exception_ptr lastError;
    for (std::size_t attempt = 1; attempt <= attempts; ++attempt) {
        try {
            withDownloadStallGuardIfInProcess(
                modelId,
                [&](std::stop_token bodyStop, const FractionProgressHandler& guard) {
                    // Resolving inside the guarded body puts the listing under the stall guard as
                    // well, and each attempt resolves its plan again.
                    const auto plan = resolve(bodyStop);
                    guard(0);
                    downloadManifestFiles(
                        plan, modelId, directory,
                        [&](double fraction, std::int64_t done, std::int64_t total, const std::string& path) {
                            // The guard is fed first and even without a caller's handler, since it
                            // depends on these reports to see progress.
                            guard(fraction);
                            if (progressHandler)
                                progressHandler(fraction, done, total, path);
                        },
                        bodyStop);
                },
                stop);
            return;
        } catch (const DownloadRefusal&) {
            throw; // no attempt of its own: the refusal is the answer
        } catch (...) {
            // Overwritten by each failed attempt: only the last error shapes the final message and
            // the network test below.
            lastError = std::current_exception();
        }
        if (attempt <= delays.size()) {
            // A cancelled wait ends the call with the cancellation, not the download error.
            sleep(std::chrono::seconds(delays[attempt - 1] > 0 ? delays[attempt - 1] : 0), stop);
        }
    }
    const std::string description = localizedDescription(lastError);
    if (isLikelyNetworkFailure(lastError))
        throw DownloadError::networkUnavailable(modelId, description);
    throw DownloadError::failedToDownload(modelId + " after " + std::to_string(attempts) + " attempt" +
                                          (delays.empty() ? "" : "s") + " (target: " + directory.string() +
                                          "): " + description);
}

// Directories are listed as well as files. A folder that can't be opened gives an empty list, and
// an error during the walk ends it with the paths found so far.
std::vector<std::string> localRelativePaths(const fs::path& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    if (error)
        return paths;
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const fs::path relative = it->path().lexically_relative(folder);
        // Unfinished transfers must not satisfy a pattern, so the staging folder is neither listed
        // nor entered. The depth test limits this to the top level; a deeper folder of the same
        // name is listed.
        if (it.depth() == 0 && relative == stagingFolderName) {
            it.disable_recursion_pending();
            continue;
        }
        paths.push_back(relative.string());
    }
    return paths;
}

// Patterns are tried in order and the first one without a match is returned. The folder is walked
// at most once, when the first wildcard pattern needs it; a literal name costs just an existence
// test.
std::optional<std::string> firstUnsatisfiedPattern(const std::vector<std::string>& patterns, const fs::path& folder) {
    std::optional<std::vector<std::string>> paths;
    for (const auto& pattern : patterns) {
        bool satisfied = false;
        if (pattern.find_first_of("*?[") != std::string::npos) {
            if (!paths)
                paths = localRelativePaths(folder);
            for (const auto& p : *paths)
                if (globMatches(pattern, p)) {
                    satisfied = true;
                    break;
                }
        } else {
            std::error_code error;
            // The error_code overload doesn't throw: a path that can't be examined counts as
            // missing.
            satisfied = fs::exists(folder / pattern, error);
        }
        if (!satisfied)
            return pattern;
    }
    return std::nullopt;
}

bool cachedBundleSatisfies(const std::vector<std::string>& globs, const fs::path& folder) {
    if (!weightsExist(folder))
        return false;
    std::vector<std::string> rest;
    // weightsExist has already answered for these two patterns. Left in, the index name would be
    // tested literally and a folder without an index file would be turned down.
    for (const auto& g : globs)
        if (g != "*.safetensors" && g != "model.safetensors.index.json")
            rest.push_back(g);
    return !firstUnsatisfiedPattern(rest, folder);
}

} // namespace AudioCommon::HuggingFaceDownloader
