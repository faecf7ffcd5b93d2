#pragma once
// What the running application's controller asks of its process shell: the
// main window on a page, the login item, the shared model download, the
// probe's clean-up and the desktop's privacy panels.
//
//   ApplicationShell shell;                    // the user's autostart folder, this executable
//   shell.setDownloads(downloads);
//   shell.attach(views);                       // a page asked for before waits until here
//
// Main thread only.

#include <optional>
#include <string>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerServices.h"
#include "Hushwright/App/LoginItem.h"
#include "Platform/Linux/SpawnDesktopOpener.h"

namespace Hushwright {

class ApplicationViews;
class ModelDownloadManager;

class ApplicationShell final : public ShellServices {
public:
    explicit ApplicationShell(XdgLoginItem loginItem = XdgLoginItem());

    void attach(ApplicationViews& views);
    void setDownloads(ModelDownloadManager& downloads) { downloads_ = &downloads; }

    void openWindow(const std::string& page) override;
    bool loginItemEnabled() override { return loginItem_.enabled(); }
    // Throws LoginItemError with a Japanese description.
    void setLoginItemEnabled(bool on) override { loginItem_.setEnabled(on); }
    void cancelModelDownload() override;
    void runProbeCleanup() override;
    // The privacy anchors open the desktop's panels for them (sound, universal-access, keyboard).
    bool openPrivacyPane(const std::string& anchor) override;

private:
    void open(AppController::Page page);

    XdgLoginItem loginItem_;
    ApplicationViews* views_ = nullptr;
    std::optional<AppController::Page> pendingPage_;
    ModelDownloadManager* downloads_ = nullptr;
    Platform::Linux::SpawnDesktopOpener opener_;
};

} // namespace Hushwright
