#pragma once
// The model-repository downloader: the model cache (folder rule, offline weight
// check, safe remote paths), the repository listing, ranged resumable transfers,
// retries under a stall guard and the entry points the model loaders call.
//
//   auto folder = HuggingFaceDownloader::getCacheDirectory("owner/name");
//   HuggingFaceDownloader::downloadWeights("owner/name", folder, {"tokenizer.json"},
//                                          /*offlineMode=*/true);           // throws DownloadError
//
// Every operation may be called from any thread. Operations that talk to the
// host block the calling thread until they end; requesting stop on the token
// ends them with Platform::CancellationError.

#include "AudioCommon/Download/DownloadError.h"
#include "AudioCommon/Download/HubHttp.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace AudioCommon {

// (fraction 0...1, bytes done, bytes in all, repository path of the current file);
// called from any thread.
using DownloadProgressHandler =
    std::function<void(double fraction, std::int64_t done, std::int64_t total, const std::string& path)>;
using FractionProgressHandler = std::function<void(double fraction)>;

struct RepoFile {
    std::string path;
    std::int64_t size = 0;
    std::optional<std::string> sha256;

    friend bool operator==(const RepoFile&, const RepoFile&) = default;
};

struct RepoManifest {
    std::string modelId;
    std::string revision;
    std::vector<RepoFile> files;

    // Files whose path matches any pattern (fnmatch, no flags); all files for no patterns.
    std::vector<RepoFile> matching(const std::vector<std::string>& globs) const;
    const RepoFile* file(std::string_view path) const;
    std::int64_t totalBytes() const;
};

// One inclusive byte range of a file.
struct DownloadChunk {
    int index = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;

    std::int64_t length() const { return end - start + 1; }
    friend bool operator==(const DownloadChunk&, const DownloadChunk&) = default;
};

struct BackgroundTransferConfiguration {
    std::string sessionIdentifier;
    std::optional<std::string> sharedContainerIdentifier{};
    bool isDiscretionary = false;
    bool allowsCellularAccess = true;
    double resourceTimeout = 7 * 24 * 3600.0;

    friend bool operator==(const BackgroundTransferConfiguration&, const BackgroundTransferConfiguration&) = default;
};

