#pragma once
// What the controller's update checks need of the self-update: the running
// application, the local and server candidates, the download, the stage and
// the hand-over to the update helper. The application passes
// SystemUpdateServices; tests pass one that points elsewhere.
//
//   ControllerServices services{...};
//   services.updates = std::make_shared<Hushwright::SystemUpdateServices>(quitApplication);
//
// Thread rule: everything but runningBundle(), version(), build() and
// terminate() blocks and is called off the main thread; detach() starts such work.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/LocalAppUpdate.h"

namespace Hushwright {

// A staged self-update ready to apply.
struct PreparedUpdate {
    std::filesystem::path ticket;  // the stage's ticket file
    std::string label;             // "v" + version + " (" + build + ")"
    friend bool operator==(const PreparedUpdate&, const PreparedUpdate&) = default;
};

class UpdateServices {
public:
    virtual ~UpdateServices() = default;

    // The running application folder; none for a build-tree run.
    virtual std::optional<std::filesystem::path> runningBundle() = 0;
    // Short version and build of the running folder; an em dash when it has none.
    virtual std::string version() = 0;
    virtual std::string build() = 0;

    virtual std::optional<LocalAppUpdate::Candidate> newestCandidate(const std::filesystem::path& folder,
                                                                     std::string_view version,
                                                                     std::string_view build) = 0;
    // Nothing when the server offers nothing newer; throws when it could not be asked.
    virtual std::optional<AppUpdateFetcher::Manifest> newerManifest(std::string_view version,
                                                                     std::string_view build) = 0;
    virtual AppUpdateFetcher::Fetched fetchArchive(const AppUpdateFetcher::Manifest& manifest) = 0;
    // Signer pinned, a newer version required; returns the ticket file.
    virtual std::filesystem::path prepare(const std::filesystem::path& candidate, const std::filesystem::path& target) = 0;
    virtual void discardPrepared(const std::filesystem::path& ticket) = 0;
    virtual void removeAbandonedStages(const std::filesystem::path& nextTo) = 0;
    virtual void launchHelper(const std::filesystem::path& ticket) = 0;
    // Deletes a download's working folder; failures are ignored.
    virtual void removeFolder(const std::filesystem::path& folder) = 0;

    // Runs `job` on a thread of its own at a background (utility) priority.
    virtual void detach(std::function<void()> job);
    // Asks the application to terminate.
    virtual void terminate() = 0;
};

// LocalAppUpdate and AppUpdateFetcher for the running application.
class SystemUpdateServices : public UpdateServices {
public:
    explicit SystemUpdateServices(std::function<void()> terminate) : terminate_(std::move(terminate)) {}

    std::optional<std::filesystem::path> runningBundle() override;
    std::string version() override;
    std::string build() override;
    std::optional<LocalAppUpdate::Candidate> newestCandidate(const std::filesystem::path& folder,
                                                             std::string_view version,
                                                             std::string_view build) override;
    std::optional<AppUpdateFetcher::Manifest> newerManifest(std::string_view version, std::string_view build) override;
    AppUpdateFetcher::Fetched fetchArchive(const AppUpdateFetcher::Manifest& manifest) override;
    std::filesystem::path prepare(const std::filesystem::path& candidate, const std::filesystem::path& target) override;
    void discardPrepared(const std::filesystem::path& ticket) override;
    void removeAbandonedStages(const std::filesystem::path& nextTo) override;
    void launchHelper(const std::filesystem::path& ticket) override;
    void removeFolder(const std::filesystem::path& folder) override;
    void terminate() override;

private:
    std::string infoValue(const char* key);
    std::function<void()> terminate_;
};

} // namespace Hushwright
