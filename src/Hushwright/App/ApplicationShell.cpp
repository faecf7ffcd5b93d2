/*
 * Passes the controller's shell requests on to the views, downloads, probe clean-up and desktop
 * opener; a page requested before the views exist waits for them.
 */
#include "Hushwright/App/ApplicationShell.h"

#include "Hushwright/App/ApplicationViews.h"
#include "Hushwright/App/CrossAppInputProbe.h"
#include "Hushwright/App/DesktopServices.h"
#include "Hushwright/Recognition/ModelDownloadManager.h"

namespace Hushwright {

ApplicationShell::ApplicationShell(XdgLoginItem loginItem) : loginItem_(std::move(loginItem)) {}

// views_ must be set before open(), which would otherwise just store the page again. Only the
// pointer is kept, so the views must outlive its use.
void ApplicationShell::attach(ApplicationViews& views) {
    views_ = &views;
    if (pendingPage_)
        open(*pendingPage_);
}

// A name that matches no page opens history.
void ApplicationShell::openWindow(const std::string& page) {
    const auto parsed = AppController::pageFromRawValue(page);
    open(parsed.value_or(AppController::Page::history));
}

void ApplicationShell::cancelModelDownload() {
    if (downloads_)
        downloads_->cancel();
}

void ApplicationShell::runProbeCleanup() {
    if (auto& cleanup = CrossAppInputProbe::currentCleanup()) cleanup();
}

// False without calling the opener when the anchor has no panel.
bool ApplicationShell::openPrivacyPane(const std::string& anchor) {
    const auto panel = Platform::privacySettingsPanel(anchor);
    return panel && opener_.openSettingsPanel(*panel);
}

// Before attach() the latest request wins: settings, then dictionary, opens only dictionary.
void ApplicationShell::open(AppController::Page page) {
    if (views_)
        views_->openMainWindow(page);
    else
        pendingPage_ = page;
}

} // namespace Hushwright