namespace HuggingFaceDownloader {

// ---------------------------------------------------------------------------
// Model cache

inline constexpr std::string_view stagingFolderName = ".incomplete";
const std::set<std::string>& weightFileExtensions();

// B/<cache key> when that legacy folder holds weights (remembered for the life of
// the process), else B/models/<owner>/<name>, created. B = basePath, or the cache
// root (QWEN3_CACHE_DIR, QWEN3_ASR_CACHE_DIR, the user's caches folder) joined
// with cacheDirName. Throws DownloadError for an unusable identifier and the
// file system's error when the folder cannot be made.
std::filesystem::path getCacheDirectory(const std::string& modelId,
                                        const std::optional<std::filesystem::path>& basePath = std::nullopt,
                                        const std::string& cacheDirName = "sorvelin");
std::filesystem::path resolveBaseCacheDir(const std::string& cacheDirName);
std::string sanitizedCacheKey(const std::string& modelId);
bool weightsExist(const std::filesystem::path& folder);

// Accepts owner/name with both parts of [A-Za-z0-9._-], neither "." nor "..".
const std::string& validatedRepositoryId(const std::string& modelId);
const std::string& validatedRemoteFileName(const std::string& name);
std::string validatedRelativePath(const std::string& path);
// The file inside `directory`, checked by text and, where parts of it exist on
// disk, after resolving links.
std::filesystem::path validatedLocalPath(const std::filesystem::path& directory, const std::string& relativePath);

// ---------------------------------------------------------------------------
// Settings, authorisation, stall guard

inline constexpr std::string_view defaultEndpoint = "https://hub.sorvelin.invalid";
std::optional<std::string> resolvedEndpoint();
std::int64_t rangedDownloadThresholdBytes();
std::int64_t rangedDownloadChunkBytes();
int downloadRangeConcurrency();
int downloadStallTimeoutSeconds();
// Whole-string decimal integer: optional sign, digits only, 64-bit range.
std::optional<std::int64_t> parseIntegerSetting(std::string_view text);

std::optional<BackgroundTransferConfiguration> backgroundTransfer();
void setBackgroundTransfer(std::optional<BackgroundTransferConfiguration> configuration);

// Repository path with every character outside those allowed in URL paths as %XX.
std::string percentEncodedPath(std::string_view path);
// <endpoint>/<modelId>/resolve/main/<encoded path>.
std::string resolveURL(const std::string& modelId, const std::string& file);
// Adds "Authorization: Bearer <token>" from HF_TOKEN, else HUGGING_FACE_HUB_TOKEN,
// but only to https URLs (or http to a loopback address) and never a token
// holding control characters.
void applyHubAuth(HubRequest& request);

// The body gets a callback that records progress; it runs on a thread of its
// own beside a watchdog that ends it with DownloadError::stalled when no
// progress came for the timeout. Returns or throws once the body has ended.
using GuardedBody = std::function<void(std::stop_token, const FractionProgressHandler& progress)>;
void withDownloadStallGuard(const std::string& modelId, int stallTimeoutSeconds, const GuardedBody& body,
                            std::stop_token stop = {});
// The guard unless a background configuration is installed.
void withDownloadStallGuardIfInProcess(const std::string& modelId, const GuardedBody& body,
                                       std::stop_token stop = {});
// Seconds between two looks of the watchdog.
int stallWatchdogIntervalSeconds(int stallTimeoutSeconds);
// The guard with any timeout and interval; `reportedSeconds` goes into the error.
void withDownloadStallGuard(const std::string& modelId, int reportedSeconds, std::chrono::nanoseconds timeout,
                            std::chrono::nanoseconds interval, const GuardedBody& body, std::stop_token stop);

// True for an unreachable host: networkUnavailable, stalled, and transport
// errors (time-outs, failed connections, failed TLS).
bool isLikelyNetworkFailure(const std::exception_ptr& error);

// ---------------------------------------------------------------------------
// Listing and manifest

inline constexpr int maximumListingPages = 64;
RepoManifest fetchManifest(const std::string& modelId, const std::string& revision, std::stop_token stop = {});
std::vector<RepoFile> parseTreePage(std::string_view data, const std::string& modelId);
std::optional<std::string> nextPageURL(std::string_view linkHeader);
std::optional<std::string> fetchShardIndex(const std::string& modelId, const RepoManifest& manifest,
                                           std::stop_token stop = {});
std::vector<RepoFile> applyingShardIndex(const std::vector<RepoFile>& files, std::string_view indexData);
std::optional<std::string> fileSHA256(const std::filesystem::path& file);
std::optional<std::set<std::string>> safetensorsTensorNames(const std::filesystem::path& file);
void removeRedundantConsolidatedWeights(const std::filesystem::path& folder, std::string_view indexData);
bool globMatches(const std::string& pattern, const std::string& path);

// ---------------------------------------------------------------------------
// Staging files

std::string stableDiscriminator(std::string_view path);
std::vector<DownloadChunk> makeDownloadChunks(std::int64_t fileSize, std::int64_t chunkBytes);
// Size on disk; 0 when missing or unreadable.
std::int64_t localFileSize(const std::filesystem::path& file);
struct StagingPaths {
    std::filesystem::path folder;  // <root>/.incomplete
    std::filesystem::path file;    // <folder>/<discriminator>-<path with "/" as "_">
    std::filesystem::path sidecar; // <file>.chunks
};
StagingPaths stagingPaths(const std::filesystem::path& stagingRoot, const std::string& repositoryPath);

// ---------------------------------------------------------------------------
// Transfers

// Fetches every listed file that is missing or of another size, in order, and
// verifies each before the next. A file listed larger than the free space of the
// folder's file system fails with a DownloadRefusal (failedToDownload) before anything is fetched.
void downloadManifestFiles(const std::vector<RepoFile>& files, const std::string& modelId,
                           const std::filesystem::path& folder, const DownloadProgressHandler& progressHandler,
                           std::stop_token stop = {});
void downloadWhole(const RepoFile& file, const std::string& modelId, const std::filesystem::path& destination,
                   std::stop_token stop = {});
void downloadRanged(const RepoFile& file, const std::string& modelId, const std::filesystem::path& destination,
                    const std::filesystem::path& stagingRoot, std::int64_t completedBeforeFile,
                    std::int64_t totalBytes, const DownloadProgressHandler& progressHandler,
                    std::stop_token stop = {});
void verifyDownloaded(const RepoFile& file, const std::filesystem::path& location, const std::string& modelId);
void removeStagingDirectoryIfEmpty(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Orchestration

inline const std::vector<int> downloadRetryDelaysSeconds{5, 15, 30, 60};
using PlanResolver = std::function<std::vector<RepoFile>(std::stop_token)>;
// Waits between attempts; throws Platform::CancellationError when stopped.
using RetrySleeper = std::function<void(std::chrono::seconds, std::stop_token)>;
void cancellableSleep(std::chrono::seconds delay, std::stop_token stop);

void performDownload(const std::string& modelId, const std::filesystem::path& directory,
                     const std::optional<std::vector<int>>& retryDelaysSeconds,
                     const DownloadProgressHandler& progressHandler, const PlanResolver& resolve,
                     std::stop_token stop = {}, const RetrySleeper& sleep = cancellableSleep);
std::vector<std::string> localRelativePaths(const std::filesystem::path& folder);
std::optional<std::string> firstUnsatisfiedPattern(const std::vector<std::string>& patterns,
                                                   const std::filesystem::path& folder);
bool cachedBundleSatisfies(const std::vector<std::string>& globs, const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Entry points

struct DownloadOptions {
    std::optional<std::vector<int>> retryDelaysSeconds{};
    std::stop_token stop{};
    RetrySleeper sleep = cancellableSleep;
};

std::vector<std::string> weightGlobs(const std::vector<std::string>& additionalFiles);
void downloadWeights(const std::string& modelId, const std::filesystem::path& folder,
                     const std::vector<std::string>& additionalFiles, bool offlineMode,
                     const DownloadOptions& options = {}, const FractionProgressHandler& progressHandler = {});
void downloadFiles(const std::string& modelId, const std::filesystem::path& folder,
                   const std::vector<std::string>& files, bool offlineMode, const DownloadOptions& options = {},
                   const FractionProgressHandler& progressHandler = {});
void downloadFilesByteWeighted(const std::string& modelId, const std::filesystem::path& folder,
                               const std::vector<std::string>& files,
                               const std::optional<std::map<std::string, std::int64_t>>& expectedSizes,
                               bool offlineMode, const DownloadOptions& options = {},
                               const DownloadProgressHandler& progressHandler = {});
// Hands the completion callback for a background session's events to its coordinator.
void handleBackgroundSessionEvents(const std::string& identifier, std::function<void()> completionHandler);

} // namespace HuggingFaceDownloader

} // namespace AudioCommon
