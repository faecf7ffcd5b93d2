/*
 * Hands an update from the running application to a separate helper process and carries it out
 * there. launchHelper checks the ticket against its own process and starts the helper copy in the
 * stage; runHelper then waits for the old process to exit, refuses while another copy runs, and
 * calls replaceVerified. That swaps the folders and calls back into launchAndObserve to start the
 * new version. An ordinary error after the swap moves the folders back, while LaunchUnconfirmed
 * leaves both versions where they are. Renames and launches go through open folder descriptors
 * instead of full paths.
 */
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/FileDigest.h"
#include "Hushwright/Update/FileErrors.h"
#include "Hushwright/Update/UpdateFiles.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace Hushwright::LocalAppUpdate {

namespace {

using UpdateFiles::throwErrno;

// Held for the whole of launchHelper, so two threads cannot both get past the helperStarted check.
std::mutex helperLock;
// Set only once the helper has started, so a failed hand-over can be tried again from the same
// process.
bool helperStarted = false;
std::function<void(int)> swapHook;
std::atomic<int> parentWaitPauses{240};

const char* const changedMessage = "確認後にアプリが変更されたか、控えが既に存在するため更新を中止しました。";

// A pidfd keeps naming the same process even if its number is reused later. Returns -1 with errno
// set on failure.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the process behind the pidfd has ended, waiting at most timeoutMs.
bool endedWithin(int pidfd, int timeoutMs) {
    // A pidfd becomes readable when its process ends. Unlike waitpid, this also works for a
    // process that is not a child, which the helper needs to watch the application that started
    // it.
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        int rc = ::poll(&p, 1, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

// A name inside a folder held open: `path` is where it stood when the folder was checked.
struct Place {
    // Borrowed, not owned: the descriptor must stay open for as long as the Place is used.
    int folder;
    std::string name;
    fs::path path;
};

// RENAME_EXCHANGE needs both names to exist and swaps them in one atomic step; RENAME_NOREPLACE
// fails if the destination name is taken.
void renameWith(const Place& from, const Place& to, unsigned flags) {
    if (::renameat2(from.folder, from.name.c_str(), to.folder, to.name.c_str(), flags) != 0)
        throwErrno("cannot move", from.path);
    ::fsync(from.folder);
    // A move between folders changes both of them, so both are flushed to disk; within one folder
    // a single flush is enough.
    if (to.folder != from.folder) ::fsync(to.folder);
}

bool existsAt(int folder, const std::string& name) {
    struct stat st {};
    // The link itself is looked at, so a dangling link also counts as a taken name.
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The executable of the application folder `name` inside `folder`, opened through
// no link and checked against the digest its identity was taken with.
UpdateFiles::Descriptor openExecutable(int folder, const fs::path& bundle, const std::string& expectedSHA256) {
    UpdateFiles::Descriptor current(::openat(folder, bundle.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    fs::path walked = bundle;
    const fs::path inside(executablePath);
    // Opens "bin" as a folder, then "Hushwright" as the file, each relative to the descriptor
    // before it. O_NOFOLLOW covers only the last name of a path, so going one name at a time is
    // what rules out links on the way. A failed open ends the loop with `walked` naming the entry
    // that failed.
    for (auto it = inside.begin(); current && it != inside.end(); ++it) {
        walked /= *it;
        const bool last = std::next(it) == inside.end();
        current = UpdateFiles::Descriptor(
            ::openat(current.get(), it->c_str(), (last ? 0 : O_DIRECTORY) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!current) throwErrno("cannot open", walked);
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) throwErrno("cannot read", walked);
    // The digest is read from the same descriptor that fexecve later receives, so putting another
    // file under this name afterwards does not change what starts.
    if (!S_ISREG(st.st_mode) || UpdateFiles::sha256OfDescriptor(current.get(), walked) != expectedSHA256)
        throw Failure(changedMessage);
    return current;
}

void step(int n) {
    if (swapHook) swapHook(n);
}

// Gives nothing when the link cannot be read, for example because the process is already gone.
std::optional<fs::path> processExecutable(pid_t pid) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

// The application folder of an executable X.app/bin/Hushwright.
std::optional<fs::path> bundleOf(const fs::path& executable) {
    if (executable.filename() != executableName || executable.parent_path().filename() != "bin") return std::nullopt;
    fs::path bundle = executable.parent_path().parent_path();
    if (UpdateFiles::pathExtension(bundle) != "app") return std::nullopt;
    return bundle;
}

void waitForExit(pid_t pid) {
    const char* const notExited = "Hushwright の終了を確認できなかったため更新を中止しました。";
    int fd = pidfdOpen(pid);
    if (fd < 0) {
        // ESRCH means the process no longer exists, which is the result wanted. Other errors prove
        // nothing about it, so the update stops.
        if (errno == ESRCH) return;
        throw Failure(notExited);
    }
    bool ended = false;
    // The default of 240 pauses of 500 ms gives the application about 120 seconds to quit.
    for (int i = 0, n = parentWaitPauses.load(); i < n && !ended; ++i) ended = endedWithin(fd, 500);
    // One last look without waiting, which is also the only check when the pause count is 0.
    if (!ended) ended = endedWithin(fd, 0);
    ::close(fd);
    if (!ended) throw Failure(notExited);
}

// Another copy of this application running for this user, found through /proc.
bool otherCopyRunning() {
    const uid_t uid = ::getuid();
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; only all-digit names are
        // processes, and the test keeps std::stol from meeting text it cannot parse.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        struct stat st {};
        // The helper must skip itself, being a copy of the application with the same identifier.
        if (pid == self || ::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        auto exe = processExecutable(pid);
        if (!exe) continue;
        std::string text = exe->string();
        // Linux adds this suffix to the link once the running file has been unlinked.
        // "/a/X.app/bin/Hushwright (deleted)" must lose it, or bundleOf would not recognise the
        // file name.
        const std::string deleted = " (deleted)";
        if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
            text.resize(text.size() - deleted.size());
        auto bundle = bundleOf(text);
        if (!bundle) continue;
        try {
            // The identifier in the info file decides, so a renamed copy is found too. A folder
            // whose info cannot be read or parsed is passed over.
            auto info = nlohmann::json::parse(
                UpdateFiles::readFile(*bundle / infoFile, UpdateFiles::largestInfoFile));
            auto id = info.find("CFBundleIdentifier");
            if (id != info.end() && id->is_string() && id->get<std::string>() == bundleIdentifier) return true;
        } catch (...) {
        }
    }
    return false;
}

// Starts the program open at `program` (the very file that was hashed) in a session
// of its own; `executable` is its path, for its argument zero and for errors.
pid_t spawnDetached(const UpdateFiles::Descriptor& program, const fs::path& executable,
                    const std::vector<std::string>& arguments, int outputFd) {
    // argv points into these strings, so they are complete before the first pointer is taken. Both
    // vectors are built before the fork because the child must not allocate memory.
    std::vector<std::string> storage{executable.string()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The child reports a failed start through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, since the close calls may overwrite errno.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::system_error(error, std::generic_category(), "cannot start " + executable.string());
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The duplicate made by dup2 does not carry close-on-exec, so standard input stays open in
        // the new program while the original descriptor is closed.
        if (none >= 0) ::dup2(none, 0);
        // With -1, as launchAndObserve passes, the child keeps this process's output streams.
        if (outputFd >= 0) {
            ::dup2(outputFd, 1);
            ::dup2(outputFd, 2);
        }
        ::fexecve(program.get(), argv.data(), environ);
        // Reached only when fexecve failed, as a successful call does not return.
        const int error = errno;
        ssize_t ignored = ::write(report[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent's write end had to be closed first, or the read below would never see the end of
    // the pipe. Reading 0 bytes then means the exec succeeded; a whole int is the child's errno.
    int error = 0;
    ssize_t n;
    do n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        // The child that could not start has been reaped above, so no zombie is left behind.
        throw std::system_error(error, std::generic_category(), "cannot start " + executable.string());
    }
    return pid;
}

// Throws LaunchUnconfirmed, not Failure: the process may well be running, and replaceVerified must
// not move folders back underneath it.
void verifyLaunch(pid_t pid, const fs::path& expected) {
    auto exe = processExecutable(pid);
    std::optional<fs::path> bundle = exe ? bundleOf(*exe) : std::nullopt;
    if (launchIdentityMatches(expected, bundle, exe, pid)) return;
    throw LaunchUnconfirmed("指定先と異なる、またはパス未確認のアプリが返されました。起動成功とは扱っていません。指定: " +
                            expected.string() + "、実際: " + (bundle ? bundle->string() : std::string(unknownText)) +
                            "、実行ファイル: " + (exe ? exe->string() : std::string(unknownText)) +
                            "、PID: " + std::to_string(pid) +
                            "。起動先を強制終了せず、新版と旧版の控えを保持します。");
}

std::string describe(const std::exception& e) { return e.what(); }

} // namespace

void setSwapStepHook(std::function<void(int)> hook) { swapHook = std::move(hook); }
void setParentWaitPauses(int pauses) { parentWaitPauses = pauses; }

bool launchIdentityMatches(const fs::path& expected, const std::optional<fs::path>& bundle,
                           const std::optional<fs::path>& executable, pid_t pid) {
    if (pid < 1 || !bundle || !executable) return false;
    // Links are resolved on both sides, so two spellings of one place compare equal; a path that
    // cannot be resolved is compared in its standardized form.
    auto canonical = [](const fs::path& p) { return UpdateFiles::resolved(p).value_or(UpdateFiles::standardized(p)); };
    return canonical(*bundle) == canonical(expected) && canonical(*executable) == canonical(expected / executablePath);
}

void launchHelper(const fs::path& ticketFile) {
    std::lock_guard lock(helperLock);
    if (helperStarted) throw Failure("更新は既に開始されています。終了をお待ちください。");
    Ticket ticket = readTicket(ticketFile);
    const fs::path stage = UpdateFiles::standardized(ticketFile).parent_path();
    const fs::path helper = stage / "Helper.app";
    auto running = runningBundle();
    auto real = UpdateFiles::resolved(stage);
    // The ticket must name this very process, because the helper will wait for that PID to end,
    // and this application's own folder as the target. Comparing `real` with `stage` refuses a
    // stage reached through a link.
    bool ok = ticket.parentPID == ::getpid() && running &&
              UpdateFiles::standardized(ticket.target) == UpdateFiles::standardized(*running) &&
              UpdateFiles::startsWith(stage.filename().string(), stagePrefix) && real && *real == stage &&
              UpdateFiles::standardized(ticket.candidate) == stage / "Candidate.app";
    const char* const mismatch = "現在のアプリと更新準備が一致しません。候補を選び直してください。";
    if (!ok) throw Failure(mismatch);
    requireOwnerOnly(helper);
    // The helper has to be a copy of the running application: same signer, and the identity the
    // ticket recorded as the original.
    if (validate(helper, designatedRequirement(*running)) != ticket.original) throw Failure(mismatch);
    // What starts is the helper file just hashed, found below the checked folders.
    const auto folder = openSafeFolder(stage.parent_path());
    const auto stageFolder = openPrivateFolderAt(folder.get(), stage);
    const auto program = openExecutable(stageFolder.get(), helper, ticket.original.executableSHA256);

    // Created exclusively, so a second start of the same stage fails even from another process. It
    // is removed again if the spawn fails, which leaves the stage usable for another try.
    const fs::path marker = stage / "apply-started";
    try {
        ::close(UpdateFiles::createExclusive(marker));
    } catch (const std::exception&) {
        throw Failure("この更新は既に開始済み、または書き込みできません。");
    }
    int log = -1;
    try {
        const fs::path logPath = stage / "helper.log";
        ::unlink(logPath.c_str());
        // The child gets its own duplicates as standard output and error, so this process can
        // close its descriptor after the spawn.
        log = UpdateFiles::createExclusive(logPath);
        spawnDetached(program, helper / executablePath,
                      {"--apply-local-update", UpdateFiles::standardized(ticketFile).string()}, log);
    } catch (...) {
        if (log >= 0) ::close(log);
        ::unlink(marker.c_str());
        throw;
    }
    helperStarted = true;
    ::close(log);
}

void replaceVerified(const Ticket& ticket, const std::string& signer, const LaunchStep& launch) {
    const fs::path& target = ticket.target;
    const fs::path& candidate = ticket.candidate;
    const fs::path& backup = ticket.backup;
    // Every step below goes through these descriptors: a name swapped for a link
    // after the checks can no longer send a rename or the launch elsewhere.
    const auto folder = openSafeFolder(target.parent_path());
    const auto stage = openPrivateFolderAt(folder.get(), candidate.parent_path());
    const Place atTarget{folder.get(), target.filename().string(), target};
    const Place atCandidate{stage.get(), candidate.filename().string(), candidate};
    const Place atBackup{folder.get(), backup.filename().string(), backup};
    // Refuses before anything has moved. RENAME_NOREPLACE below repeats the test at the moment of
    // the move, in case the name is taken in between.
    if (existsAt(folder.get(), atBackup.name)) throw Failure(changedMessage);
    requireOwnerOnly(candidate);
    if (validate(target, signer) != ticket.original) throw Failure(changedMessage);
    // The ticket's identity alone is no proof: whoever wrote the ticket chose it.
    if (validate(candidate, signer) != ticket.replacement) throw Failure(changedMessage);

    // Every step leaves a whole application at the target: the exchange swaps the
    // two folders in one rename, and the old copy then moves on to the backup.
    renameWith(atTarget, atCandidate, RENAME_EXCHANGE);
    step(1);
    // Tells the rollback where the old copy is: after the exchange it sits under the candidate's
    // name, and after the next rename under the backup's.
    bool oldAtBackup = false;
    try {
        renameWith(atCandidate, atBackup, RENAME_NOREPLACE);
        oldAtBackup = true;
        step(2);
        // No signer is pinned here because the candidate passed that check before the exchange;
        // the folder now in place must still have the same identity.
        if (validate(target, std::nullopt) != ticket.replacement) throw Failure("配置後の検証に失敗しました。");
        step(3);
        launch(folder.get(), target, ticket.replacement.executableSHA256);
    } catch (const LaunchUnconfirmed&) {
        // The new version may be running, so nothing is moved back. This handler has to come
        // before the general one, which would also catch LaunchUnconfirmed.
        throw;
    } catch (const std::exception& e) {
        const std::string reason = describe(e);
        fs::path oldCopy = oldAtBackup ? backup : candidate;
        try {
            if (oldAtBackup) {
                // The steps are undone in reverse: the old copy returns to the candidate's name
                // first, so that the exchange can put it back at the target.
                renameWith(atBackup, atCandidate, RENAME_NOREPLACE);
                // Kept up to date so that, if the exchange below fails, the message names the
                // folder where the user will find the old version.
                oldCopy = candidate;
            }
            renameWith(atTarget, atCandidate, RENAME_EXCHANGE);
        } catch (const std::exception& r) {
            throw Failure(reason + "\n自動復元にも失敗しました。Hushwright の終了後にファイルマネージャーで控えを戻してください: " +
                          oldCopy.string() + "\n" + r.what());
        }
        throw Failure(reason + "\n旧版を元の場所へ復元しました。再度開いてください。");
    }
}

pid_t launchAndObserve(int folder, const fs::path& bundle, const std::string& executableSHA256) {
    const auto program = openExecutable(folder, bundle, executableSHA256);
    const pid_t pid = spawnDetached(program, bundle / executablePath, {}, -1);
    int fd = pidfdOpen(pid);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot watch the new process");
    // Runs on each way out, exceptions included. WNOHANG leaves a process that is still running
    // alone.
    struct Close {
        int fd;
        pid_t pid;
        ~Close() {
            ::close(fd);
            ::waitpid(pid, nullptr, WNOHANG); // reap it if it already ended
        }
    } close{fd, pid};
    const char* const quit = "新版が起動直後に終了しました。";

    // The launch result: the process runs the expected executable, or has ended.
    bool seen = false;
    // Up to 150 rounds of 100 ms, about 15 seconds. An exit in that time throws Failure, which
    // makes replaceVerified roll back; a path that stays unreadable throws LaunchUnconfirmed,
    // which does not.
    for (int i = 0; i < 150 && !seen; ++i) {
        if (endedWithin(fd, 0)) throw Failure(quit);
        // Any readable path ends the loop; whether it is the right one is for verifyLaunch to
        // judge.
        seen = processExecutable(pid).has_value();
        if (!seen) endedWithin(fd, 100);
    }
    if (!seen)
        throw LaunchUnconfirmed("指定パスへの起動結果が確認できませんでした: " + bundle.string() +
                                "。新版と旧版の控えを保持しています。起動中のアプリを確認してください。"
                                "自動終了・差し戻しは行っていません。");
    verifyLaunch(pid, bundle);
    // 20 waits of 100 ms make the two seconds named in the report.
    for (int i = 0; i < 20; ++i)
        if (endedWithin(fd, 100)) throw Failure(quit);
    if (endedWithin(fd, 0)) throw Failure(quit);
    // Checked again after the watch, so a process that has since switched to another program is
    // not reported as a success.
    verifyLaunch(pid, bundle);
    return pid;
}

int runHelper(const fs::path& ticketFile) {
    // Becomes true once the ticket's paths match this stage. Until then the stage is unproven, and
    // a failure writes no result file into it.
    bool accepted = false;
    fs::path stage;
    try {
        Ticket ticket = readTicket(ticketFile);
        stage = UpdateFiles::standardized(ticketFile).parent_path();
        auto real = UpdateFiles::resolved(stage);
        auto self = runningBundle();
        // Target, backup and stage must share one parent folder, because replaceVerified opens
        // only the target's parent and looks up the other names inside it. A parentPID of 0, the
        // ticket's default, or 1 is refused.
        bool ok = real && *real == stage && UpdateFiles::startsWith(stage.filename().string(), stagePrefix) &&
                  UpdateFiles::standardized(ticket.target).parent_path() == stage.parent_path() &&
                  UpdateFiles::standardized(ticket.candidate) == stage / "Candidate.app" &&
                  UpdateFiles::standardized(ticket.backup).parent_path() == stage.parent_path() &&
                  UpdateFiles::startsWith(ticket.backup.filename().string(), backupPrefix) &&
                  UpdateFiles::pathExtension(ticket.backup) == "app" && !UpdateFiles::existsNoFollow(ticket.backup) &&
                  ticket.parentPID > 1 && self && *self == stage / "Helper.app";
        if (!ok) throw Failure("更新チケットの保存先が一致しません。");
        accepted = true;

        // The old application must be gone before the scan, which would otherwise report it as
        // another running copy.
        waitForExit(ticket.parentPID);
        if (otherCopyRunning())
            throw Failure("同じ識別子の Hushwright が起動中のため更新を中止しました。"
                          "別コピーも含めて本人が終了してから更新してください。");
        // The launch step returns nothing, so the lambda passes the PID out through this variable
        // for the report.
        pid_t launched = 0;
        // The helper is the stage's copy of the running application: its signer is the one to keep.
        replaceVerified(ticket, designatedRequirement(*self),
                        [&](int folder, const fs::path& bundle, const std::string& executableSHA256) {
                            launched = launchAndObserve(folder, bundle, executableSHA256);
                        });
        const std::string report = "更新を配置しました。指定パスの新版プロセスを2秒間確認しました。PID: " +
                                   std::to_string(launched) + "、パス: " + ticket.target.string() + "。" +
                                   " 実際の操作・権限は新版で確認してください。\n旧版: " + ticket.backup.string() +
                                   "\n新版: " + summary(ticket.replacement) + "\n";
        // Written only after the swap, the launch and the two-second watch have all succeeded.
        UpdateFiles::writeAtomically(stage / "result.txt", report);
        return 0;
    } catch (const std::exception& e) {
        const std::string line = "更新失敗: " + describe(e) + "\n";
        // When launchHelper started this process, standard error is the stage's helper.log.
        std::fputs(line.c_str(), stderr);
        if (accepted) {
            // A result that cannot be written must not let an exception escape; the line on
            // standard error and the return value 1 still report the failure.
            try {
                UpdateFiles::writeAtomically(stage / "result.txt", line);
            } catch (...) {
            }
        }
        return 1;
    }
}

} // namespace Hushwright::LocalAppUpdate
