/*
 * Fetches one fixed model file, checks its size and SHA-256 digest and puts it under its final
 * name. start() creates an attempt with a random token and a staging folder, then verifies a file
 * that is already there or transfers a new one. The slow work runs on worker_ and reports to the
 * main queue, where a step first compares its attempt with token_. Clearing token_ is how fail(),
 * cancel() and install() retire late results; all three also remove the staging folder and notify
 * the observers.
 */
#include "Hushwright/Recognition/ModelDownloadManager.h"

#include "Hushwright/Recognition/LocalModelLimits.h"
#include "Platform/Cancellation.h"
#include "Platform/Future.h"
#include "Platform/Paths.h"
#include "Platform/Sha256.h"
#include "VoiceCore/ModelValidator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Phase = VoiceCore::ModelDownloadProgress::Phase;

namespace Hushwright {
namespace {

constexpr const char* rootUnavailableMessage = "保存先を準備できません";
constexpr const char* transferFailedMessage = "通信または保存に失敗しました";
constexpr const char* checkFailedMessage = "整合性確認または確定に失敗しました";
constexpr const char* existingMovedAsideMessage =
    "既存ファイルの整合性を確認できないため退避しました。再試行するとダウンロードします";
constexpr const char* existingUncheckedMessage = "既存ファイルの整合性を確認できません";

// Stage folders are this prefix plus the attempt's token. removeStaleStages() deletes whatever
// starts with it, so nothing worth keeping in the root may use such a name.
constexpr const char* stagePrefix = ".download-";
// Names the copies that verifyExisting() moves aside; removeInvalidModels() later finds them by
// the same prefix.
constexpr const char* invalidPrefix = "ggml-large-v3-turbo-q5_0.invalid-";

// Moves `from` to `to`, refusing to replace anything already at `to`.
void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    // The kernel tests and moves in one step, so a file appearing at `to` at the last moment is
    // not overwritten, as it could be with a separate existence check.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // EINVAL means the file system lacks the flag, ENOSYS that the kernel lacks the call. Other
    // errors, such as EEXIST for an occupied target, are final.
    if (errno != EINVAL && errno != ENOSYS) {
        throw std::system_error(errno, std::generic_category(), "move " + from.string());
    }
    // File systems without the flag: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "move " + from.string());
    }
    ::unlink(from.c_str());
}

