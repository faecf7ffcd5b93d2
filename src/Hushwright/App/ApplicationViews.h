#pragma once
// The windows of the running application as the process shell sees them: the
// main window, opened on a page by the controller, and the popover under the
// status-area icon. The shell owns one ApplicationViews for the life of the
// process; the least stand-ins (makeLeastViews) keep the application usable
// until the real main window and popover take their place through the same
// factory signature.
//
//   auto views = Hushwright::makeLeastViews(controller, quit);
//   views->togglePopover(trayGeometry);        // the status icon's action
//   views->openMainWindow(AppController::Page::history);
//
// Main thread only.

#include <functional>
#include <memory>

#include <QRect>

#include "Hushwright/App/AppController.h"

namespace Hushwright {

class ApplicationViews {
public:
    virtual ~ApplicationViews() = default;
    // Shows (creating when needed) the main window on `page` and brings it forward.
    virtual void openMainWindow(AppController::Page page) = 0;
    // Opens the popover under the status icon (`anchor` its screen geometry, or
    // empty when unknown), or closes it when it is shown.
    virtual void togglePopover(const QRect& anchor) = 0;
    // Closes the popover and drops what it kept of its session (termination).
    virtual void closePopover() = 0;
};

// `quit` is the popover's quit action.
using ApplicationViewsFactory =
    std::function<std::unique_ptr<ApplicationViews>(AppController& controller, std::function<void()> quit)>;

// The least forms: a main window listing the page, the status line and the
// history, and a popover with the status and its history, cancel and quit buttons.
std::unique_ptr<ApplicationViews> makeLeastViews(AppController& controller, std::function<void()> quit);

} // namespace Hushwright
