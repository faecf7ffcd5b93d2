#pragma once
// The frontmost application where no X window manager can tell it (a native
// Wayland window has no X window): the AT-SPI application whose window holds
// the active state, which follows the compositor's focus. Its identity is the
// name it gives AT-SPI; launch time and executable come from /proc. No
// application, or more than one claiming an active window, is no frontmost
// application: the target cannot be proven.
//
//   Platform::AtspiWorkspace workspace;
//
// Main thread only, like AtspiAccessibility.

#include "Platform/Workspace.h"

namespace Platform {

class AtspiWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    bool isTerminated(const RunningApplication& application) override;
    std::int32_t ownProcessID() override;
};

} // namespace Platform
