#pragma once
// Carries the downloader's transfers through a background transfer session
// whose tasks outlive the process. Each task carries its whole description (a
// BackgroundTransferItem as JSON), so a landed download is accepted without any
// memory of who asked for it: a chunk goes through the writer registered for its
// staging file, or is held beside that file until the next request splices it in;
// a whole file is moved to its destination.
//
//   auto coordinator = BackgroundTransferCoordinator::coordinator(configuration);
//   coordinator->download(chunks, url, label, writer, staging, sidecar, size, count, progress, stop);
//
// Thread rule: callers wait on any thread; session callbacks arrive on the
// session's queue. Lock order: the coordinator's lock, then a writer's lock.

#include "AudioCommon/Download/BackgroundTransferSession.h"
#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/SerialExecutor.h"
#include "VoiceCore/Json.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace AudioCommon {

struct BackgroundTransferItem {
    std::string label;
    std::string destination;
    std::optional<std::string> sidecar;
    std::int64_t expectedSize = 0;
    int chunkCount = 1;
    std::optional<int> chunkIndex;
    std::optional<std::int64_t> rangeStart;
    std::optional<std::int64_t> rangeEnd;

    int slot() const { return chunkIndex.value_or(0); }
    std::int64_t length() const {
        return rangeStart && rangeEnd ? *rangeEnd - *rangeStart + 1 : expectedSize;
    }
    // Compact JSON, keys in field order, absent optionals left out.
    std::string encoded() const;
    static std::optional<BackgroundTransferItem> decoded(const std::optional<std::string>& description);

    friend bool operator==(const BackgroundTransferItem&, const BackgroundTransferItem&) = default;
};

namespace BackgroundTransferWaiterOwnership {
bool mayFinish(const VoiceCore::UUID& current, const std::optional<VoiceCore::UUID>& requested);
}

class BackgroundTransferCoordinator final : public BackgroundTransferDelegate,
                                            public std::enable_shared_from_this<BackgroundTransferCoordinator> {
public:
    // The coordinator of the configuration's session identifier, made (and
    // attached to its session) on first use and kept for the life of the process.
    static std::shared_ptr<BackgroundTransferCoordinator> coordinator(const BackgroundTransferConfiguration& configuration);
    // The registered coordinator, creating nothing.
    static std::shared_ptr<BackgroundTransferCoordinator> registered(const std::string& sessionIdentifier);

    static std::filesystem::path heldChunkPath(const std::filesystem::path& staging, int chunkIndex);
    static bool spliceHeldChunk(const std::filesystem::path& staging, const DownloadChunk& chunk,
                                ChunkedFileWriter& writer);
    static void discardHeldChunks(const std::filesystem::path& staging, const std::vector<DownloadChunk>& chunks);

    // Folders a landed transfer may write into: the default cache and every model
    // folder a download of this process named.
    static void allowTransferRoot(const std::filesystem::path& folder);
    static bool isInsideTransferRoots(const std::filesystem::path& path);

    void download(const std::vector<DownloadChunk>& chunks, const std::string& url, const std::string& label,
                  const std::shared_ptr<ChunkedFileWriter>& writer, const std::filesystem::path& staging,
                  const std::filesystem::path& sidecar, std::int64_t expectedSize, int chunkCount,
                  const std::shared_ptr<RangedDownloadProgress>& progress, std::stop_token stop = {});
    void download(const RepoFile& wholeFile, const std::string& url, const std::string& label,
                  const std::filesystem::path& destination, std::stop_token stop = {});
    void addSessionFinishedHandler(std::function<void()> handler);

    const BackgroundTransferConfiguration& configuration() const { return configuration_; }

    void didFinishDownloading(BackgroundTransferSession& session, TransferTask& task,
                              const std::filesystem::path& location) override;
    void didWriteData(BackgroundTransferSession& session, TransferTask& task, std::int64_t bytesWritten,
                      std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) override;
    void didComplete(BackgroundTransferSession& session, TransferTask& task, std::exception_ptr error) override;
    void didFinishEvents(BackgroundTransferSession& session) override;

    explicit BackgroundTransferCoordinator(BackgroundTransferConfiguration configuration);
    ~BackgroundTransferCoordinator() override;

private:
    struct Continuation {
        std::mutex mutex;
        std::condition_variable_any resolved;
        bool done = false;
        std::exception_ptr error;
        void resolve(std::exception_ptr e);
    };
    struct Group {
        std::string label;
        std::set<int> outstanding;
        VoiceCore::UUID waiterID;
        std::shared_ptr<Continuation> continuation;
    };

    std::set<int> slotsInFlight(const std::string& key);
    void run(const std::string& key, const std::string& label, const std::set<int>& outstanding,
             const std::vector<BackgroundTransferItem>& items, const std::set<int>& inFlight, const std::string& url,
             const std::function<std::set<int>()>& completedSlots, std::stop_token stop);
    void start(const BackgroundTransferItem& item, const std::string& url);
    void accept(const std::filesystem::path& location, const BackgroundTransferItem& item,
                const std::optional<HubResponse>& response);
    void holdForLaterSplice(const std::filesystem::path& location, const BackgroundTransferItem& item);
    void reportLanded(const BackgroundTransferItem& item);
    bool complete(int slot, const std::string& key);
    void finish(const std::string& key, const std::optional<VoiceCore::UUID>& owner, std::exception_ptr error);
    void cancelTasks(const std::string& key);

    BackgroundTransferConfiguration configuration_;
    std::mutex lock_;
    std::map<std::string, Group> groups_;
    std::map<std::string, std::shared_ptr<ChunkedFileWriter>> writers_;
    std::map<std::string, std::shared_ptr<RangedDownloadProgress>> progress_;
    std::vector<std::function<void()>> sessionFinishedHandlers_;
    std::shared_ptr<BackgroundTransferSession> session_;
    Platform::SerialExecutor progressQueue_{"pamuli.bg-progress"};
    Platform::SerialExecutor handlerQueue_{"pamuli.bg-events"};
};

} // namespace AudioCommon
