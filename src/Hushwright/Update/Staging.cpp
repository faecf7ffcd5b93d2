/*
 * Prepares an application update on disk without touching the installed copy, and clears away old
 * preparations. prepare() checks the target and the candidate, copies both into a fresh stage
 * folder beside the target, checks the copies again and writes a ticket as its last step. The
 * ticket carries the paths, the preparing process and both identities as JSON; readTicket() takes
 * it back after checking each folder on the way. discardPrepared() and removeAbandonedStages()
 * both go through readTicket() before they delete a stage that has a ticket.
 */
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateFiles.h"

#include "Platform/BoundedFile.h"
#include "Platform/Cancellation.h"
#include "VoiceCore/AppVersionOrder.h"
#include "VoiceCore/Json.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace json = VoiceCore::json;

namespace Hushwright::LocalAppUpdate {

namespace {

// decodeIdentity() reads these same keys, so a renamed key must change in both.
VoiceCore::JsonValue identityJson(const Identity& id) {
    VoiceCore::JsonValue o = VoiceCore::JsonValue::object();
    o["version"] = id.version;
    o["build"] = id.build;
    o["executableSHA256"] = id.executableSHA256;
    o["signatureHash"] = id.signatureHash;
    return o;
}

Identity decodeIdentity(const VoiceCore::JsonValue& value) {
    const auto& o = json::requireObject(value);
    return Identity{json::requireString(o, "version"), json::requireString(o, "build"),
                    json::requireString(o, "executableSHA256"), json::requireString(o, "signatureHash")};
}

fs::path requireFileURL(const VoiceCore::JsonValue& o, std::string_view key) {
    auto path = UpdateFiles::fromFileURL(json::requireString(o, key));
    if (!path)
        throw VoiceCore::JsonDecodingError(VoiceCore::JsonDecodingError::Kind::invalidValue, std::string(key),
                                           "not an absolute file URL");
    return *path;
}

// Cancellation is polled between steps: a copy already running in run() is waited for, and the
// next checkpoint then throws.
void checkpoint(const std::stop_token& stop) {
    if (stop.stop_requested()) Platform::throwCancellation();
}

// Empty unless setStageCopyHook() fills it. No lock guards it, so set it while no prepare() is
// running.
std::function<void(const fs::path&)> stageCopyHook;

const char* const copyMismatch = "コピー後の検証に失敗しました。現在のアプリは変更していません。";

// The signature covers neither the top folder nor its own file; a copy gets fixed modes for both.
void fixUnsignedModes(const fs::path& bundle) {
    ::chmod(bundle.c_str(), 0755);
    struct stat st {};
    const fs::path signature = bundle / "signature.json";
    // chmod follows links, so the lstat test keeps a signature.json that is a link from changing a
    // file elsewhere.
    if (::lstat(signature.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(signature.c_str(), 0644);
}

[[noreturn]] void notPrivate(const fs::path& path) {
    throw Failure("「" + path.string() + "」は他のユーザーが所有しているか、他のユーザーも書き込めるため、更新できません。");
}

// Checks what lies below folder; requireOwnerOnly() checks the top itself first. An entry of mode
// 0755 passes, 0775 fails on the group bit, and one such entry ends the whole walk.
void walkOwnerOnly(const fs::path& folder, uid_t self) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw Failure("アプリの内容を読み取れません。");
    for (const auto& entry : it) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0)
            throw fs::filesystem_error("cannot read", entry.path(), std::error_code(errno, std::generic_category()));
        // Linux reports links as mode 0777, which the test below would refuse. They are not
        // followed either, so the walk stays inside the bundle.
        if (S_ISLNK(st.st_mode)) continue;
        if (st.st_uid != self || (st.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)))
            throw Failure("更新用コピーに他のユーザーも書き込める項目があるため、更新を中止しました。"
                          "現在のアプリは変更していません。");
        if (S_ISDIR(st.st_mode)) walkOwnerOnly(entry.path(), self);
    }
}

