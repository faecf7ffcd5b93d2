#pragma once
// View model of the version tab's update section: who the running copy is, one
// status row with one primary action, the progress or outcome message, the
// automatic-preparation switch, the developer tools, and the section's own
// download, staging, cancel and apply. The QML binds to state() and the texts and
// calls the actions; it holds no update state of its own.
//
//   UpdateSettingsView section(inputs, services, mainQueue, background);
//   section.appear();
//   section.pressPrimary();            // e.g. "アップデート" for a candidate with a manifest
//
// Thread rule: every member is called on the main queue; work runs on `background`
// and reports back through the main queue.

#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/LocalAppUpdate.h"

#include "Platform/MainQueue.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace Hushwright {

// What the section calls; the application passes the real services, tests fakes.
class UpdateSettingsServices {
public:
    virtual ~UpdateSettingsServices() = default;
    virtual std::string currentIdentity() = 0;
    virtual AppUpdateFetcher::Fetched fetchArchive(const AppUpdateFetcher::Manifest& manifest,
                                                   const std::function<void(double)>& progress, std::stop_token stop) = 0;
    // Stages `candidate` beside the running application, pinned to its signer;
    // requires a newer version when it was downloaded.
    virtual std::filesystem::path prepare(const std::filesystem::path& candidate, bool downloaded,
                                          std::stop_token stop) = 0;
    virtual void discardPrepared(const std::filesystem::path& ticket) = 0;
    virtual void launchHelper(const std::filesystem::path& ticket) = 0;
    virtual LocalAppUpdate::Ticket readTicket(const std::filesystem::path& ticket) = 0;
    virtual void removeFolder(const std::filesystem::path& folder) = 0;
    virtual void reveal(const std::filesystem::path& path) = 0; // select in the file manager
    virtual std::optional<std::filesystem::path> runningBundle() = 0;
    // Why this copy cannot update itself (not an installed, signed application
    // folder), in Japanese; nothing when it can. Blocks (runs the signing tool).
    virtual std::optional<std::string> updateUnavailableReason() { return std::nullopt; }

    // User defaults.
    virtual std::optional<bool> readBool(std::string_view key) = 0;
    virtual void writeBool(std::string_view key, bool value) = 0;
    virtual std::optional<std::string> readString(std::string_view key) = 0;
    virtual void writeString(std::string_view key, std::string_view value) = 0;
};

// The real services: LocalAppUpdate and AppUpdateFetcher, defaults and reveal supplied by the caller.
std::unique_ptr<UpdateSettingsServices> makeUpdateSettingsServices(
    std::function<std::optional<bool>(std::string_view)> readBool, std::function<void(std::string_view, bool)> writeBool,
    std::function<std::optional<std::string>(std::string_view)> readString,
    std::function<void(std::string_view, std::string_view)> writeString,
    std::function<void(const std::filesystem::path&)> reveal);

class UpdateSettingsView {
public:
    enum class PreviewState { idle, preparing, ready, failed };

    struct Inputs {
        std::optional<std::string> cloudProviderName{};
        std::optional<std::string> preparedLabel{};
        std::function<void()> applyPrepared = [] {};
        bool isBusy = false;
        bool diagnostic = false;
        std::optional<LocalAppUpdate::Candidate> candidate{};
        std::string folderPath{};
        std::function<void(std::optional<std::filesystem::path>)> chooseFolder = [](auto) {};
        std::function<void()> rescan = [] {};
        bool checking = false;
        std::optional<std::chrono::system_clock::time_point> lastChecked{};
        PreviewState previewState = PreviewState::idle;
        std::function<void()> quitForUpdate = [] {};
        std::string appVersion{}; // the running copy's short version and build
        std::string appBuild{};
        std::string checkFailure{}; // why the last check could not ask the update server
        std::string checkFailureDetail{}; // the network's own words, for developer mode
    };

    struct State {
        bool checkOnLaunch = true;
        bool preparing = false;
        bool cancelling = false;
        bool applying = false;
        bool downloading = false; // a download of the section runs (it can be stopped)
        bool hasWorker = false;
        std::string identityLabel = "ビルド情報を確認中…";
        std::string message;
        bool failed = false; // the message says why a preparation or an update failed
        std::optional<std::filesystem::path> ticket;
        std::string candidateIdentity;
        bool confirm = false;
        std::string lastTicketPath;
        bool downloadedTicket = false;
        bool showDetails = false;
        bool developerMode = false;
        int versionTaps = 0;
        std::optional<Platform::TimePoint> lastVersionTap;
        std::string tapHint;
        std::optional<std::string> unavailableReason; // filled at appearance
    };

    enum class Icon { spinner, upToDate, update, warning, unchecked };
    struct Action {
        std::string label; // empty: no button
        bool primary = false;
        bool enabled = false;
    };

    UpdateSettingsView(Inputs inputs, UpdateSettingsServices& services, Platform::MainQueue& main,
                       Platform::Executor& background);
    ~UpdateSettingsView();
    UpdateSettingsView(const UpdateSettingsView&) = delete;
    UpdateSettingsView& operator=(const UpdateSettingsView&) = delete;

    const State& state() const;
    const Inputs& inputs() const;
    // The controller's values change while the section shows.
    void setInputs(Inputs inputs);

    // Texts.
    std::string versionLine() const;
    std::string privacyLine() const;
    std::string serverLine() const;
    Icon statusIcon() const;
    std::string statusTitle() const;
    std::optional<std::string> statusDetail() const;
    Action primaryAction() const;
    // The line under the status row: the latest progress or outcome, else a failed
    // check, else why this copy cannot update itself.
    std::string messageLine() const;
    std::string chooseButtonLabel() const;
    bool chooseEnabled() const;
    std::optional<std::string> cancelButtonLabel() const; // none: hidden
    bool cancelEnabled() const;

    // Actions.
    void appear();
    void disappear();
    void pressPrimary();
    void confirmApply(); // "終了して更新" of the alert
    void dismissConfirm();
    void tapVersion();
    // The page changed "pamuli.developerMode" (its "隠す"): the section follows without writing it again.
    void setDeveloperMode(bool on);
    void setCheckOnLaunch(bool on);
    void setShowDetails(bool on);
    void chooseUpdateFolder(std::optional<std::filesystem::path> picked);
    void choose(std::optional<std::filesystem::path> picked);
    void cancelPreparation();
    void apply();
    void revealRunningApp();
    void revealTicket();
    void revealLastResult();
    void prepareRemote(const AppUpdateFetcher::Manifest& manifest);
    void prepare(const std::filesystem::path& selected, std::optional<std::filesystem::path> workspace, bool downloaded);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Hushwright
