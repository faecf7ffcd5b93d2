/*
 * Connects the update controller's service interface to the real system: the installed bundle, the
 * update folder, the download and the helper. Most calls pass straight to LocalAppUpdate or
 * AppUpdateFetcher, with the choices this application makes filled in. What is decided here is how
 * missing information looks, which signer a candidate must match, and how background jobs run.
 */
#include "Hushwright/App/ControllerUpdates.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "VoiceCore/Json.h"

namespace Hushwright {

namespace fs = std::filesystem;

namespace {

// Stands in for a version or build that cannot be read, so those calls return a text in any case.
constexpr const char* emDash = "—";
// Background work yields to the dictation road.
constexpr int utilityNice = 10;

} // namespace

// Nothing joins the thread, so the job must own what it uses or refer to things that outlive it.
// An exception leaving the job would end the whole process, so jobs have to catch their own. The
// result of setpriority is not checked: if it fails, the job runs at the normal priority.
void UpdateServices::detach(std::function<void()> job) {
    std::thread([job = std::move(job)] {
        // Lowers this thread only (Linux schedules threads as tasks of their own).
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), utilityNice);
        job();
    }).detach();
}

std::optional<fs::path> SystemUpdateServices::runningBundle() { return LocalAppUpdate::runningBundle(); }

// Reads the bundle's information file afresh on each call. No bundle, text that does not decode, a
// missing key or a value of another type all end in the dash; a number 7 under the key gives the
// dash, not "7".
std::string SystemUpdateServices::infoValue(const char* key) {
    const auto bundle = runningBundle();
    if (!bundle)
        return emDash;
    std::ifstream in(*bundle / LocalAppUpdate::infoFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    try {
        const auto info = VoiceCore::json::parse(text);
        if (info.is_object() && info.contains(key) && info[key].is_string())
            return info[key].get<std::string>();
    } catch (const VoiceCore::JsonDecodingError&) {
    }
    return emDash;
}

std::string SystemUpdateServices::version() { return infoValue("CFBundleShortVersionString"); }
std::string SystemUpdateServices::build() { return infoValue("CFBundleVersion"); }

// The requirement comes from the running bundle itself, so without a bundle there is nothing to
// compare a candidate with and none is offered.
std::optional<LocalAppUpdate::Candidate> SystemUpdateServices::newestCandidate(const fs::path& folder,
                                                                               std::string_view version,
                                                                               std::string_view build) {
    // Only copies signed like the running one are offered; a build-tree run has no signer.
    const auto bundle = runningBundle();
    if (!bundle)
        return std::nullopt;
    return LocalAppUpdate::newestCandidate(folder, version, build, LocalAppUpdate::designatedRequirement(*bundle));
}

std::optional<AppUpdateFetcher::Manifest> SystemUpdateServices::newerManifest(std::string_view version,
                                                                              std::string_view build) {
    return AppUpdateFetcher::newerManifest(version, build);
}

// The progress callback does nothing, so the caller learns only of the finished download.
AppUpdateFetcher::Fetched SystemUpdateServices::fetchArchive(const AppUpdateFetcher::Manifest& manifest) {
    return AppUpdateFetcher::fetchArchive(manifest, [](double) {});
}

fs::path SystemUpdateServices::prepare(const fs::path& candidate, const fs::path& target) {
    return LocalAppUpdate::prepare(candidate, target, true);
}

void SystemUpdateServices::discardPrepared(const fs::path& ticket) { LocalAppUpdate::discardPrepared(ticket); }

void SystemUpdateServices::removeAbandonedStages(const fs::path& nextTo) {
    LocalAppUpdate::removeAbandonedStages(nextTo);
}

void SystemUpdateServices::launchHelper(const fs::path& ticket) { LocalAppUpdate::launchHelper(ticket); }

// The error code overload keeps file system errors from being thrown, and a folder that is already
// gone counts as no error. Callers are not told when something stays behind.
void SystemUpdateServices::removeFolder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Without a handler set, this does nothing and the process goes on.
void SystemUpdateServices::terminate() {
    if (terminate_)
        terminate_();
}

} // namespace Hushwright
