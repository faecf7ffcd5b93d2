#pragma once
// The windows of the running application as the process shell sees them: the
// main window, opened on a page by the controller, and the popover beside the
// status-area icon. The shell owns one ApplicationViews for the life of the
// process (UI::makeApplicationWindows builds the real ones).
//
//   auto views = UI::makeApplicationWindows(context);
//   views->togglePopover();                    // the status icon's action
//   views->openMainWindow(AppController::Page::history);
//
// Main thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QRect>

#include "Hushwright/App/AppController.h"
#include "Hushwright/Input/InputTarget.h"
#include "Platform/MainQueue.h"

namespace Hushwright {

// What the views are made from.
struct ViewContext {
    AppController& controller;
    Platform::MainQueue& queue;
    // The popover's quit action.
    std::function<void()> quit;
    // Where the selected word is read from; null: the register row is never offered.
    const InputServices* input = nullptr;
    // The status icon's place on the screen; none while it has none.
    std::function<std::optional<QRect>()> iconGeometry;
    // A status area shows the icon: the popover is made at start, not on the first click.
    bool statusItem = false;
    // The settings page reaches the desktop's services (keyring, running
    // applications, update helper); tests without a desktop leave them out.
    bool desktopSettings = false;
};

class ApplicationViews {
public:
    virtual ~ApplicationViews() = default;
    // Shows (creating when needed) the main window on `page` and brings it forward.
    virtual void openMainWindow(AppController::Page page) = 0;
    // Opens the popover beside the status icon, or closes it when it is shown.
    virtual void togglePopover() = 0;
    // Closes the popover and drops what it kept of its session (termination).
    virtual void closePopover() = 0;
};

using ApplicationViewsFactory = std::function<std::unique_ptr<ApplicationViews>(const ViewContext& context)>;

} // namespace Hushwright
