// The in-process background transfer service: tasks run on threads of their own
// and are kept as records beside the model cache until they end, so that a later
// process attaching to the same session identifier restarts them.
#include "AudioCommon/Download/BackgroundTransferSession.h"

#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Cancellation.h"
#include "Platform/SerialExecutor.h"
#include "VoiceCore/Json.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace AudioCommon {

namespace fs = std::filesystem;

namespace {

class InProcessSession;

// One transfer's handle. Its own lock guards the description, expected size, state and response,
// and is released before any call into the session, because the session takes task locks while
// holding its own.
class InProcessTask final : public TransferTask, public std::enable_shared_from_this<InProcessTask> {
public:
    InProcessTask(std::weak_ptr<InProcessSession> session, std::uint64_t id, HubRequest request)
        : session_(std::move(session)), id_(id), request_(std::move(request)) {}

    std::optional<std::string> taskDescription() const override {
        std::lock_guard guard(mutex_);
        return description_;
    }
    void setTaskDescription(std::string description) override;
    void setCountOfBytesClientExpectsToSend(std::int64_t) override {}
    void setCountOfBytesClientExpectsToReceive(std::int64_t bytes) override {
        std::lock_guard guard(mutex_);
        expectedBytes_ = bytes;
    }
    TransferTaskState state() const override {
        std::lock_guard guard(mutex_);
        return state_;
    }
    std::optional<HubResponse> response() const override {
        std::lock_guard guard(mutex_);
        return response_;
    }
    void resume() override;
    void cancel() override;

