#pragma once
// The application's real windows behind the shell's views interface: the main
// window (made at its first opening, hidden on close, kept for the process)
// and, with a status item, the popover's window and its coordinator (made
// once, before the first click, so a click only builds the view).
//
//   auto views = UI::makeApplicationWindows(context);
//   tray.onActivated = [&] { views->togglePopover(); };
//
// Main thread only.

#include <memory>

#include "Hushwright/App/ApplicationViews.h"
#include "Hushwright/UI/MainWindow.h"
#include "Hushwright/UI/MenuPopover.h"
#include "Hushwright/UI/PopoverWindow.h"
#include "Hushwright/UI/SystemSettingsServices.h"

namespace Hushwright::UI {

// The store actions the pages call, taken straight from the controller.
PageActions pageActionsOf(AppController& controller);

class ApplicationWindows final : public ApplicationViews {
public:
    explicit ApplicationWindows(const ViewContext& context);
    ~ApplicationWindows() override;

    void openMainWindow(AppController::Page page) override;
    void togglePopover() override;
    void closePopover() override;

    MainWindow& mainWindow() { return *main_; }
    // Null until a status item asked for the popover.
    MenuPopoverCoordinator* coordinator() const { return coordinator_.get(); }
    PopoverWindow* popoverWindow() const { return popover_.get(); }

private:
    void makePopover();

    ViewContext context_;
    // Before the window: its settings page uses them until it goes.
    std::unique_ptr<SystemSettingsServices> settings_;
    std::unique_ptr<MainWindow> main_;
    std::unique_ptr<PopoverWindow> popover_;
    std::unique_ptr<MenuPopoverCoordinator> coordinator_;
};

std::unique_ptr<ApplicationViews> makeApplicationWindows(const ViewContext& context);

}  // namespace Hushwright::UI
