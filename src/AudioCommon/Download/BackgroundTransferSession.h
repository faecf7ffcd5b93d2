#pragma once
// The background transfer service the coordinator stands on: a session, named
// by an identifier, whose download tasks outlive the process that made them.
// What the coordinator relies on:
//   - a task's description survives the process and comes back with every event
//     and listing;
//   - the session lists its tasks with their state;
//   - a finished download sits in a temporary file that exists only while the
//     finished-downloading callback runs;
//   - callbacks arrive one at a time, on one serial queue of the session;
//   - the session signals when it has delivered every pending event.
//
//   auto session = makeBackgroundTransferSession(configuration, delegate);
//   auto task = session->downloadTask(request);
//   task->setTaskDescription(json); task->resume();
//
// Thread rule: sessions and tasks may be used from any thread; the delegate is
// called on the session's queue only.

#include "AudioCommon/Download/HubHttp.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace AudioCommon {

enum class TransferTaskState { running, suspended, canceling, completed };

class TransferTask {
public:
    virtual ~TransferTask() = default;
    virtual std::optional<std::string> taskDescription() const = 0;
    virtual void setTaskDescription(std::string description) = 0;
    virtual void setCountOfBytesClientExpectsToSend(std::int64_t bytes) = 0;
    virtual void setCountOfBytesClientExpectsToReceive(std::int64_t bytes) = 0;
    virtual TransferTaskState state() const = 0;
    // The answer, once its headers came; none when there was no HTTP answer.
    virtual std::optional<HubResponse> response() const = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
};

class BackgroundTransferSession;

class BackgroundTransferDelegate {
public:
    virtual ~BackgroundTransferDelegate() = default;
    // `location` is removed when this returns.
    virtual void didFinishDownloading(BackgroundTransferSession& session, TransferTask& task,
                                      const std::filesystem::path& location) = 0;
    virtual void didWriteData(BackgroundTransferSession& session, TransferTask& task, std::int64_t bytesWritten,
                              std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) = 0;
    // No error on success; Platform::CancellationError for a cancelled task.
    virtual void didComplete(BackgroundTransferSession& session, TransferTask& task, std::exception_ptr error) = 0;
    virtual void didFinishEvents(BackgroundTransferSession& session) = 0;
};

struct BackgroundSessionSettings {
    std::string identifier;
    std::optional<std::string> sharedContainerIdentifier{};
    bool discretionary = false;
    bool allowsCellularAccess = true;
    double timeoutIntervalForResource = 7 * 24 * 3600.0;
    int maximumConnectionsPerHost = 6;
    bool sessionSendsLaunchEvents = true;
};

class BackgroundTransferSession {
public:
    virtual ~BackgroundTransferSession() = default;
    virtual std::shared_ptr<TransferTask> downloadTask(const HubRequest& request) = 0;
    // Calls back (on any thread) with every task of the session.
    virtual void getAllTasks(std::function<void(std::vector<std::shared_ptr<TransferTask>>)> completion) = 0;
};

using BackgroundSessionFactory = std::function<std::shared_ptr<BackgroundTransferSession>(
    const BackgroundSessionSettings&, std::shared_ptr<BackgroundTransferDelegate>)>;

// The in-process service: tasks run on threads of this process and are kept as
// records (mode 0600) in a folder of the session, from which a later process
// that attaches to the same identifier restarts them. Tokens are not kept.
std::shared_ptr<BackgroundTransferSession> makeBackgroundTransferSession(
    const BackgroundSessionSettings& settings, std::shared_ptr<BackgroundTransferDelegate> delegate);

// Where sessions come from; tests install a scripted one. An empty factory
// restores the in-process service.
void setBackgroundSessionFactory(BackgroundSessionFactory factory);
BackgroundSessionFactory backgroundSessionFactory();

} // namespace AudioCommon
