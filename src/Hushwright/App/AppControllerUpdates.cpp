// The controller's side of the self-update: where it looks for a newer
// version, what it publishes, the background staging of a server release and
// the hand-over to the update helper. Bundles, signatures, archives and the
// swap belong to the update services.
#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerSupport.h"
#include "Hushwright/App/FirstWindow.h"

#include "VoiceCore/AppVersionOrder.h"

namespace Hushwright {

namespace fs = std::filesystem;

namespace {

using ControllerSupport::alive;
using ControllerSupport::Weak;

constexpr std::string_view folderKey = "pamuli.updateFolder";
constexpr std::string_view checkOnLaunchKey = "pamuli.CheckUpdatesOnLaunch";
constexpr std::string_view lastTicketKey = "pamuli.lastUpdateTicket";
constexpr const char* checkFailedText = "更新サーバーを確認できませんでした。";

// The text serves as an identity as well as a caption: prepareUpdateInBackground compares it to
// tell whether a release is already staged. Version 1.4.0 with build 52 gives "v1.4.0 (52)", so a
// new build of the same version counts as a different release.
std::string labelOf(const LocalAppUpdate::Candidate& candidate) {
    return "v" + candidate.version + " (" + candidate.build + ")";
}

// The services promise not to throw here; a detached job must not, whatever they do.
template <class F>
auto quietly(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        // A call with a result falls back to an empty value, so a folder search that throws reads
        // the same as one that found nothing. A void call has nothing to return and simply ends.
        if constexpr (!std::is_void_v<decltype(f())>)
            return {};
    }
}

} // namespace

// A stored, non-empty folder wins; otherwise it is the folder that holds the running bundle. The
// path is empty when neither is known, and runUpdateCheck then skips the local search.
fs::path AppController::updateFolder() const {
    if (services_.defaults)
        if (auto stored = services_.defaults->string(folderKey); stored && !stored->empty())
            return fs::path(*stored);
    const auto bundle = services_.updates ? services_.updates->runningBundle() : std::nullopt;
    return bundle ? bundle->parent_path() : fs::path();
}

// Clearing the choice stores an empty string, which updateFolder treats as no choice at all, so
// the bundle's own folder applies again. The check that follows already looks in the new place.
void AppController::setUpdateFolder(std::optional<fs::path> folder) {
    if (services_.defaults)
        services_.defaults->setString(folderKey, folder ? folder->string() : std::string());
    checkForUpdate();
}

bool AppController::checksForUpdatesOnLaunch() const {
    return !services_.defaults || services_.defaults->boolean(checkOnLaunchKey).value_or(true);
}

// Until the setup has been completed the server is not asked at start, whatever the launch setting
// says. The local folder is searched either way.
void AppController::checkForUpdateAtStart() {
    const bool setupSeen = services_.defaults && services_.defaults->boolean(setupCompletedKey).value_or(false);
    runUpdateCheck(setupSeen && checksForUpdatesOnLaunch());
}

void AppController::checkForUpdate() { runUpdateCheck(checksForUpdatesOnLaunch()); }

// Folder, version and build are read before the job is detached and go in as copies. The job works
// on those alone and returns to the controller through the queue, where the weak handle tells
// whether it still exists.
void AppController::runUpdateCheck(bool askServer) {
    if (diagnostic_ || !services_.updates)
        return;
    const fs::path folder = updateFolder();
    const std::string version = services_.updates->version();
    const std::string build = services_.updates->build();
    setUpdateChecking(true);
    Weak weak = alive_;
    Platform::MainQueue* queue = &queue_;
    auto updates = services_.updates;
    updates->detach([weak, queue, updates, folder, version, build, askServer] {
        std::optional<LocalAppUpdate::Candidate> local;
        if (!folder.empty())
            local = quietly([&] { return updates->newestCandidate(folder, version, build); });
        std::optional<LocalAppUpdate::Candidate> server;
        std::string failure, detail;
        if (askServer) {
            // A server that could not be asked is no "nothing newer": the section says why, in
            // our words; the network library's own (English, with the host) are for developer mode.
            try {
                // No manifest is a valid answer: failure stays empty, and the check later counts
                // as a successful one with nothing newer.
                if (auto manifest = updates->newerManifest(version, build))
                    server = LocalAppUpdate::Candidate{manifest->url, manifest->version, manifest->build, *manifest};
            } catch (const AppUpdateFetcher::Failure& e) {
                failure = std::string(checkFailedText) + e.what();
            } catch (const std::exception& e) {
                failure = std::string(checkFailedText) + std::string(AppUpdateFetcher::noResponseMessage);
                detail = e.what();
            } catch (...) {
                failure = std::string(checkFailedText) + std::string(AppUpdateFetcher::noResponseMessage);
            }
        }
        // The folder's find, possibly none, stands whenever the server was not asked, failed or
        // had nothing newer.
        std::optional<LocalAppUpdate::Candidate> chosen = local;
        // A local copy wins only when it is newer than the server's release; on a tie the release is staged.
        if (server && !(local && VoiceCore::AppVersionOrder::isNewer(local->version, local->build, server->version,
                                                                     server->build)))
            chosen = server;
        queue->post([weak, chosen, askServer, failure, detail] {
            AppController* self = alive(weak);
            if (!self)
                return;
            // Finding the same candidate again sends no signal. On a change the label is replaced
            // together with the candidate before the signal, so receivers see a matching pair.
            if (self->availableUpdate_ != chosen) {
                self->availableUpdate_ = chosen;
                self->availableUpdateLabel_ = chosen ? std::optional(labelOf(*chosen)) : std::nullopt;
                Q_EMIT self->availableUpdateChanged();
            }
            // Both texts are set even when empty, which clears the failure of an earlier check.
            self->setUpdateCheckFailureDetail(detail);
            self->setUpdateCheckFailure(failure);
            self->setUpdateChecking(false);
            // Only an answer of the server says the running copy is the newest.
            if (askServer && failure.empty())
                self->setLastUpdateCheck(self->now());
            if (askServer && chosen && chosen->manifest)
                self->prepareUpdateInBackground(*chosen);
        });
    });
}

