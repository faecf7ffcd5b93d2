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

#include <optional>
#include <string>
#include <vector>

namespace Platform {

class AtspiWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    bool isTerminated(const RunningApplication& application) override;
    std::int32_t ownProcessID() override;

    struct Application {
        std::int32_t pid = 0;
        std::optional<std::string> name; // as it gives AT-SPI, checked text
    };
    // The registered applications that show a window, in the registry's order.
    std::vector<Application> applicationsWithWindows();

    // The toolkit the application of `pid` reports ("GTK", "3.24.38"); none when unreadable.
    struct Toolkit {
        std::string name;
        std::string version;
    };
    std::optional<Toolkit> toolkitOf(std::int32_t pid);
};

// GTK 3, by the toolkit name and version its accessibility layer reports; a
// GTK whose version cannot be read counts as GTK 3.
bool isGtk3(const AtspiWorkspace::Toolkit& toolkit);

} // namespace Platform