    std::uint64_t id() const { return id_; }
    HubRequest request() const {
        std::lock_guard guard(mutex_);
        return request_;
    }
    std::int64_t expectedBytes() const {
        std::lock_guard guard(mutex_);
        return expectedBytes_;
    }
    void setResponse(HubResponse response) {
        std::lock_guard guard(mutex_);
        response_ = std::move(response);
    }
    void setState(TransferTaskState state) {
        std::lock_guard guard(mutex_);
        state_ = state;
    }
    std::stop_token stopToken() const { return stop_.get_token(); }
    // Sets the description without the record refresh that setTaskDescription may do; attach uses
    // it before the task is resumed.
    void restore(std::string description) {
        std::lock_guard guard(mutex_);
        description_ = std::move(description);
    }

private:
    // Weak because the session owns its tasks through tasks_; a strong pointer back would keep
    // both alive forever.
    std::weak_ptr<InProcessSession> session_;
    std::uint64_t id_;
    mutable std::mutex mutex_;
    HubRequest request_;
    std::optional<std::string> description_;
    // Any negative value means the size is unknown, and transfer then sets no effective limit.
    std::int64_t expectedBytes_ = -1;
    TransferTaskState state_ = TransferTaskState::suspended;
    std::optional<HubResponse> response_;
    std::stop_source stop_;
};

// Owns the tasks, one thread per started task, and the queue on which the delegate hears about
// them. A record exists on disk from start until the transfer ends, and outlasts a session that
// closes first.
class InProcessSession final : public BackgroundTransferSession,
                               public std::enable_shared_from_this<InProcessSession> {
public:
    InProcessSession(BackgroundSessionSettings settings, std::weak_ptr<BackgroundTransferDelegate> delegate)
        : settings_(std::move(settings)), delegate_(std::move(delegate)) {
        // The folder depends on the identifier, which is how a later session with the same
        // identifier finds these records.
        records_ = HuggingFaceDownloader::resolveBaseCacheDir("sorvelin") / ".transfers" /
                   HuggingFaceDownloader::sanitizedCacheKey(settings_.identifier);
    }

    ~InProcessSession() override {
        // Like the end of a process: the tasks stop, their records stay.
        closing_ = true;
        {
            std::lock_guard guard(mutex_);
            for (auto& task : tasks_)
                task->setState(TransferTaskState::suspended);
        }
        // closing_ must already be set here. A transfer woken by this stop ends with an error,
        // sees the flag and returns before deleting its record; in the other order the record
        // could be lost.
        stopAll_.request_stop();
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
    }

    // Restarts the tasks a previous process left behind.
    void attach() {
        std::error_code error;
        fs::create_directories(records_, error);
        ::chmod(records_.c_str(), 0700);
        // Tasks are collected first and resumed after the scan. Ids start again at 1, so a task
        // restored from 3.json may become id 1 and write 1.json; doing that during the scan could
        // overwrite an old 1.json not yet read.
        std::vector<std::shared_ptr<InProcessTask>> restored;
        for (fs::directory_iterator it(records_, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() != ".json")
                continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            try {
                const auto json = VoiceCore::json::parse(text.str());
                HubRequest request{.url = VoiceCore::json::requireString(json, "url"),
                                   .timeout = std::chrono::seconds(VoiceCore::json::requireInt64(json, "timeout"))};
                if (const auto range = VoiceCore::json::optionalString(json, "range"))
                    request.setHeader("Range", *range);
                HuggingFaceDownloader::applyHubAuth(request); // tokens are never kept on disk
                auto task = std::make_shared<InProcessTask>(weak_from_this(), nextId_++, request);
                if (const auto description = VoiceCore::json::optionalString(json, "description"))
                    task->restore(*description);
                task->setCountOfBytesClientExpectsToReceive(
                    VoiceCore::json::optionalInt64(json, "expectedBytes").value_or(-1));
                // The old file goes because the resumed task writes a fresh record under its new
                // id; keeping both would restart the same transfer twice next time.
                fs::remove(it->path(), error);
                restored.push_back(task);
            } catch (const std::exception&) {
                // A record that can't be parsed or lacks a required field is dropped, so that it
                // doesn't come up again at each attach.
                fs::remove(it->path(), error);
            }
        }
        for (auto& task : restored) {
            {
                std::lock_guard guard(mutex_);
                tasks_.push_back(task);
            }
            task->resume();
        }
    }

    // The new task is suspended: it has no thread and no record until resume is called.
    std::shared_ptr<TransferTask> downloadTask(const HubRequest& request) override {
        auto task = std::make_shared<InProcessTask>(weak_from_this(), nextId_++, request);
        std::lock_guard guard(mutex_);
        tasks_.push_back(task);
        return task;
    }

    // Copies the list under the lock and calls completion after releasing it, on the caller's
    // thread, so completion may call back into the session without deadlocking. Finished tasks
    // stay in the list; state() tells them apart.
    void getAllTasks(std::function<void(std::vector<std::shared_ptr<TransferTask>>)> completion) override {
        std::vector<std::shared_ptr<TransferTask>> all;
        {
            std::lock_guard guard(mutex_);
            all.assign(tasks_.begin(), tasks_.end());
        }
        completion(std::move(all));
    }

    // Saves what attach needs to rebuild the request. Of the headers just Range is kept, since
    // authorization is applied anew on restore. A missing range or description is left out, not
    // written as empty.
    void writeRecord(InProcessTask& task) {
        const HubRequest request = task.request();
        VoiceCore::JsonValue json;
        json["url"] = request.url;
        json["timeout"] = request.timeout.count();
        if (const auto range = request.header("Range"))
            json["range"] = *range;
        if (const auto description = task.taskDescription())
            json["description"] = *description;
        json["expectedBytes"] = task.expectedBytes();
        std::error_code error;
        fs::create_directories(records_, error);
        writeFileAtomically(recordOf(task), VoiceCore::json::dump(json));
    }

    void start(const std::shared_ptr<InProcessTask>& task) {
        // The record is written before the thread exists. Written afterwards, it could land after
        // a fast transfer had already removed it, and the finished download would start again at
        // the next attach.
        writeRecord(*task);
        std::lock_guard guard(mutex_);
        ++running_;
        threads_.emplace_back([this, task] { transfer(task); });
    }

private:
    fs::path recordOf(const InProcessTask& task) const { return records_ / (std::to_string(task.id()) + ".json"); }

    // Runs on the task's own thread: waits for a slot, downloads, then queues the delegate calls.
    // The delegate is never called from this thread directly.
    void transfer(const std::shared_ptr<InProcessTask>& task) {
        // Joins the session's stop and the task's cancel into the one token that the wait and the
        // download accept. A stop_callback fires at once if its stop was already requested, so a
        // cancel made before this thread ran still counts.
        std::stop_source both;
        std::stop_callback a(stopAll_.get_token(), [&] { both.request_stop(); });
        std::stop_callback b(task->stopToken(), [&] { both.request_stop(); });
        {
            std::unique_lock guard(slotsMutex_);
            // At least one transfer may run, even if the setting is 0 or negative. A stop also
            // ends the wait, with no slot free; the thread still counts itself in busy_ so that
            // the decrement below balances, and the check inside the try then throws.
            slotFree_.wait(guard, both.get_token(), [&] { return busy_ < std::max(1, settings_.maximumConnectionsPerHost); });
            ++busy_;
        }
        std::exception_ptr error;
        std::optional<HubDownloadResult> result;
        try {
            Platform::throwIfStopRequested(both.get_token());
            const auto limit = task->expectedBytes() >= 0 ? static_cast<std::uint64_t>(task->expectedBytes())
                                                          : UINT64_MAX;
            std::int64_t last = 0;
            result = hubDownload(task->request(), both.get_token(), limit, [&](std::uint64_t received) {
                const auto total = static_cast<std::int64_t>(received);
                // Progress is reported in steps of at least 1 MiB (1,048,576 bytes). With 700,000
                // bytes received nothing is posted; at 1,500,000 the report says 1,500,000
                // written, and the next one comes from 2,548,576 on.
                if (total - last < (1 << 20))
                    return;
                const auto written = total - last;
                last = total;
                post([this, task, written, total] {
                    if (auto d = delegate_.lock())
                        d->didWriteData(*this, *task, written, total, task->expectedBytes());
                });
            });
            task->setResponse(result->response);
        } catch (...) {
            // Kept for didComplete; an exception leaving the thread's function would terminate the
            // process.
            error = std::current_exception();
        }
        {
            std::lock_guard guard(slotsMutex_);
            --busy_;
        }
        slotFree_.notify_all();
        if (closing_)
            return; // the process "ends": the record stays for the next one
        // Set before the callbacks are queued, so the delegate finds the task completed. From here
        // on a new description no longer rewrites the record.
        task->setState(TransferTaskState::completed);
        std::error_code ignored;
        fs::remove(recordOf(*task), ignored);
        // A std::function must be copyable, so the job holds the result through a shared pointer.
        // This also keeps the downloaded file alive until the delegate has had its turn.
        auto landed = std::make_shared<std::optional<HubDownloadResult>>(std::move(result));
        post([this, task, landed, error] {
            auto d = delegate_.lock();
            if (!d)
                return;
            if (!error && *landed && !(*landed)->file.empty())
                d->didFinishDownloading(*this, *task, (*landed)->file);
            landed->reset(); // the temporary file goes once the callback returned
            // Follows success and failure alike, with a null error on success. After a download
            // that left a file it comes second, so the delegate has handled the file by then.
            d->didComplete(*this, *task, error);
        });
        bool idle = false;
        {
            std::lock_guard guard(mutex_);
            // Counted down after this task's callbacks were posted. Whichever task reaches zero
            // therefore queues didFinishEvents behind the callbacks of all the others. It can fire
            // again if more tasks start later.
            idle = --running_ == 0;
        }
        if (idle)
            post([this] {
                if (auto d = delegate_.lock())
                    d->didFinishEvents(*this);
            });
    }

    void post(std::function<void()> job) { queue_.post(std::move(job)); }

    BackgroundSessionSettings settings_;
    std::weak_ptr<BackgroundTransferDelegate> delegate_;
    fs::path records_;
    std::atomic<std::uint64_t> nextId_{1};
    std::mutex mutex_;
    std::vector<std::shared_ptr<InProcessTask>> tasks_;
    // Started transfers that haven't ended, including those waiting for a slot; guarded by mutex_.
    // busy_ counts the ones past the wait and has its own lock.
    int running_ = 0;
    std::mutex slotsMutex_;
    std::condition_variable_any slotFree_;
    int busy_ = 0;
    std::atomic<bool> closing_{false};
    std::stop_source stopAll_;
    Platform::SerialExecutor queue_{"pamuli.bg-session"};
    std::vector<std::jthread> threads_;

    friend class InProcessTask;
};

void InProcessTask::setTaskDescription(std::string description) {
    {
        std::lock_guard guard(mutex_);
        description_ = std::move(description);
    }
    // The lock above must be released first, since state() and writeRecord lock the same
    // non-recursive mutex. A suspended task needs no write here: start records the description it
    // has by then.
    if (auto session = session_.lock(); session && state() == TransferTaskState::running)
        session->writeRecord(*this);
}

void InProcessTask::resume() {
    {
        std::lock_guard guard(mutex_);
        // Lets a second resume, or one after cancel, do nothing, so that a task doesn't get two
        // threads.
        if (state_ != TransferTaskState::suspended)
            return;
        state_ = TransferTaskState::running;
    }
    if (auto session = session_.lock())
        session->start(shared_from_this());
}


// A suspended task goes straight to completed, with no delegate call. A running one is marked
// canceling and asked to stop; its thread then sets the final state, removes the record and
// reports through didComplete.
void InProcessTask::cancel() {
    {
        std::lock_guard guard(mutex_);
        if (state_ == TransferTaskState::completed)
            return;
        const bool started = state_ == TransferTaskState::running;
        state_ = TransferTaskState::canceling;
        if (!started) {
            state_ = TransferTaskState::completed;
            return;
        }
    }
    stop_.request_stop();
}

} // namespace

std::shared_ptr<BackgroundTransferSession> makeBackgroundTransferSession(
    const BackgroundSessionSettings& settings, std::shared_ptr<BackgroundTransferDelegate> delegate) {
    auto session = std::make_shared<InProcessSession>(settings, delegate);
    // Must follow make_shared: inside the constructor weak_from_this would still be empty, and
    // restored tasks would have no session to start them. Restored transfers may already be
    // running when this returns.
    session->attach();
    return session;
}

} // namespace AudioCommon
