/*
 * Merges two window lists into one: the X display's applications come first and, on Wayland, those
 * reported through AT-SPI are added after them. Icon names come from the X side alone.
 */
#include "Platform/Linux/SessionRunningApplications.h"

#include <algorithm>
#include <set>
#include <unistd.h>

namespace Platform::Linux {

SessionRunningApplications::SessionRunningApplications(const DesktopSession& session)
    : x11_(session.x11Display) {
    if (onWayland(session))
        accessibility_.emplace();
}

std::vector<ListedApplication> SessionRunningApplications::runningApplications() {
    auto listed = x11_.runningApplications();
    if (!accessibility_)
        return listed;
    std::set<std::string> identities;
    for (const auto& app : listed)
        if (app.bundleID)
            identities.insert(*app.bundleID);
    const auto own = static_cast<std::int32_t>(::getpid());
    for (const auto& app : atspi_.applicationsWithWindows()) {
        // XWayland's windows are listed already, by their X identity.
        const bool onX = std::any_of(listed.begin(), listed.end(), [&](const auto& l) { return l.pid == app.pid; });
        // Skips this process, anything listed under the same pid and applications without a name.
        // The insert also records the name, so a second application with the same one is dropped.
        if (app.pid == own || onX || !app.name || !identities.insert(*app.name).second)
            continue;
        listed.push_back({app.pid, app.name, app.name, true});
    }
    return listed;
}

std::optional<std::string> SessionRunningApplications::iconName(const std::string& bundleID) {
    return x11_.iconName(bundleID);
}

} // namespace Platform::Linux
