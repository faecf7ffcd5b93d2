/*
 * Moves model files through a background transfer session while a blocking call waits for the
 * result. A download call works out which slots are missing, registers a group under the
 * destination path, starts tasks for slots not already in flight and sleeps on its continuation.
 * Session callbacks recover the work from the JSON description on the task, so a landed file can
 * be stored even when no call is waiting. Writers, progress and groups share lock_ and the
 * destination key; a continuation is resolved once, by the last landing, a failure, a cancellation
 * or a newer call.
 */
#include "AudioCommon/Download/BackgroundTransferCoordinator.h"
#include "AudioCommon/Download/DownloadFiles.h"

#include "AudioCommon/AudioLog.h"
#include "Platform/Cancellation.h"

#include <fstream>
#include <sstream>

namespace AudioCommon {

namespace fs = std::filesystem;

namespace {

using DownloadFiles::readWholeFile;
using DownloadFiles::removeIgnoringErrors;

// Held during the whole creation of a coordinator, so that two callers cannot open two sessions
// with one identifier. It is taken before factoryLock, and code holding factoryLock must not ask
// for it.
std::mutex registryLock;
std::map<std::string, std::shared_ptr<BackgroundTransferCoordinator>> registry;

// Holds resolved paths as text, as compared by isInsideTransferRoots.
std::mutex rootsLock;
std::set<std::string> transferRoots;

// Guards only the stored function; callers receive a copy and run it after the lock is released.
std::mutex factoryLock;
BackgroundSessionFactory installedFactory;

// The closing slash stops a mere name prefix from matching: root "/models" covers "/models/a" but
// neither "/models-old/a" nor "/models" itself. An empty root is refused first, because the added
// slash would make it cover every absolute path.
bool inside(const fs::path& path, const fs::path& root) {
    std::string prefix = root.string();
    if (prefix.empty())
        return false;
    if (prefix.back() != '/')
        prefix += '/';
    return path.string().starts_with(prefix);
}

// Encodes each description once and drops the result, so that a description that cannot be encoded
// fails the call before a group is registered or a task started.
void describeOrThrow(const std::vector<BackgroundTransferItem>& items, const std::string& label) {
    for (const auto& item : items) {
        try {
            (void)item.encoded();
        } catch (const std::exception&) {
            throw DownloadError::failedToDownload(label + ": could not describe a background transfer");
        }
    }
}

} // namespace

// Sessions that already exist keep running as they are; an empty factory brings back
// makeBackgroundTransferSession.
void setBackgroundSessionFactory(BackgroundSessionFactory factory) {
    std::lock_guard lock(factoryLock);
    installedFactory = std::move(factory);
}

BackgroundSessionFactory backgroundSessionFactory() {
    std::lock_guard lock(factoryLock);
    if (installedFactory)
        return installedFactory;
    return makeBackgroundTransferSession;
}

// Absent optional fields are left out rather than written as null, and decoded turns a missing key
// back into an empty optional. Both methods must change together, since a task may carry a
// description written earlier.
std::string BackgroundTransferItem::encoded() const {
    VoiceCore::JsonValue json;
    json["label"] = label;
    json["destination"] = destination;
    if (sidecar)
        json["sidecar"] = *sidecar;
    json["expectedSize"] = expectedSize;
    json["chunkCount"] = chunkCount;
    if (chunkIndex)
        json["chunkIndex"] = *chunkIndex;
    if (rangeStart)
        json["rangeStart"] = *rangeStart;
    if (rangeEnd)
        json["rangeEnd"] = *rangeEnd;
    return VoiceCore::json::dump(json);
}

// Never lets a parsing error out: a missing description, broken JSON or a missing required key
// gives none, and the session callbacks then have no destination to act on.
std::optional<BackgroundTransferItem> BackgroundTransferItem::decoded(const std::optional<std::string>& description) {
    if (!description)
        return std::nullopt;
    try {
        const auto json = VoiceCore::json::parse(*description);
        VoiceCore::json::requireObject(json);
        BackgroundTransferItem item;
        item.label = VoiceCore::json::requireString(json, "label");
        item.destination = VoiceCore::json::requireString(json, "destination");
        item.sidecar = VoiceCore::json::optionalString(json, "sidecar");
        item.expectedSize = VoiceCore::json::requireInt64(json, "expectedSize");
        const auto count = VoiceCore::json::requireInt64(json, "chunkCount");
        // The JSON number is 64 bits wide while the field is an int; 2147483648 is refused here
        // instead of wrapping to a negative count.
        if (count < INT32_MIN || count > INT32_MAX)
            return std::nullopt;
        item.chunkCount = static_cast<int>(count);
        if (const auto index = VoiceCore::json::optionalInt64(json, "chunkIndex")) {
            if (*index < INT32_MIN || *index > INT32_MAX)
                return std::nullopt;
            item.chunkIndex = static_cast<int>(*index);
        }
        item.rangeStart = VoiceCore::json::optionalInt64(json, "rangeStart");
        item.rangeEnd = VoiceCore::json::optionalInt64(json, "rangeEnd");
        return item;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Task events pass no identifier and may end whichever waiter holds the group. A cancelled call
// passes its own, so it cannot end the group once a newer call has put its identifier there.
bool BackgroundTransferWaiterOwnership::mayFinish(const VoiceCore::UUID& current,
                                                  const std::optional<VoiceCore::UUID>& requested) {
    return !requested || *requested == current;
}

// The first outcome wins. A landing, a failure and a cancellation can race to this point, and
// later ones are dropped so that the waiter sees one stable result. A null error means success.
void BackgroundTransferCoordinator::Continuation::resolve(std::exception_ptr e) {
    std::lock_guard guard(mutex);
    if (done)
        return;
    done = true;
    error = std::move(e);
    resolved.notify_all();
}

BackgroundTransferCoordinator::BackgroundTransferCoordinator(BackgroundTransferConfiguration configuration)
    : configuration_(std::move(configuration)) {}

BackgroundTransferCoordinator::~BackgroundTransferCoordinator() = default;

// Returns the coordinator already held for the session identifier, in which case the other fields
// of the given configuration have no effect. Entries are not removed here, so a coordinator lives
// on after its callers let go.
std::shared_ptr<BackgroundTransferCoordinator> BackgroundTransferCoordinator::coordinator(
    const BackgroundTransferConfiguration& configuration) {
    std::lock_guard lock(registryLock);
    if (const auto found = registry.find(configuration.sessionIdentifier); found != registry.end())
        return found->second;
    auto made = std::make_shared<BackgroundTransferCoordinator>(configuration);
    BackgroundSessionSettings settings;
    settings.identifier = configuration.sessionIdentifier;
    settings.sharedContainerIdentifier = configuration.sharedContainerIdentifier;
    settings.discretionary = configuration.isDiscretionary;
    settings.allowsCellularAccess = configuration.allowsCellularAccess;
    settings.timeoutIntervalForResource = configuration.resourceTimeout;
    // Keeps the limit at one connection or more, even if the configured concurrency is zero or
    // negative.
    settings.maximumConnectionsPerHost = std::max(1, HuggingFaceDownloader::downloadRangeConcurrency());
    settings.sessionSendsLaunchEvents = true;
    // The session gets the coordinator as its delegate before the registry knows it. A factory
    // that throws therefore leaves no entry, and the next call tries again. The factory runs under
    // registryLock and must not call coordinator or registered, which would lock it twice.
    made->session_ = backgroundSessionFactory()(settings, made);
    registry.emplace(configuration.sessionIdentifier, made);
    return made;
}

std::shared_ptr<BackgroundTransferCoordinator> BackgroundTransferCoordinator::registered(
    const std::string& sessionIdentifier) {
    std::lock_guard lock(registryLock);
    const auto found = registry.find(sessionIdentifier);
    return found == registry.end() ? nullptr : found->second;
}

// Appends to the text of the path, so the held chunk lies beside the staging file: "m.part" with
// chunk 3 gives "m.part.held-3".
fs::path BackgroundTransferCoordinator::heldChunkPath(const fs::path& staging, int chunkIndex) {
    return fs::path(staging.string() + ".held-" + std::to_string(chunkIndex));
}

// Returns true only when the chunk reached the writer. On a wrong size, an unreadable file or a
// failed write the held file stays on disk and the chunk still counts as missing, so the caller
// requests it again.
bool BackgroundTransferCoordinator::spliceHeldChunk(const fs::path& staging, const DownloadChunk& chunk,
                                                    ChunkedFileWriter& writer) {
    const fs::path held = heldChunkPath(staging, chunk.index);
    std::error_code error;
    if (!fs::exists(held, error))
        return false;
    if (HuggingFaceDownloader::localFileSize(held) != chunk.length())
        return false;
    const auto bytes = readWholeFile(held);
    if (!bytes)
        return false;
    try {
        writer.write(*bytes, chunk.start, chunk.index);
    } catch (const std::exception& e) {
        AudioLog::download().error("could not splice held chunk " + std::to_string(chunk.index) + ": " + e.what());
        return false;
    }
    // Removed only after the write succeeded; the held file is the sole copy of these bytes until
    // then.
    removeIgnoringErrors(held);
    return true;
}

void BackgroundTransferCoordinator::discardHeldChunks(const fs::path& staging, const std::vector<DownloadChunk>& chunks) {
    for (const auto& chunk : chunks)
        removeIgnoringErrors(heldChunkPath(staging, chunk.index));
}

// The folder need not exist yet, as weakly_canonical resolves the part that does. A folder that
// cannot be resolved is skipped without an error, and transfers into it will then be rejected.
void BackgroundTransferCoordinator::allowTransferRoot(const fs::path& folder) {
    std::error_code error;
    const auto real = fs::weakly_canonical(fs::absolute(folder), error);
    if (error)
        return;
    std::lock_guard lock(rootsLock);
    transferRoots.insert(real.string());
}

// Both sides are resolved before the comparison, so dots and links no longer count: with root
// "/models", "/models/../etc/x" is compared as "/etc/x" and fails. A path that cannot be resolved
// counts as outside.
bool BackgroundTransferCoordinator::isInsideTransferRoots(const fs::path& path) {
    std::error_code error;
    // The folder is resolved with its links; the last part must not be a link that leads out.
    const auto real = fs::weakly_canonical(fs::absolute(path), error);
    if (error)
        return false;
    const auto cache = fs::weakly_canonical(fs::absolute(HuggingFaceDownloader::resolveBaseCacheDir("sorvelin")), error);
    if (!error && inside(real, cache))
        return true;
    std::lock_guard lock(rootsLock);
    for (const auto& root : transferRoots)
        if (inside(real, root))
            return true;
    return false;
}

// Turns the session's callback into a blocking query for the slots of one destination. It must not
// be called with lock_ held, because other callbacks need that lock and could hold up the answer.
std::set<int> BackgroundTransferCoordinator::slotsInFlight(const std::string& key) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::set<int>> slots;
    session_->getAllTasks([&](std::vector<std::shared_ptr<TransferTask>> tasks) {
        std::set<int> found;
        for (const auto& task : tasks) {
            const auto state = task->state();
            // Tasks in other states are not counted, so their slots can be asked for again.
            if (state != TransferTaskState::running && state != TransferTaskState::suspended)
                continue;
            const auto item = BackgroundTransferItem::decoded(task->taskDescription());
            if (item && item->destination == key)
                found.insert(item->slot());
        }
        // The callback works on this call's local variables; setting the result and notifying
        // under the mutex keeps the waiter from returning, and destroying them, before the
        // notification is done.
        std::lock_guard guard(mutex);
        slots = std::move(found);
        cv.notify_all();
    });
    std::unique_lock guard(mutex);
    cv.wait(guard, [&] { return slots.has_value(); });
    return *slots;
}

void BackgroundTransferCoordinator::download(const std::vector<DownloadChunk>& chunks, const std::string& url,
                                             const std::string& label, const std::shared_ptr<ChunkedFileWriter>& writer,
                                             const fs::path& staging, const fs::path& sidecar, std::int64_t expectedSize,
                                             int chunkCount, const std::shared_ptr<RangedDownloadProgress>& progress,
                                             std::stop_token stop) {
    if (chunks.empty())
        return;
    const std::string key = staging.string();
    const std::set<int> inFlight = slotsInFlight(key);
    {
        // The writer is published before held chunks are searched. A chunk landing from now on
        // finds it, and one held earlier is picked up by the loop below, so neither falls between
        // the two.
        std::lock_guard guard(lock_);
        writers_[key] = writer;
        progress_[key] = progress;
    }
    for (const auto& chunk : chunks)
        spliceHeldChunk(staging, chunk, *writer);
    const std::set<int> done = writer->completed();
    // Chunks in flight are described too: should one end before this call waits,
    // its chunk is asked for again (see run).
    std::vector<BackgroundTransferItem> items;
    std::set<int> outstanding;
    for (const auto& chunk : chunks) {
        // Finished chunks are included as well; run removes them again using a fresh look at the
        // writer.
        outstanding.insert(chunk.index);
        if (done.contains(chunk.index))
            continue;
        items.push_back({label, key, sidecar.string(), expectedSize, chunkCount, chunk.index, chunk.start, chunk.end});
    }
    describeOrThrow(items, label);
    run(key, label, outstanding, items, inFlight, url, [writer] { return writer->completed(); }, stop);
}

void BackgroundTransferCoordinator::download(const RepoFile& wholeFile, const std::string& url,
                                             const std::string& label, const fs::path& destination,
                                             std::stop_token stop) {
    const std::string key = destination.string();
    const std::set<int> inFlight = slotsInFlight(key);
    // A whole file is a group with the single slot 0 and no range, which makes accept expect a
    // plain 200 answer.
    const std::vector<BackgroundTransferItem> items{
        {label, key, std::nullopt, wholeFile.size, 1, std::nullopt, std::nullopt, std::nullopt}};
    describeOrThrow(items, label);
    const auto size = wholeFile.size;
    run(key, label, {0}, items, inFlight, url,
        [destination, size] {
            // Existence and exact size stand for completion, so a file already in place makes run
            // return without a transfer.
            std::error_code error;
            return fs::exists(destination, error) && HuggingFaceDownloader::localFileSize(destination) == size
                       ? std::set<int>{0}
                       : std::set<int>{};
        },
        stop);
}

// Registers the waiter, starts what is missing and blocks until the group ends. Returns normally
// when all slots are done, otherwise throws the transfer's error or a cancellation.
void BackgroundTransferCoordinator::run(const std::string& key, const std::string& label,
                                        const std::set<int>& outstanding,
                                        const std::vector<BackgroundTransferItem>& items,
                                        const std::set<int>& inFlight, const std::string& url,
                                        const std::function<std::set<int>()>& completedSlots, std::stop_token stop) {
    Platform::throwIfStopRequested(stop);
    const VoiceCore::UUID waiterID = VoiceCore::UUID::random();
    auto continuation = std::make_shared<Continuation>();
    std::set<int> remaining;
    {
        std::lock_guard guard(lock_);
        // Read under lock_, together with the group's registration, so a landing cannot remove its
        // slot between the two steps; complete needs the same lock.
        const std::set<int> done = completedSlots();
        for (int slot : outstanding)
            if (!done.contains(slot))
                remaining.insert(slot);
        if (remaining.empty())
            return;
        auto found = groups_.find(key);
        if (found != groups_.end()) {
            // A later call for the same file supersedes the earlier waiter.
            if (found->second.continuation)
                found->second.continuation->resolve(std::make_exception_ptr(Platform::CancellationError{}));
            // The group keeps its key but changes owner. The superseded call wakes with a
            // cancellation, and its own later finish no longer matches the identifier.
            found->second.outstanding = remaining;
            found->second.waiterID = waiterID;
            found->second.continuation = continuation;
        } else {
            groups_.emplace(key, Group{label, remaining, waiterID, continuation});
        }
    }
    // Runs after the group is registered, so even a task that ends at once finds a waiter to tell.
    // Slots in flight are left to their existing tasks: with 0, 1 and 2 remaining and 1 in flight,
    // only 0 and 2 start.
    for (const auto& item : items)
        if (remaining.contains(item.slot()) && !inFlight.contains(item.slot()))
            start(item, url);
    // A task listed as in flight may have failed or been cancelled before the
    // group existed: its end found no group to tell, and nothing would deliver
    // its slot. Ask again for every such slot that is neither in flight now nor
    // done. (A landing still being written is fetched twice, which is harmless.)
    if (std::any_of(remaining.begin(), remaining.end(), [&](int slot) { return inFlight.contains(slot); })) {
        const std::set<int> now = slotsInFlight(key);
        std::set<int> lost;
        {
            std::lock_guard guard(lock_);
            const auto found = groups_.find(key);
            // If a newer call owns the group by now, asking again is its business.
            if (found != groups_.end() && found->second.waiterID == waiterID) {
                const std::set<int> done = completedSlots();
                for (int slot : found->second.outstanding)
                    if (inFlight.contains(slot) && !now.contains(slot) && !done.contains(slot))
                        lost.insert(slot);
            }
        }
        for (const auto& item : items)
            if (lost.contains(item.slot()))
                start(item, url);
    }
    {
        std::unique_lock guard(continuation->mutex);
        continuation->resolved.wait(guard, stop, [&] { return continuation->done; });
        if (!continuation->done) {
            // finish takes lock_, while a superseding call locks this mutex with lock_ already
            // held; keeping it here would reverse that order and could deadlock.
            guard.unlock();
            // Only this call's own group ends; its tasks go on and deliver later.
            finish(key, waiterID, std::make_exception_ptr(Platform::CancellationError{}));
            guard.lock();
            // If finish found the group already taken by a landing or failure, that other thread
            // is about to resolve the continuation. Waiting for it lets a download that completed
            // at the last moment return as a success despite the stop request.
            continuation->resolved.wait(guard, [&] { return continuation->done; });
            if (!continuation->error)
                return;
            Platform::throwCancellation();
        }
    }
    if (continuation->error)
        std::rethrow_exception(continuation->error);
}

void BackgroundTransferCoordinator::start(const BackgroundTransferItem& item, const std::string& url) {
    HubRequest request{.url = url, .timeout = std::chrono::seconds(60)};
    HuggingFaceDownloader::applyHubAuth(request);
    // Both ends are inclusive, so 0 and 99 ask for 100 bytes. Without a full range the header is
    // left out and the whole file is requested.
    if (item.rangeStart && item.rangeEnd)
        request.setHeader("Range", "bytes=" + std::to_string(*item.rangeStart) + "-" + std::to_string(*item.rangeEnd));
    auto task = session_->downloadTask(request);
    // Set before resume, as the callbacks know a task only by this text.
    task->setTaskDescription(item.encoded());
    task->setCountOfBytesClientExpectsToSend(0);
    task->setCountOfBytesClientExpectsToReceive(item.length());
    task->resume();
}

// Order matters: the bytes are stored first, then progress is reported, and only then is the slot
// ticked off. Ending the group drops its progress object, so a report made afterwards would find
// none.
void BackgroundTransferCoordinator::didFinishDownloading(BackgroundTransferSession&, TransferTask& task,
                                                         const fs::path& location) {
    const auto item = BackgroundTransferItem::decoded(task.taskDescription());
    if (!item) {
        AudioLog::download().error("background transfer finished without a description");
        return;
    }
    try {
        accept(location, *item, task.response());
    } catch (const std::exception& e) {
        AudioLog::download().error(item->label + ": background transfer rejected: " + e.what());
        // The waiter gets the real reason before the sibling tasks are cancelled; otherwise one of
        // their cancellations could resolve it first.
        finish(item->destination, std::nullopt, std::current_exception());
        cancelTasks(item->destination);
        return;
    }
    reportLanded(*item);
    if (complete(item->slot(), item->destination))
        finish(item->destination, std::nullopt, nullptr);
}

// Checks status, size and destination before touching a file, then takes one of three ways: move a
// whole file into place, write a chunk through the waiting call's writer, or hold the chunk on
// disk when there is no writer.
void BackgroundTransferCoordinator::accept(const fs::path& location, const BackgroundTransferItem& item,
                                           const std::optional<HubResponse>& response) {
    if (!response)
        throw DownloadError::failedToDownload(item.label + ": missing HTTP response");
    // A server that ignores the Range header answers 200 with the whole file, whose bytes would be
    // wrong at the chunk's offset.
    const long expectedStatus = item.chunkIndex ? 206 : 200;
    if (response->status != expectedStatus)
        throw DownloadError::failedToDownload(item.label + ": expected HTTP " + std::to_string(expectedStatus) +
                                              ", got " + std::to_string(response->status));
    const std::int64_t size = HuggingFaceDownloader::localFileSize(location);
    if (size != item.length())
        throw DownloadError::failedToDownload(item.label + ": got " + std::to_string(size) + " bytes, expected " +
                                              std::to_string(item.length()));
    // The description came back from the service: its destination must still lie
    // inside a model folder before anything there is deleted or replaced.
    if (!isInsideTransferRoots(item.destination))
        throw DownloadError::invalidRemoteFileName(item.destination);
    if (!item.chunkIndex || !item.rangeStart) {
        removeIgnoringErrors(item.destination);
        moveFile(location, item.destination);
        return;
    }
    std::shared_ptr<ChunkedFileWriter> writer;
    {
        // The shared pointer is copied out so that the file work runs without lock_, and the
        // writer stays alive even if the group ends meanwhile.
        std::lock_guard guard(lock_);
        if (const auto found = writers_.find(item.destination); found != writers_.end())
            writer = found->second;
    }
    if (writer) {
        const auto bytes = readWholeFile(location);
        if (!bytes)
            throw fs::filesystem_error("cannot read landed chunk", location,
                                       std::make_error_code(std::errc::io_error));
        writer->write(*bytes, *item.rangeStart, *item.chunkIndex);
        return;
    }
    holdForLaterSplice(location, item);
}

// Stores the chunk beside the staging file for a later download call, replacing one held before
// under the same index.
void BackgroundTransferCoordinator::holdForLaterSplice(const fs::path& location, const BackgroundTransferItem& item) {
    const fs::path held = heldChunkPath(item.destination, *item.chunkIndex);
    removeIgnoringErrors(held);
    moveFile(location, held);
    std::shared_ptr<ChunkedFileWriter> writer;
    {
        // Looks again after the move, because a download call may have registered its writer and
        // searched for held chunks just before this one appeared. A call that registers later
        // finds the file itself.
        std::lock_guard guard(lock_);
        if (const auto found = writers_.find(item.destination); found != writers_.end())
            writer = found->second;
    }
    if (writer)
        spliceHeldChunk(item.destination,
                        DownloadChunk{*item.chunkIndex, *item.rangeStart, *item.rangeStart + item.length() - 1},
                        *writer);
}

// Counts the full chunk length once it is stored. Whole-file transfers and chunks without a
// registered progress object report nothing.
void BackgroundTransferCoordinator::reportLanded(const BackgroundTransferItem& item) {
    if (!item.chunkIndex)
        return;
    std::shared_ptr<RangedDownloadProgress> progress;
    {
        std::lock_guard guard(lock_);
        if (const auto found = progress_.find(item.destination); found != progress_.end())
            progress = found->second;
    }
    if (progress)
        progressQueue_.post([progress, length = item.length(), slot = item.slot()] {
            progress->addCompletedBytes(length, slot);
        });
}

// Passes on the running total of the task, not the size of the latest piece, together with the
// slot it belongs to.
void BackgroundTransferCoordinator::didWriteData(BackgroundTransferSession&, TransferTask& task, std::int64_t,
                                                 std::int64_t totalBytesWritten, std::int64_t) {
    const auto item = BackgroundTransferItem::decoded(task.taskDescription());
    if (!item || !item->chunkIndex)
        return;
    std::shared_ptr<RangedDownloadProgress> progress;
    {
        std::lock_guard guard(lock_);
        if (const auto found = progress_.find(item->destination); found != progress_.end())
            progress = found->second;
    }
    if (progress)
        progressQueue_.post([progress, totalBytesWritten, slot = item->slot(), length = item->length()] {
            progress->updateInFlightBytes(totalBytesWritten, slot, length);
        });
}

// Returns true when no slot is left, which tells the caller to finish the group. A slot landing
// twice is harmless, as erasing an absent one changes nothing; without a group the answer is
// false.
bool BackgroundTransferCoordinator::complete(int slot, const std::string& key) {
    std::lock_guard guard(lock_);
    const auto found = groups_.find(key);
    if (found == groups_.end())
        return false;
    found->second.outstanding.erase(slot);
    return found->second.outstanding.empty();
}

// Ends a group and wakes its waiter; a null error reports success. Does nothing when the group is
// gone or the given owner no longer holds it.
void BackgroundTransferCoordinator::finish(const std::string& key, const std::optional<VoiceCore::UUID>& owner,
                                           std::exception_ptr error) {
    std::shared_ptr<Continuation> continuation;
    {
        std::lock_guard guard(lock_);
        const auto found = groups_.find(key);
        if (found == groups_.end())
            return;
        if (!BackgroundTransferWaiterOwnership::mayFinish(found->second.waiterID, owner))
            return;
        // Group, writer and progress leave together under one lock, so chunks landing afterwards
        // are held on disk instead of going to a writer whose call has ended.
        continuation = std::move(found->second.continuation);
        groups_.erase(found);
        writers_.erase(key);
        progress_.erase(key);
    }
    // Resolved outside lock_, so the woken call does not run into a lock still held here.
    if (continuation)
        continuation->resolve(std::move(error));
}

void BackgroundTransferCoordinator::didComplete(BackgroundTransferSession&, TransferTask& task,
                                                std::exception_ptr error) {
    // Successful tasks are dealt with in didFinishDownloading.
    if (!error)
        return;
    const auto item = BackgroundTransferItem::decoded(task.taskDescription());
    if (!item)
        return;
    // A cancelled task ends the wait but leaves the sibling tasks running, whereas a failure below
    // also cancels them.
    if (Platform::isCancellation(error)) {
        finish(item->destination, std::nullopt, error);
        return;
    }
    AudioLog::download().error(item->label + ": background transfer failed: " + localizedDescription(error));
    finish(item->destination, std::nullopt, error);
    cancelTasks(item->destination);
}

// Matches tasks by the destination in their description, so it also reaches tasks started by an
// earlier call for the same path.
void BackgroundTransferCoordinator::cancelTasks(const std::string& key) {
    session_->getAllTasks([key](std::vector<std::shared_ptr<TransferTask>> tasks) {
        for (const auto& task : tasks) {
            const auto item = BackgroundTransferItem::decoded(task->taskDescription());
            if (item && item->destination == key)
                task->cancel();
        }
    });
}

void BackgroundTransferCoordinator::didFinishEvents(BackgroundTransferSession&) {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(lock_);
        // Swapping empties the list under the lock, so a handler is posted once, and one added
        // while these run waits for the next event.
        handlers.swap(sessionFinishedHandlers_);
    }
    handlerQueue_.post([handlers = std::move(handlers)] {
        for (const auto& handler : handlers)
            handler();
    });
}

void BackgroundTransferCoordinator::addSessionFinishedHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    sessionFinishedHandlers_.push_back(std::move(handler));
}

} // namespace AudioCommon
