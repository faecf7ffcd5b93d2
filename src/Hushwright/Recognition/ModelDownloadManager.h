#pragma once
// Fetches the Whisper model file "ggml-large-v3-turbo-q5_0.bin" into the models
// folder, proves it (exact size, SHA-256, GGML header) and only then installs it;
// an installed file is verified in place instead of fetched again.
//
//   auto& manager = ModelDownloadManager::shared(mainQueue);
//   auto id = manager.addObserver([&] { view.refresh(manager.progress()); });
//   manager.start([&](const std::filesystem::path& file) { settings.whisperPath = file; });
//
// Thread rule: every member is used on the main thread only; the transfer and the
// hashing run on the manager's own worker and report back through the main queue.

#include "Platform/HttpClient.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialExecutor.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/ModelDownloadProgress.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace Hushwright {

// Where the file comes from and what it must be. The defaults describe the
// published file at a fixed revision.
struct ModelDownloadSettings {
    std::string source;
    std::int64_t expectedSize = 0;
    std::string expectedDigest;  // SHA-256, 64 lower-case hexadecimal digits

    static ModelDownloadSettings published();
};

// A file that is not the expected one (kind, size or digest).
class ModelFileCorrupt : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ModelDownloadManager {
public:
    static constexpr const char* modelFileName = "ggml-large-v3-turbo-q5_0.bin";
    static constexpr std::size_t hashBlockBytes = 1'048'576;

    // `root` replaces the default models folder; `client` replaces a fresh client per
    // attempt (tests pass one that trusts their loopback server).
    explicit ModelDownloadManager(Platform::MainQueue& mainQueue, std::optional<std::filesystem::path> root = {},
                                  std::shared_ptr<Platform::HttpClient> client = {},
                                  ModelDownloadSettings settings = ModelDownloadSettings::published());
    ~ModelDownloadManager();
    ModelDownloadManager(const ModelDownloadManager&) = delete;
    ModelDownloadManager& operator=(const ModelDownloadManager&) = delete;

    // The process's manager, made on first use with the default folder and client.
    static ModelDownloadManager& shared(Platform::MainQueue& mainQueue);

    const VoiceCore::ModelDownloadProgress& progress() const { return progress_; }
    const std::optional<std::string>& completedPath() const { return completedPath_; }
    const std::optional<std::string>& failure() const { return failure_; }
    bool isActive() const;
    bool canRetry() const;
    std::optional<std::string> statusLabel() const;

    // Called on the main thread after every change of the published values.
    // Every view that shows the download observes the same manager, the
    // settings page and the setup sheet at once too.
    using ObserverID = std::uint64_t;
    ObserverID addObserver(std::function<void()> observer);
    void removeObserver(ObserverID id);

    // Begins an attempt unless one is active. `onReady` gets the installed file, once,
    // and only on success.
    void start(std::function<void(const std::filesystem::path&)> onReady);
    // Stops the running attempt; nothing when none runs.
    void cancel();

    // Throws ModelFileCorrupt unless `file` is a regular file (not a link) of the
    // expected size whose SHA-256 is the expected digest; the size is checked before
    // any byte is read. Reads 1 MiB blocks and throws Platform::CancellationError
    // when `stop` is requested between them. File-system errors pass unchanged.
    static void verify(const std::filesystem::path& file, const ModelDownloadSettings& settings,
                       std::stop_token stop = {});

private:
    struct Attempt;

    void transfer(const std::shared_ptr<Attempt>& attempt);
    void transferCompleted(const std::shared_ptr<Attempt>& attempt, std::exception_ptr error);
    void verifyExisting(const std::shared_ptr<Attempt>& attempt);
    void install(const std::shared_ptr<Attempt>& attempt, const std::filesystem::path& checked);
    bool isCurrent(const std::shared_ptr<Attempt>& attempt) const;
    void fail(const std::string& message, const VoiceCore::UUID& attemptToken);
    void cleanupStage();
    void setPhase(VoiceCore::ModelDownloadProgress::Phase phase);
    void changed();

    static void removeStaleStages(const std::filesystem::path& root);
    static void removeInvalidModels(const std::filesystem::path& root);

    VoiceCore::ModelDownloadProgress progress_;
    std::optional<std::string> completedPath_;
    std::optional<std::string> failure_;
    std::optional<std::filesystem::path> configuredRoot_;
    std::shared_ptr<Platform::HttpClient> configuredClient_;
    ModelDownloadSettings settings_;

    std::optional<VoiceCore::UUID> token_;
    std::shared_ptr<Attempt> attempt_;  // transfer and jobs of the running attempt
    std::optional<std::filesystem::path> stagingDirectory_;

    std::vector<std::pair<ObserverID, std::function<void()>>> observers_;
    ObserverID nextObserver_ = 1;
    Platform::MainQueue& main_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Platform::SerialExecutor worker_{"pamuli.download"};  // last: joined first
};

} // namespace Hushwright
