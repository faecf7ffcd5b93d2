#include "Hushwright/App/DisplayChoice.h"

namespace Hushwright::Application {

namespace {

using Platform::Linux::DesktopSession;

std::string_view refusalFor(const DesktopSession& session) {
    return session.waylandDisplay.empty() ? noDisplayMessage : noXWaylandMessage;
}

// Qt takes a ';'-separated list and uses the first platform that starts; a
// plugin name may carry options after ':' ("xcb:foo").
bool platformCanStart(std::string_view entry, const DesktopSession& session) {
    const std::string_view name = entry.substr(0, entry.find(':'));
    if (name == "xcb")
        return !session.x11Display.empty();
    if (name.starts_with("wayland"))
        return !session.waylandDisplay.empty();
    return !name.empty();  // offscreen, minimal, vnc…: they need no desktop
}

} // namespace

DisplayChoice chooseDisplay(const DesktopSession& session, const std::optional<std::string>& userPlatform) {
    if (userPlatform && !userPlatform->empty()) {
        std::string_view list = *userPlatform;
        while (!list.empty()) {
            const auto semicolon = list.find(';');
            if (platformCanStart(list.substr(0, semicolon), session))
                return {.canShow = true, .qtPlatform = std::nullopt, .refusal = {}};
            list = semicolon == std::string_view::npos ? std::string_view{} : list.substr(semicolon + 1);
        }
        return {.canShow = false, .qtPlatform = std::nullopt, .refusal = refusalFor(session)};
    }
    if (session.x11Display.empty())
        return {.canShow = false, .qtPlatform = std::nullopt, .refusal = refusalFor(session)};
    return {.canShow = true, .qtPlatform = std::string("xcb"), .refusal = {}};
}

} // namespace Hushwright::Application
