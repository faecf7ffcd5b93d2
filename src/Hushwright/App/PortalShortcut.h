#pragma once
// On Wayland the key tap sees only XWayland windows: where the desktop offers
// the global-shortcuts portal, the recording key is bound there too (the
// monitor counts a press seen by both once), and bound anew when the key
// chosen in the settings changes.

#include <memory>
#include <optional>
#include <string>

#include <QMetaObject>

#include "Platform/Linux/GlobalShortcutsPortal.h"

namespace Platform {
class MainQueue;
namespace Linux {
struct DesktopSession;
}
} // namespace Platform

namespace Hushwright {

class AppController;

struct PortalShortcut {
    std::unique_ptr<Platform::Linux::GlobalShortcutsPortal> portal;
    std::optional<std::string> offered;  // the preferred trigger asked last
    QMetaObject::Connection follow;
    ~PortalShortcut();
};

// None outside Wayland or without a session bus. The portal's presses and
// outcome reach `controller` through `queue`.
std::unique_ptr<PortalShortcut> bindPortalShortcut(const Platform::Linux::DesktopSession& session,
                                                   Platform::MainQueue& queue, AppController& controller);

} // namespace Hushwright
