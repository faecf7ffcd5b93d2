/*
 * Opens at most one window at the start and installs a hook that may open the permissions tab
 * later.
 */
#include "Hushwright/App/FirstWindow.h"

namespace Hushwright {

namespace {

// Positions of the tabs in the settings window; they must follow its order.
constexpr int modelTab = 2;
constexpr int permissionsTab = 3;

bool setupCompleted(Platform::UserDefaults& defaults) {
    return defaults.boolean(setupCompletedKey).value_or(false);
}

} // namespace

void openFirstWindow(AppController& controller, Platform::UserDefaults& defaults, bool statusAreaAvailable) {
    // An unfinished onboarding wins over a recogniser problem, and that over a missing status
    // area.
    if (!setupCompleted(defaults))
        controller.presentSetup();
    else if (controller.recognizerProblem())
        controller.openSettingsAtTab(modelTab);
    else if (!statusAreaAvailable)
        controller.openWindow(AppController::Page::history);
    // The flag is read again: onboarding may have been finished meanwhile.
    controller.onInitialPermissionsChecked = [&controller, &defaults] {
        if (setupCompleted(defaults) && !controller.microphoneAllowed())
            controller.openSettingsAtTab(permissionsTab);
    };
}

} // namespace Hushwright
