#pragma once
// The local half of the self-update: checks of application folders against the
// running application's signer, the stage beside it with its ticket, and the
// update helper that swaps the folders, launches the new version and rolls back.
//
//   auto ticket = LocalAppUpdate::prepare(candidateApp, *LocalAppUpdate::runningBundle(), true, true);
//   LocalAppUpdate::launchHelper(ticket);   // then quit; the helper takes over
//   // in the helper process: return LocalAppUpdate::runHelper(ticketPath);
//
// Everything blocks (child processes, hashing); keep it off the main thread. No
// shared state except the hand-over's once-only flag.

#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/UpdateFiles.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Hushwright::LocalAppUpdate {

inline constexpr std::string_view bundleIdentifier = "local.personal.Hushwright";
inline constexpr std::string_view executableName = "Hushwright";
inline constexpr std::string_view infoFile = "info.json";
inline constexpr std::string_view executablePath = "bin/Hushwright";
inline constexpr std::string_view copyTool = "/usr/bin/cp";
#if defined(__aarch64__)
inline constexpr std::string_view requiredArchitecture = "aarch64";
#else
inline constexpr std::string_view requiredArchitecture = "x86-64";
#endif
inline constexpr std::string_view unknownText = "不明";

// The signing tool that checks folders: the "hushwright-sign" beside the running
// executable. It also checks architectures. No environment variable can replace it.
std::filesystem::path signatureTool();
// Test processes, whose executable has no tool beside it, name the build's tool here.
void setSignatureTool(std::filesystem::path tool);

// The application folder the process runs from (X.app/bin/Hushwright), links
// resolved; nothing for a build-tree run.
std::optional<std::filesystem::path> runningBundle();

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// The new version is in place but its launch was not confirmed.
class LaunchUnconfirmed : public std::runtime_error {
public:
    explicit LaunchUnconfirmed(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// Runs a tool (no shell, environment unchanged) with both output streams captured
// in a private temporary file; returns the output, or throws Failure naming the
// tool with the first 1000 characters of its output on a non-zero exit.
std::string run(const std::string& tool, const std::vector<std::string>& arguments);

struct Identity {
    std::string version;
    std::string build;
    std::string executableSHA256;
    std::string signatureHash;

    friend bool operator==(const Identity&, const Identity&) = default;
};

// "1.1 (2) · 0123456789ab"
std::string summary(const Identity& identity);

struct Candidate {
    std::string url; // file URL of a local .app, or the archive URL of a manifest
    std::string version;
    std::string build;
    std::optional<AppUpdateFetcher::Manifest> manifest;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Candidate and identity checks.
void checkTree(const std::filesystem::path& bundle);
Identity identity(const std::filesystem::path& bundle);
std::string designatedRequirement(const std::filesystem::path& bundle);
Identity validate(const std::filesystem::path& bundle, const std::optional<std::string>& pinnedTo);
std::string currentIdentity();
// The newest copy in `folder` newer than the current version that passes validation
// pinned to `signer` (the running application's designated requirement).
std::optional<Candidate> newestCandidate(const std::filesystem::path& folder, std::string_view currentVersion,
                                         std::string_view currentBuild, const std::string& signer);

// Ownership. Throw Failure unless the path is a real folder (or file) owned by this
// user that no one else can write to; unless every entry of the folder below
// (links aside) is so.
void requirePrivate(const std::filesystem::path& path);
void requireOwnerOnly(const std::filesystem::path& bundle);
// Opens the folder from "/" one name at a time, never through a link, checking each
// folder on the way: every one above it owned by this user or root and writable by
// no one else unless sticky, the folder itself private to this user. Throws Failure
// naming the first folder that is not safe. Later steps work below the descriptor.
UpdateFiles::Descriptor openSafeFolder(const std::filesystem::path& folder);
// path.filename() inside the folder open at `parent`, not through a link, private to this user.
UpdateFiles::Descriptor openPrivateFolderAt(int parent, const std::filesystem::path& path);

// Staging.
struct Ticket {
    std::filesystem::path target;
    std::filesystem::path candidate;
    std::filesystem::path backup;
    std::int32_t parentPID = 0;
    Identity original;
    Identity replacement;

    friend bool operator==(const Ticket&, const Ticket&) = default;
};
std::string encodeTicket(const Ticket& ticket);
Ticket decodeTicket(std::string_view json); // JsonDecodingError when a key is missing or mistyped
// Refuses (Failure) a ticket, stage or stage's folder that is not private to this user.
Ticket readTicket(const std::filesystem::path& ticketFile);

inline constexpr std::string_view stagePrefix = ".pamuli-update-";
inline constexpr std::string_view backupPrefix = "pamuli-backup-";

// The candidate must be signed by the target's signer, downloaded or hand-picked.
// Throws Platform::CancellationError when stop is requested at a cancellation point.
std::filesystem::path prepare(const std::filesystem::path& candidate, const std::filesystem::path& target,
                              bool requireNewer, std::stop_token stop = {});
void discardPrepared(const std::filesystem::path& ticketFile);
// Discards the prepared stages of other processes, and our own stages without a
// readable ticket once they are older than abandonedStageAge (a preparation that
// was killed during its copies).
void removeAbandonedStages(const std::filesystem::path& nextTo);
inline constexpr std::chrono::minutes abandonedStageAge{30};
// Runs in prepare() after the copies, before they are checked (tests change the stage here).
void setStageCopyHook(std::function<void(const std::filesystem::path& stage)> hook);

// Hand-over and helper.
void launchHelper(const std::filesystem::path& ticketFile);
int runHelper(const std::filesystem::path& ticketFile);
// Checks the target and the staged candidate against `signer` (a designated
// requirement) and the ticket's identities, then swaps and launches. The launch gets
// the checked folder's descriptor, the target and its executable's expected digest.
using LaunchStep = std::function<void(int folder, const std::filesystem::path& bundle,
                                      const std::string& executableSHA256)>;
void replaceVerified(const Ticket& ticket, const std::string& signer, const LaunchStep& launch);
// Starts the executable of `bundle` (a name inside `folder`) only when its digest is
// the expected one, the very file hashed, and watches it for two seconds.
pid_t launchAndObserve(int folder, const std::filesystem::path& bundle, const std::string& executableSHA256);
bool launchIdentityMatches(const std::filesystem::path& expected, const std::optional<std::filesystem::path>& bundle,
                           const std::optional<std::filesystem::path>& executable, pid_t pid);

// The swap's steps, for tests that stop the helper between them: 1 after the
// exchange of target and candidate, 2 after the old copy reached the backup, 3 after
// the new copy was checked in place, before its launch.
void setSwapStepHook(std::function<void(int step)> hook);
// Pauses of 0.5 s the helper waits for the application to exit (240 by default).
void setParentWaitPauses(int pauses);

} // namespace Hushwright::LocalAppUpdate
