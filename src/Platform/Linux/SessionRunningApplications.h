#pragma once
// The running applications of the desktop session: the X display's windows
// as X11RunningApplications lists them (in a Wayland session, those of
// XWayland), and in a Wayland session also the applications that show a
// window through AT-SPI: native Wayland windows are no X client's to see.
// A native application is named by the name it gives AT-SPI (as the
// frontmost application is), listed after the X ones, once per identity.
//
//   Platform::Linux::SessionRunningApplications apps(Platform::Linux::detectDesktopSession());
//
// Main thread.

#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/AtspiWorkspace.h"
#include "Platform/Linux/DesktopSession.h"
#include "Platform/Linux/X11RunningApplications.h"

#include <optional>

namespace Platform::Linux {

class SessionRunningApplications final : public RunningApplications {
public:
    explicit SessionRunningApplications(const DesktopSession& session);

    std::vector<ListedApplication> runningApplications() override;
    std::optional<std::string> iconName(const std::string& bundleID) override;

private:
    X11RunningApplications x11_;
    std::optional<AtspiAccessibility> accessibility_; // sets libatspi up, on Wayland only
    AtspiWorkspace atspi_;
};

} // namespace Platform::Linux