// A folder on another device than its parent is a mount point. When either stat fails the answer
// is false.
bool isMountPoint(const fs::path& path) {
    struct stat self {}, parent {};
    if (::stat(path.c_str(), &self) != 0 || ::stat(path.parent_path().c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
}

// Others may read but not write: 0755 passes, 0775 and 0757 fail.
bool privateToUs(const struct stat& st) {
    return (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && st.st_uid == ::geteuid() &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// A folder above ours: whoever else could rename its entries could swap our folder
// for a link. The sticky bit keeps others from renaming what is ours.
bool safeAncestor(const struct stat& st) {
    // Root may own an ancestor even when we are someone else, which privateToUs() would refuse. A
    // root-owned /tmp with mode 1777 passes through the sticky bit; with 0777 it would fail.
    return S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX));
}

UpdateFiles::Descriptor openFolderAt(int parent, const fs::path& path, const fs::path& name) {
    UpdateFiles::Descriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // A link (or anything but a folder) in place of a folder of the path.
        if (errno == ELOOP || errno == ENOTDIR) notPrivate(path);
        throw fs::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
    }
    return folder;
}

struct stat statOf(const UpdateFiles::Descriptor& fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw fs::filesystem_error("cannot read", path, std::error_code(errno, std::generic_category()));
    return st;
}

} // namespace

// lstat makes a link fail here, even one that leads to a private folder.
void requirePrivate(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot read", path, std::error_code(errno, std::generic_category()));
    if (!privateToUs(st)) notPrivate(path);
}

// Walks from the root one name at a time. For /home/u/apps, the folders /, /home and /home/u must
// pass safeAncestor(), and apps must pass the stricter privateToUs(). For / alone the loop body
// does not run and the root itself must be private to us.
UpdateFiles::Descriptor openSafeFolder(const fs::path& folder) {
    const fs::path path = UpdateFiles::standardized(folder);
    fs::path walked = "/";
    UpdateFiles::Descriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) throw fs::filesystem_error("cannot open", walked, std::error_code(errno, std::generic_category()));
    // Each step opens the next name below the folder already checked, so what is
    // checked is what is used, whatever is renamed meanwhile.
    for (auto it = std::next(path.begin()); it != path.end(); ++it) {
        if (!safeAncestor(statOf(current, walked))) notPrivate(walked);
        walked /= *it;
        current = openFolderAt(current.get(), walked, *it);
    }
    if (!privateToUs(statOf(current, walked))) notPrivate(walked);
    return current;
}

UpdateFiles::Descriptor openPrivateFolderAt(int parent, const fs::path& path) {
    UpdateFiles::Descriptor folder = openFolderAt(parent, path, path.filename());
    if (!privateToUs(statOf(folder, path))) notPrivate(path);
    return folder;
}

void requireOwnerOnly(const fs::path& bundle) {
    requirePrivate(bundle);
    walkOwnerOnly(bundle, ::geteuid());
}

void setStageCopyHook(std::function<void(const fs::path&)> hook) { stageCopyHook = std::move(hook); }

// fileURL() makes each path absolute and percent-encodes it, so file names that are not valid
// UTF-8 still fit into JSON.
std::string encodeTicket(const Ticket& t) {
    VoiceCore::JsonValue o = VoiceCore::JsonValue::object();
    o["target"] = UpdateFiles::fileURL(t.target);
    o["candidate"] = UpdateFiles::fileURL(t.candidate);
    o["backup"] = UpdateFiles::fileURL(t.backup);
    o["parentPID"] = t.parentPID;
    o["original"] = identityJson(t.original);
    o["replacement"] = identityJson(t.replacement);
    return json::dump(o);
}