// One staging runs at a time. backgroundUpdate_ is raised here and lowered in the closures posted
// by the job, so a new way out of the job has to post that too, or no further release is staged
// while this controller lives.
void AppController::prepareUpdateInBackground(const LocalAppUpdate::Candidate& candidate) {
    if (diagnostic_ || !services_.updates || backgroundUpdate_ || !candidate.manifest)
        return;
    const std::string label = labelOf(candidate);
    if (preparedUpdate_ && preparedUpdate_->label == label)
        return;
    // True just for the first staging that gets this far: the sweep comes before this function has
    // staged anything, and is not repeated while a ticket may be waiting in preparedUpdate_.
    const bool cleanFirst = !cleanedAbandonedStages_;
    cleanedAbandonedStages_ = true;
    backgroundUpdate_ = true;
    const auto target = services_.updates->runningBundle();
    Weak weak = alive_;
    Platform::MainQueue* queue = &queue_;
    auto updates = services_.updates;
    const AppUpdateFetcher::Manifest manifest = *candidate.manifest;
    updates->detach([weak, queue, updates, cleanFirst, target, manifest, label] {
        if (cleanFirst && target)
            quietly([&] { updates->removeAbandonedStages(*target); });
        std::optional<AppUpdateFetcher::Fetched> fetched;
        try {
            if (target)
                fetched = updates->fetchArchive(manifest);
        } catch (...) {
        }
        // Without a running bundle nothing was fetched, so that case ends here as well. This is
        // what allows *target to be used below.
        if (!fetched) {
            queue->post([weak] {
                if (AppController* self = alive(weak))
                    self->backgroundUpdate_ = false;
            });
            return;
        }
        std::optional<fs::path> ticket;
        try {
            ticket = updates->prepare(fetched->app, *target);
        } catch (...) {
        }
        // The unpacked download goes whether or not prepare succeeded; from here on the ticket is
        // the sole result.
        updates->removeFolder(fetched->workspace);
        queue->post([weak, updates, ticket, label] {
            AppController* self = alive(weak);
            if (!self)
                return;
            self->backgroundUpdate_ = false;
            if (!ticket)
                return;
            // A newer release replaces the waiting one. The old path is copied out before the
            // overwrite, and its removal is detached to keep that work off the main queue.
            if (self->preparedUpdate_) {
                const fs::path old = self->preparedUpdate_->ticket;
                updates->detach([updates, old] { quietly([&] { updates->discardPrepared(old); }); });
            }
            self->preparedUpdate_ = PreparedUpdate{*ticket, label};
            Q_EMIT self->preparedUpdateChanged();
        });
    });
}

void AppController::applyPreparedUpdate() {
    if (!preparedUpdate_ || isBusy() || !services_.updates)
        return;
    const fs::path ticket = preparedUpdate_->ticket;
    try {
        // The helper starts before anything is shut down, so a failed start leaves the application
        // running. Dropping the ticket then also lets a later check stage the same release again,
        // since the label no longer matches.
        services_.updates->launchHelper(ticket);
    } catch (const std::exception& failure) {
        preparedUpdate_.reset();
        Q_EMIT preparedUpdateChanged();
        setStatusMessage(failure.what());
        return;
    }
    // Recorded once the helper has started; a failed launch leaves the earlier value in place.
    if (services_.defaults)
        services_.defaults->setString(lastTicketKey, ticket.string());
    shutdown();
    services_.updates->terminate();
}

} // namespace Hushwright