void removeEntriesStartingWith(const fs::path& root, const std::string& prefix) {
    std::error_code ec;
    // The matches are collected first and deleted afterwards, so the folder does not change while
    // it is being read.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) doomed.push_back(it->path());
    }
    for (const auto& path : doomed) {
        // An entry that cannot be removed is left for the next sweep and does not stop the others.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

// There is something at `path` (a file, a folder or a link, even a dangling one).
bool itemExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Owns one file descriptor and closes it on every way out, exceptions included. It cannot be
// copied, because two owners would close the same descriptor twice.
class ReadOnlyFile {
public:
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link; O_CLOEXEC keeps the
    // descriptor from programs started meanwhile.
    explicit ReadOnlyFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    ~ReadOnlyFile() { ::close(fd_); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

} // namespace

// Size and digest describe exactly the file at this address, so the three values must change
// together. The size is about 547 MiB.
ModelDownloadSettings ModelDownloadSettings::published() {
    return {
        .source = "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/"
                  "ggml-large-v3-turbo-q5_0.bin",
        .expectedSize = 574'041'195,
        .expectedDigest = "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
    };
}

// What one run of start() shares between the main thread and the worker. Jobs hold it by shared
// pointer, so it outlives the manager's own reference after a cancel. The plain members are filled
// in before any job is posted; what the transfer updates while running is atomic.
struct ModelDownloadManager::Attempt {
    VoiceCore::UUID token;
    fs::path root;
    fs::path stage;
    std::function<void(const fs::path&)> onReady;
    std::stop_source transfer;             // the running transfer (task and session)
    std::stop_source verificationWorker;   // the background check
    bool verificationCancelled = false;    // the main-thread install job; main thread only
    // Progress of the transfer, handed to the main thread one job at a time.
    std::atomic<std::int64_t> received{0};
    // -1 stands for a total the server has not announced.
    std::atomic<std::int64_t> expected{-1};
    // True from the posting of a progress job until that job starts on the main thread.
    std::atomic<bool> progressQueued{false};
};

ModelDownloadManager::ModelDownloadManager(Platform::MainQueue& mainQueue, std::optional<fs::path> root,
                                           std::shared_ptr<Platform::HttpClient> client,
                                           ModelDownloadSettings settings)
    : configuredRoot_(std::move(root)),
      configuredClient_(std::move(client)),
      settings_(std::move(settings)),
      main_(mainQueue) {}

// Asks running work to stop; callbacks that still reach the main queue afterwards find alive_
// expired and do nothing.
ModelDownloadManager::~ModelDownloadManager() {
    if (attempt_) {
        attempt_->transfer.request_stop();
        attempt_->verificationWorker.request_stop();
    }
}

ModelDownloadManager& ModelDownloadManager::shared(Platform::MainQueue& mainQueue) {
    // Bound to the queue of the first call; later arguments have no effect.
    static ModelDownloadManager manager(mainQueue);
    return manager;
}

// These are the phases in which start() is refused and cancel() has something to do.
bool ModelDownloadManager::isActive() const {
    return progress_.phase == Phase::downloading || progress_.phase == Phase::verifying;
}

bool ModelDownloadManager::canRetry() const {
    return progress_.phase == Phase::failed || progress_.phase == Phase::cancelled;
}

std::optional<std::string> ModelDownloadManager::statusLabel() const {
    switch (progress_.phase) {
    case Phase::notDownloaded: return std::nullopt;
    case Phase::downloading: return "ダウンロード中";
    case Phase::verifying: return "検証中";
    case Phase::available: return "利用可能 · SHA256確認済み";
    case Phase::failed: return "失敗 · " + failure_.value_or("取得し直してください");
    case Phase::cancelled: return "取消済み";
    }
    return std::nullopt;
}

void ModelDownloadManager::start(std::function<void(const fs::path&)> onReady) {
    // While an attempt is running the call does nothing, and its onReady is dropped, not queued.
    if (isActive()) return;
    const VoiceCore::UUID token = VoiceCore::UUID::random();
    // Set before the first step that can fail, since fail() ignores a token that is not the
    // current one.
    token_ = token;
    failure_.reset();
    completedPath_.reset();
    progress_ = VoiceCore::ModelDownloadProgress();
    progress_.phase = Phase::downloading;
    changed();

    std::optional<fs::path> root = configuredRoot_ ? configuredRoot_ : Platform::Paths::modelsFolder();
    if (!root) return fail(rootUnavailableMessage, token);
    std::error_code ec;
    fs::create_directories(*root, ec);
    // A folder that already exists is no error for create_directories(), so this catches the cases
    // where the root could not be made or is not a folder.
    if (ec || !fs::is_directory(*root)) return fail(rootUnavailableMessage, token);

    // Must run before this attempt's own stage exists, or the sweep would delete it as well. No
    // other attempt of this manager is active here, so what it finds is left over.
    removeStaleStages(*root);

    const fs::path stage = *root / (stagePrefix + token.uuidString());
    // create_directory() returns false without an error when the folder already exists. Both are
    // tested because the stage has to be new and empty.
    if (!fs::create_directory(stage, ec) || ec) return fail(rootUnavailableMessage, token);
    stagingDirectory_ = stage;

    attempt_ = std::make_shared<Attempt>();
    attempt_->token = token;
    attempt_->root = *root;
    attempt_->stage = stage;
    attempt_->onReady = std::move(onReady);

    // A dangling link counts as present too. It goes to verifyExisting(), which moves it aside,
    // rather than blocking the final move after a full download.
    if (itemExists(*root / modelFileName)) {
        verifyExisting(attempt_);
    } else {
        transfer(attempt_);
    }
}

void ModelDownloadManager::transfer(const std::shared_ptr<Attempt>& attempt) {
    Platform::HttpRequest request;
    request.method = "GET";
    request.url = settings_.source;
    request.connectTimeout = std::chrono::seconds(60);
    // Ends a transfer that stalls for a minute, while the hour below caps one that keeps
    // trickling.
    request.idleTimeout = std::chrono::seconds(60);
    request.totalTimeout = std::chrono::seconds(3600);
    request.redirects = Platform::RedirectPolicy::httpsOnly;
    // One byte past the expected size is enough to know the file is wrong.
    request.maxResponseBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(settings_.expectedSize, 0)) + 1;
    request.bodyFile = attempt->stage / "model.partial";
    request.appendToFile = false;

    // The progress callback runs off the main thread, where the manager may be going away. It
    // therefore posts through this reference and leaves `this` to the queued job, which tests
    // alive first.
    Platform::MainQueue& main = main_;
    std::weak_ptr<bool> alive = alive_;
    // Held weakly so that the callback does not keep a finished attempt alive.
    std::weak_ptr<Attempt> weakAttempt = attempt;
    request.onProgress = [this, &main, alive, weakAttempt](const Platform::HttpProgress& p) {
        auto a = weakAttempt.lock();
        if (!a) return;
        // Only a 200 body is the model; any other answer has already failed, so
        // end the transfer rather than read (or count) its body.
        if (p.status != 200) {
            a->transfer.request_stop();
            return;
        }
        a->received.store(static_cast<std::int64_t>(p.bytesReceived));
        a->expected.store(p.expectedBytes ? static_cast<std::int64_t>(*p.expectedBytes) : -1);
        // If updates for 10, 20 and 30 MB arrive before the main thread gets its turn, one job is
        // posted and it shows 30.
        if (a->progressQueued.exchange(true)) return;  // the queued job reads the latest numbers
        main.post([this, alive, a] {
            // Cleared before the numbers are read: an update that comes in between then posts a
            // new job instead of being lost.
            a->progressQueued.store(false);
            // A job may run after the phase has moved on; it must not put transfer numbers over a
            // verified, failed or cancelled state.
            if (alive.expired() || !isCurrent(a) || progress_.phase != Phase::downloading) return;
            progress_.received(a->received.load(), a->expected.load());
            changed();
        });
    };

    std::shared_ptr<Platform::HttpClient> client = configuredClient_;
    const std::stop_token stop = attempt->transfer.get_token();
    worker_.post([this, &main, alive, attempt, client, request = std::move(request), stop]() mutable {
        std::exception_ptr error;
        try {
            // A cancel may come while the job is still waiting for the worker; then no request is
            // sent.
            Platform::throwIfStopRequested(stop);
            // Without a configured client one is made here, on the worker, for this transfer.
            if (!client) client = Platform::makeHttpClient();
            const Platform::HttpResponse response = client->perform(request, stop);
            // response.url is tested as well as the status, so an answer that did not come over
            // HTTPS is refused even with status 200.
            if (response.status != 200 || !response.url.starts_with("https://")) {
                throw std::runtime_error("download answered with status " + std::to_string(response.status));
            }
        } catch (...) {
            // Carried as a pointer because the exception has to cross to the main thread, where
            // transferCompleted() turns it into a failure.
            error = std::current_exception();
        }
        main.post([this, alive, attempt, error] {
            if (alive.expired()) return;
            transferCompleted(attempt, error);
        });
    });
}

void ModelDownloadManager::transferCompleted(const std::shared_ptr<Attempt>& attempt, std::exception_ptr error) {
    // After a cancel the stopped transfer still reports an error; this keeps it from turning
    // "cancelled" into "failed".
    if (!isCurrent(attempt)) return;
    if (error) return fail(transferFailedMessage, attempt->token);

    setPhase(Phase::verifying);
    // The check gets copies of all it needs, so the worker does not touch the manager's members.
    const fs::path stage = attempt->stage;
    const ModelDownloadSettings settings = settings_;
    const std::stop_token stop = attempt->verificationWorker.get_token();
    auto checked = Platform::runOn(worker_, main_, [stage, settings, stop]() -> fs::path {
        Platform::throwIfStopRequested(stop);
        const fs::path partial = stage / "model.partial";
        const fs::path verified = stage / "verified.bin";
        // The partial file gets its new name after size and digest have matched, so a file called
        // verified.bin has passed verify(). The format check then runs on that file.
        verify(partial, settings, stop);
        moveWithoutReplacing(partial, verified);
        VoiceCore::ModelValidator::validateWhisper(verified, localModelLimits);
        return verified;
    });
    std::weak_ptr<bool> alive = alive_;
    checked.then([this, alive, attempt](const Platform::Outcome<fs::path>& outcome) {
        // The outcome may already have been queued when cancel() was called, so the flag is tested
        // before anything is moved into place.
        if (alive.expired() || attempt->verificationCancelled) return;
        if (!outcome.hasValue()) {
            if (isCurrent(attempt)) fail(checkFailedMessage, attempt->token);
            return;
        }
        if (!isCurrent(attempt)) return;
        const fs::path destination = attempt->root / modelFileName;
        try {
            // The stage lies inside the root, so this is normally a plain rename and the model
            // appears under its final name complete. If another file has taken that name
            // meanwhile, it is kept and the attempt fails.
            moveWithoutReplacing(outcome.value(), destination);
        } catch (const std::exception&) {
            return fail(checkFailedMessage, attempt->token);
        }
        // Copies set aside earlier are deleted only now, when a verified model is in place.
        removeInvalidModels(attempt->root);
        install(attempt, destination);
    });
}

// Checks the file already under the final name instead of downloading. A good file is installed as
// it is; a bad one is moved aside and the attempt fails, so the next start() finds the name free
// and transfers a new file.
void ModelDownloadManager::verifyExisting(const std::shared_ptr<Attempt>& attempt) {
    setPhase(Phase::verifying);
    const fs::path destination = attempt->root / modelFileName;
    const ModelDownloadSettings settings = settings_;
    const std::stop_token stop = attempt->verificationWorker.get_token();
    auto checked = Platform::runOn(worker_, main_, [destination, settings, stop]() -> fs::path {
        verify(destination, settings, stop);
        VoiceCore::ModelValidator::validateWhisper(destination, localModelLimits);
        return destination;
    });
    std::weak_ptr<bool> alive = alive_;
    checked.then([this, alive, attempt, destination](const Platform::Outcome<fs::path>& outcome) {
        if (alive.expired() || attempt->verificationCancelled || !isCurrent(attempt)) return;
        if (outcome.hasValue()) return install(attempt, destination);
        // The token makes the name unique, so an earlier copy set aside does not block the move.
        const fs::path aside = attempt->root / (invalidPrefix + attempt->token.uuidString() + ".bin");
        try {
            moveWithoutReplacing(destination, aside);
        } catch (const std::exception&) {
            // The file could not be moved and still holds the final name, so the message does not
            // promise that a retry will download.
            return fail(existingUncheckedMessage, attempt->token);
        }
        fail(existingMovedAsideMessage, attempt->token);
    });
}

// Finishes an attempt whose file is verified and in place. `attempt` must be the caller's own
// pointer and not attempt_ itself, because attempt_ is reset before onReady is read from it.
void ModelDownloadManager::install(const std::shared_ptr<Attempt>& attempt, const fs::path& file) {
    // Sets the progress to complete; an existing file that was merely verified has had no transfer
    // numbers until now.
    progress_.received(settings_.expectedSize, settings_.expectedSize);
    progress_.phase = Phase::available;
    completedPath_ = file.string();
    token_.reset();
    attempt_.reset();
    cleanupStage();
    changed();
    // Called last, when the phase, the path and the cleanup are settled, so the callback sees the
    // final state and may call start() again.
    if (attempt->onReady) attempt->onReady(file);
}

// False once the token has been cleared or a newer start() has replaced it, which is what makes
// late results harmless.
bool ModelDownloadManager::isCurrent(const std::shared_ptr<Attempt>& attempt) const {
    return token_ && attempt && *token_ == attempt->token;
}

void ModelDownloadManager::fail(const std::string& message, const VoiceCore::UUID& attemptToken) {
    // The first failure of an attempt wins; a second one, or one from an older attempt, finds no
    // matching token.
    if (!token_ || *token_ != attemptToken) return;
    token_.reset();
    failure_ = message;
    progress_.phase = Phase::failed;
    // There is no attempt yet when start() fails while preparing the folders.
    if (attempt_) {
        attempt_->transfer.request_stop();
        attempt_->verificationWorker.request_stop();
        attempt_.reset();
    }
    cleanupStage();
    changed();
}

// Takes effect at once without waiting for the worker, which notices the stop request at its next
// check. Clearing the token first makes any result still under way count as outdated.
void ModelDownloadManager::cancel() {
    if (!isActive()) return;
    token_.reset();
    if (attempt_) {
        attempt_->transfer.request_stop();
        attempt_->verificationWorker.request_stop();
        // The queued outcome handler shares this object, so it sees the flag although attempt_ is
        // reset on the next line.
        attempt_->verificationCancelled = true;
        attempt_.reset();
    }
    progress_.phase = Phase::cancelled;
    cleanupStage();
    changed();
}

void ModelDownloadManager::cleanupStage() {
    if (!stagingDirectory_) return;
    std::error_code ignored;
    // Errors are ignored: a folder that remains is swept by the next start().
    fs::remove_all(*stagingDirectory_, ignored);
    stagingDirectory_.reset();
}

void ModelDownloadManager::setPhase(Phase phase) {
    progress_.phase = phase;
    changed();
}

ModelDownloadManager::ObserverID ModelDownloadManager::addObserver(std::function<void()> observer) {
    // Ids count upwards and are not handed out again after a removal, so an old id cannot remove a
    // newer observer.
    const ObserverID id = nextObserver_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void ModelDownloadManager::removeObserver(ObserverID id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void ModelDownloadManager::changed() {
    // An observer may add or remove observers (a view closing on a change): each
    // one still registered when its turn comes is called once.
    const auto ids = observers_;
    // Walks the copy, so an observer added during this round is first called at the next change,
    // and one that removes itself is not destroyed while it runs.
    for (const auto& [id, observer] : ids)
        if (std::any_of(observers_.begin(), observers_.end(), [&](const auto& e) { return e.first == id; }))
            observer();
}

void ModelDownloadManager::removeStaleStages(const fs::path& root) { removeEntriesStartingWith(root, stagePrefix); }

void ModelDownloadManager::removeInvalidModels(const fs::path& root) { removeEntriesStartingWith(root, invalidPrefix); }

// Returns normally when the file matches and throws otherwise. The cheap tests of type and size
// come first, so a truncated file is refused without hashing it.
void ModelDownloadManager::verify(const fs::path& file, const ModelDownloadSettings& settings, std::stop_token stop) {
    // symlink_status() looks at the link itself, so a link is refused even when its target would
    // match.
    const fs::file_status status = fs::symlink_status(file);
    if (fs::is_symlink(status) || !fs::is_regular_file(status)) {
        throw ModelFileCorrupt(file.filename().string() + " is not a regular file");
    }
    if (fs::file_size(file) != static_cast<std::uintmax_t>(settings.expectedSize)) {
        throw ModelFileCorrupt(file.filename().string() + " does not have the expected size");
    }

    // O_NOFOLLOW and fstat: what is hashed is the object that was checked.
    ReadOnlyFile handle(file);
    struct stat info {};
    // Repeats the type and size tests on the open descriptor, since the path may have been given
    // to another file after the first tests.
    if (::fstat(handle.fd(), &info) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    if (!S_ISREG(info.st_mode) || info.st_size != settings.expectedSize) {
        throw ModelFileCorrupt(file.filename().string() + " changed while it was checked");
    }
    ::posix_fadvise(handle.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Platform::Sha256 hash;
    std::vector<char> block(hashBlockBytes);
    for (;;) {
        const ssize_t n = ::read(handle.fd(), block.data(), block.size());
        // A signal may interrupt a read before any data arrives; the same read is simply tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + file.filename().string());
        if (n == 0) break;
        // Tested for each block, so a cancel waits for at most one block and not for the whole
        // file.
        Platform::throwIfStopRequested(stop);
        hash.update(block.data(), static_cast<std::size_t>(n));
    }
    // The digests are compared as text, so expectedDigest must be written in the form hex()
    // produces, letter case included.
    if (Platform::Sha256::hex(hash.finalize()) != settings.expectedDigest) {
        throw ModelFileCorrupt(file.filename().string() + " does not have the expected SHA-256 digest");
    }
}

} // namespace Hushwright
