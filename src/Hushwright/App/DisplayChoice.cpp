/*
 * Decides from the session's displays and two optional settings whether windows can be shown and
 * on which Qt platform. The application's own list settles the matter when it is set, then an X
 * display, then a user's platform that needs no desktop; otherwise the start is refused with a
 * message. It only returns the answer: setting the variable is left to the caller.
 */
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

// eglfs and linuxfb draw straight to the screen hardware, so they do not count here, though
// platformCanStart lets them pass.
bool needsNoDesktop(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find(':'));
    return !name.empty() && name != "xcb" && !name.starts_with("wayland") && name != "eglfs" && name != "linuxfb";
}

// Whether some entry of a ';'-separated list passes `take`.
template <typename Take>
bool anyEntry(std::string_view list, Take take) {
    while (!list.empty()) {
        const auto semicolon = list.find(';');
        // "xcb;offscreen" is tried as "xcb", then "offscreen".
        if (take(list.substr(0, semicolon)))
            return true;
        list = semicolon == std::string_view::npos ? std::string_view{} : list.substr(semicolon + 1);
    }
    return false;
}

} // namespace

DisplayChoice chooseDisplay(const DesktopSession& session, const std::optional<std::string>& userPlatform,
                            const std::optional<std::string>& ownPlatform) {
    const DisplayChoice refused{.canShow = false, .qtPlatform = std::nullopt, .refusal = refusalFor(session)};
    if (ownPlatform && !ownPlatform->empty()) {
        // The whole list is handed on, as Qt tries its entries itself. If none can start, an X
        // display does not help either.
        if (anyEntry(*ownPlatform, [&](std::string_view e) { return platformCanStart(e, session); }))
            return {.canShow = true, .qtPlatform = *ownPlatform, .refusal = {}};
        return refused;
    }
    if (!session.x11Display.empty())
        return {.canShow = true, .qtPlatform = std::string("xcb"), .refusal = {}};
    if (userPlatform && anyEntry(*userPlatform, needsNoDesktop))
        return {.canShow = true, .qtPlatform = std::nullopt, .refusal = {}};
    return refused;
}

} // namespace Hushwright::Application