Ticket decodeTicket(std::string_view text) {
    return json::decodeText(text, [](const VoiceCore::JsonValue& value) {
        const auto& o = json::requireObject(value);
        Ticket t;
        t.target = requireFileURL(o, "target");
        t.candidate = requireFileURL(o, "candidate");
        t.backup = requireFileURL(o, "backup");
        // Read as 64 bits first, so that 2147483648 is refused instead of becoming another process
        // number when narrowed.
        std::int64_t pid = json::requireInt64(o, "parentPID");
        if (pid < INT32_MIN || pid > INT32_MAX)
            throw VoiceCore::JsonDecodingError(VoiceCore::JsonDecodingError::Kind::invalidValue, "parentPID",
                                               "out of range");
        t.parentPID = static_cast<std::int32_t>(pid);
        try {
            t.original = decodeIdentity(json::require(o, "original"));
        } catch (const VoiceCore::JsonDecodingError& e) {
            throw e.prefixed("original");
        }
        try {
            t.replacement = decodeIdentity(json::require(o, "replacement"));
        } catch (const VoiceCore::JsonDecodingError& e) {
            throw e.prefixed("replacement");
        }
        return t;
    });
}

Ticket readTicket(const fs::path& ticketFile) {
    // Whoever else could write here could hand the helper a stage of their own.
    const fs::path file = UpdateFiles::standardized(ticketFile);
    // For /apps/stage/ticket.json, /apps gets the full walk and stage is opened below it. The stat
    // and the read then both go through the stage descriptor, so renaming a folder above cannot
    // redirect them.
    const auto folder = openSafeFolder(file.parent_path().parent_path());
    const auto stage = openPrivateFolderAt(folder.get(), file.parent_path());
    struct stat st {};
    if (::fstatat(stage.get(), file.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw fs::filesystem_error("cannot read", file, std::error_code(errno, std::generic_category()));
    if (!privateToUs(st)) notPrivate(file);
    return decodeTicket(Platform::readBoundedFileAt(stage.get(), file.filename(), UpdateFiles::largestTicket));
}

// Returns the path of the ticket. The checks that write nothing come first, so a refused candidate
// leaves no stage. With requireNewer false an older candidate is accepted, but one with the same
// identity as the target is still refused.
fs::path prepare(const fs::path& candidate, const fs::path& target, bool requireNewer, std::stop_token stop) {
    checkpoint(stop);
    Identity original = validate(target, std::nullopt);
    // Any self-made key can carry our identifier: only the running copy's signer counts.
    const std::string requirement = designatedRequirement(target);
    Identity replacement = validate(candidate, requirement);
    if (requireNewer && !VoiceCore::AppVersionOrder::isNewer(replacement.version, replacement.build, original.version,
                                                             original.build))
        throw Failure("現在と同じか古いバージョンです。更新は不要です。");
    checkpoint(stop);

    const std::string candidatePath = candidate.string(), targetPath = target.string();
    // The added slash stops a sibling from counting as nested: /a/X.app2 begins with /a/X.app but
    // not with /a/X.app/.
    if (UpdateFiles::standardized(candidate) == UpdateFiles::standardized(target) ||
        UpdateFiles::startsWith(candidatePath, targetPath + "/") ||
        UpdateFiles::startsWith(targetPath, candidatePath + "/"))
        throw Failure("現在のアプリとは別の候補を選んでください。");
    if (original == replacement) throw Failure("現在と同じビルドです。更新は不要です。");

    // The swap renames within one folder on one file system; a target that is a
    // mount point cannot be renamed away.
    const fs::path folder = UpdateFiles::standardized(target).parent_path();
    if (::access(folder.c_str(), W_OK) != 0 || isMountPoint(UpdateFiles::standardized(target)))
        throw Failure("現在の保存先へ書き込めません。ファイルマネージャーで手動更新してください。");
    // Called for its checks; the returned descriptor is closed again at once.
    openSafeFolder(folder);
    requirePrivate(UpdateFiles::standardized(target));

    const fs::path stage = UpdateFiles::makePrivateFolder(folder, stagePrefix);
    try {
        const fs::path stagedCandidate = stage / "Candidate.app";
        const fs::path helper = stage / "Helper.app";
        checkpoint(stop);
        run(std::string(copyTool), {"-a", "-T", candidate.string(), stagedCandidate.string()});
        checkpoint(stop);
        run(std::string(copyTool), {"-a", "-T", target.string(), helper.string()});
        if (stageCopyHook) stageCopyHook(stage);
        checkpoint(stop);
        for (const auto& copy : {stagedCandidate, helper}) {
            // The modes must be fixed first: a top folder copied as 0775 becomes 0755 here and
            // passes, while a 0775 folder deeper down is still refused.
            fixUnsignedModes(copy);
            requireOwnerOnly(copy);
        }
        // The sources may have changed between the first validation and the copying. Comparing
        // identities ties each copy to the application that was checked before.
        if (validate(stagedCandidate, requirement) != replacement) throw Failure(copyMismatch);
        if (validate(helper, requirement) != original) throw Failure(copyMismatch);

        // The backup path is only chosen here; nothing is created there. The process number lets
        // removeAbandonedStages() leave this stage alone while this process runs.
        Ticket ticket{UpdateFiles::standardized(target),
                      stagedCandidate,
                      folder / (std::string(backupPrefix) + UpdateFiles::newUUID() + ".app"),
                      static_cast<std::int32_t>(::getpid()),
                      original,
                      replacement};
        const fs::path ticketFile = stage / "ticket.json";
        // Written last and atomically, so a ticket that can be read stands for a finished
        // preparation.
        UpdateFiles::writeAtomically(ticketFile, encodeTicket(ticket));
        return ticketFile;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(stage, ignored);
        throw;
    }
}

void discardPrepared(const fs::path& ticketFile) {
    const fs::path stage = UpdateFiles::standardized(ticketFile).parent_path();
    const char* const refused = "適用済み・適用中、または保存先が不明な更新準備は削除できません。";
    // Resolving links must change nothing: a stage reached through a link anywhere in its path is
    // refused.
    auto real = UpdateFiles::resolved(stage);
    if (!real || *real != stage) throw Failure(refused);
    Ticket ticket = readTicket(ticketFile);
    // The ticket must describe this very stage: the target lies beside it and the candidate inside
    // it. Either marker, apply-started or result.txt, blocks the deletion.
    bool ok = ticketFile.filename() == "ticket.json" &&
              UpdateFiles::startsWith(stage.filename().string(), stagePrefix) &&
              UpdateFiles::standardized(ticket.target).parent_path() == stage.parent_path() &&
              UpdateFiles::standardized(ticket.candidate) == stage / "Candidate.app" &&
              !UpdateFiles::existsNoFollow(stage / "apply-started") && !UpdateFiles::existsNoFollow(stage / "result.txt");
    if (!ok) throw Failure(refused);
    fs::remove_all(stage);
}

// nextTo is a path beside the stages; its parent folder is searched. A stage that cannot be
// handled is left as it is and the next one is tried.
void removeAbandonedStages(const fs::path& nextTo) {
    std::error_code ec;
    fs::directory_iterator it(UpdateFiles::standardized(nextTo).parent_path(), ec);
    if (ec) return;
    // Collected first, because deleting entries while the iterator runs leaves it open what it
    // still returns.
    std::vector<fs::path> stages;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (UpdateFiles::startsWith(it->path().filename().string(), stagePrefix)) stages.push_back(it->path());
    }
    const auto self = static_cast<std::int32_t>(::getpid());
    const auto now = std::chrono::system_clock::now();
    for (const auto& stage : stages) {
        const fs::path ticketFile = stage / "ticket.json";
        std::optional<Ticket> ticket;
        try {
            ticket = readTicket(ticketFile);
        } catch (...) {
        }
        try {
            if (!ticket) {
                // No readable ticket: a preparation that never finished. Ours alone, and
                // only once it is old enough that no preparation still writes it.
                struct stat st {};
                if (::lstat(stage.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
                const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
                // The folder's time moves when an entry directly in it is added, removed or
                // renamed, not on writes deeper down. A time in the future gives a negative age,
                // which also keeps the stage.
                if (now - changed < abandonedStageAge) continue;
                if (UpdateFiles::existsNoFollow(stage / "apply-started")) continue;
                fs::remove_all(stage);
                continue;
            }
            // A stage this process prepared may still be applied by it.
            if (ticket->parentPID == self) continue;
            // Reads the ticket again and applies its own conditions, so a stage with an apply
            // marker throws here and stays.
            discardPrepared(ticketFile);
        } catch (...) {
        }
    }
}

} // namespace Hushwright::LocalAppUpdate
