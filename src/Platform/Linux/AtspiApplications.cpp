/*
 * Matches the applications registered on the AT-SPI desktop to processes and finds the one in
 * front. forEachApplication() lists them and, inside a hold, batches the questions ahead so that
 * the visitors' own reads find the answers ready; applicationOf() and most AtspiWorkspace lookups
 * are visitors of that loop or build on one. describe() joins the name given over AT-SPI with what
 * processFromProc() tells of the process. The desktop is looked up again for each request, so a
 * restarted bus is picked up.
 */
#include "Platform/Linux/AtspiApplications.h"
#include "Platform/Linux/AtspiWorkspace.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11RunningApplications.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace Platform {

namespace Atspi {

void forEachApplication(const Ref& desktop, WindowReads reads, const std::function<bool(const Ref& app)>& visit) {
    if (!desktop)
        return;
    const auto apps = childrenOf(desktop, 256);
    // Inside a hold, every application's process (and windows and name) in
    // one wait, then all their windows' states in another.
    std::vector<std::pair<Ref, Ask>> asks;
    for (const auto& app : apps) {
        if (reads == WindowReads::statesAndNames)
            asks.emplace_back(app, Ask::children);
        asks.emplace_back(connectionOf(app), Ask::process);
        if (reads == WindowReads::statesAndNames)
            asks.emplace_back(app, Ask::name);
    }
    // Must come before the window loop below, whose childrenOf() then uses these lists. The states
    // need a second batch because the windows are not known until the first is in. Outside a hold
    // prefetch() sends nothing and each read makes its own call.
    prefetch(asks);
    if (reads == WindowReads::statesAndNames) {
        std::vector<Ref> windows;
        for (const auto& app : apps)
            for (auto& window : childrenOf(app, 256))
                windows.push_back(std::move(window));
        prefetch(windows, {Ask::states});
    }
    for (const auto& app : apps)
        if (!visit(app))
            return;
}

Ref applicationOf(const Ref& desktop, std::int32_t pid) {
    if (pid <= 0)
        return {};
    Ref found;
    forEachApplication(desktop, WindowReads::none, [&](const Ref& app) {
        // A failed read is an empty optional, which equals no pid, so an application that does not
        // answer is passed over.
        if (processOf(app, lookupTimeoutMs) != pid)
            return true;
        found = app;
        return false;
    });
    return found;
}

Ref activeWindowOf(const Ref& app) {
    const auto windows = childrenOf(app, 256);
    // Inside a hold this fetches all the states in one wait; the loop then takes the first active
    // window in child order.
    prefetch(windows, {Ask::states});
    for (const auto& child : windows)
        if (hasState(child, ATSPI_STATE_ACTIVE))
            return child;
    return {};
}

} // namespace Atspi

namespace {

using namespace Atspi;

// The name an application gives AT-SPI, as other clients' data: checked text only.
std::optional<std::string> applicationName(const Ref& app) {
    auto name = answer(app, Ask::name, lookupTimeoutMs);
    std::optional<std::string> out;
    if (name)
        out = Linux::X11RunningApplications::checkedText(g_variant_get_string(name.v, nullptr));
    // An empty name counts as none, so describe() does not overwrite the process's own name with
    // nothing.
    if (out && out->empty())
        out.reset();
    return out;
}

// The process must still exist: an application that is registered but whose process is gone gives
// nullopt.
std::optional<RunningApplication> describe(std::int32_t pid, const Ref& app) {
    auto described = processFromProc(pid);
    if (!described)
        return std::nullopt;
    described->bundleID = applicationName(app);
    if (described->bundleID)
        described->localizedName = described->bundleID;
    return described;
}

} // namespace

