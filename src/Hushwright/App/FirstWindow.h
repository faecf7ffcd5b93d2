#pragma once
// The first window of the normal start: the onboarding until it was finished,
// then the model tab when the chosen recogniser cannot run, and the
// permissions tab once the first permission check finds the microphone
// refused. Without a status area the history opens, so that the running
// application can be seen at all.
//
//   openFirstWindow(controller, defaults, QSystemTrayIcon::isSystemTrayAvailable());
//
// Main thread only; `controller` and `defaults` outlive the hook it installs.

#include "Hushwright/App/AppController.h"
#include "Platform/UserDefaults.h"

namespace Hushwright {

inline constexpr std::string_view setupCompletedKey = "pamuli.SetupCompleted.v4";

void openFirstWindow(AppController& controller, Platform::UserDefaults& defaults, bool statusAreaAvailable);

} // namespace Hushwright