std::optional<RunningApplication> AtspiWorkspace::frontmostApplication() {
    auto desktop = desktopOf(currentBus());
    if (!desktop)
        return std::nullopt;
    std::optional<std::int32_t> front;
    Ref frontApp;
    bool unproven = false;
    // Asked again at a capture's end to see that the front stayed: never from its reads.
    FreshReads fresh;
    // FreshReads opens a hold of its own, so the batching in this loop still works while the outer
    // hold's answers stay unused.
    forEachApplication(desktop, WindowReads::statesAndNames, [&](const Ref& app) {
        if (!activeWindowOf(app))
            return true;
        const auto pid = processOf(app, lookupTimeoutMs);
        // Active windows in two processes leave the front undecided: pids 410 and 522 give
        // nullopt, while 410 twice gives 410. An active application whose process cannot be read
        // spoils the result too, since it might be the real front.
        if (!pid || *pid <= 0 || (front && *front != *pid)) {
            unproven = true;
            return false;
        }
        front = *pid;
        frontApp = app;
        // The loop goes on after a match, as only a full pass can show that no other process is
        // active.
        return true;
    });
    if (unproven || !front)
        return std::nullopt;
    return describe(*front, frontApp);
}

std::optional<RunningApplication> AtspiWorkspace::runningApplication(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    if (auto app = applicationOf(desktopOf(currentBus()), pid))
        return describe(pid, app);
    // A process that is not registered for accessibility is still described, without a name from
    // AT-SPI.
    return processFromProc(pid);
}

bool AtspiWorkspace::isTerminated(const RunningApplication& application) {
    auto now = processFromProc(application.pid);
    // Pids are reused, so a live process with another launch date means that the original one has
    // ended.
    return !now || now->launchDate != application.launchDate;
}

std::int32_t AtspiWorkspace::ownProcessID() { return static_cast<std::int32_t>(::getpid()); }

std::vector<AtspiWorkspace::Application> AtspiWorkspace::applicationsWithWindows() {
    std::vector<Application> out;
    forEachApplication(desktopOf(currentBus()), WindowReads::none, [&](const Ref& app) {
        bool showing = false;
        for (const auto& window : childrenOf(app, 64))
            showing = showing || hasState(window, ATSPI_STATE_SHOWING);
        if (!showing)
            return true;
        if (const auto pid = processOf(app, lookupTimeoutMs); pid && *pid > 0)
            out.push_back({*pid, applicationName(app)});
        return true;
    });
    return out;
}

std::optional<AtspiWorkspace::Toolkit> AtspiWorkspace::toolkitOf(std::int32_t pid) {
    auto app = applicationOf(desktopOf(currentBus()), pid);
    if (!app)
        return std::nullopt;
    auto read = [&](const char* name) -> std::optional<std::string> {
        auto value = stringProperty(app, applicationInterface, name, lookupTimeoutMs);
        if (!value)
            return std::nullopt;
        return Linux::X11RunningApplications::checkedText(value->c_str());
    };
    auto name = read("ToolkitName");
    auto version = read("Version");
    if (!name)
        return std::nullopt;
    // A missing version becomes an empty string, which isGtk3() counts as unreadable.
    return Toolkit{*name, version.value_or("")};
}

bool isGtk3(const AtspiWorkspace::Toolkit& toolkit) {
    std::string name;
    for (char c : toolkit.name)
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // GTK 3 reports "gtk" with its own version ("gtk" 3.24.38; GTK 4 "GTK" 4.8.3), its
    // early accessibility module "GAIL"; bindings never report a name of their own.
    if (name != "gtk" && name != "gail")
        return false;
    const auto& version = toolkit.version;
    const auto major = version.substr(0, version.find('.'));
    // "3.24.38" is readable with major "3", so true; "4.8.3" has major "4", so false. An empty
    // version or one with letters, such as "4.x", is unreadable and gives true.
    const bool readable = !major.empty() &&
                          std::all_of(version.begin(), version.end(),
                                      [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
    // A GTK whose version cannot be read may be GTK 3: the safe answer keeps it off the Wayland paste.
    return !readable || major == "3";
}

} // namespace Platform
