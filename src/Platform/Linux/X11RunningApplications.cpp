/*
 * Builds a list of applications from the windows of an X display and finds names and icons for
 * them in desktop entries. A listing takes the top-level windows, reads a process id and an
 * identity from each, drops windows lacking either, and keeps the first window per identity. Text
 * taken from windows or desktop entries passes checkedText before it is stored, and plainIdentity
 * guards the desktop-file lookup. The connection is the only state kept between calls; icon lookup
 * does not use it.
 */
#include "Platform/Linux/X11RunningApplications.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11Desktop.h"

namespace Platform::Linux {

namespace {

// At most `longs` 32-bit items of a property of `type`; empty when absent.
std::vector<unsigned long> longsProperty(Display* d, Window w, const char* name, Atom type, long longs,
                                         bool* present = nullptr) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // Xlib hands back format 32 items as C longs, 8 bytes wide on 64-bit Linux, so the buffer must
    // be read as unsigned long, not as 32-bit integers.
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, longs, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && actual != None && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + count);
        // Set even when the property holds no items, which lets a caller tell an empty list from
        // an absent one.
        if (present) *present = true;
    }
    // Outside the condition above, so a buffer with an unexpected format is released too.
    if (data) XFree(data);
    return out;
}

std::vector<Window> topLevelWindows(Display* d) {
    const Window root = DefaultRootWindow(d);
    bool managed = false;
    auto clients = longsProperty(d, root, "_NET_CLIENT_LIST", XA_WINDOW, 4096, &managed);
    // A published but empty list is final: the window tree is searched only when the property is
    // absent.
    if (managed) return std::vector<Window>(clients.begin(), clients.end());
    std::vector<Window> windows;
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, root, &rootReturn, &parent, &children, &count)) return windows;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
            !attributes.override_redirect)
            windows.push_back(children[i]);
    }
    if (children) XFree(children);
    return windows;
}

// A normal window: no type, or the normal type first among the types it names.
bool normalWindow(Display* d, Window w) {
    auto types = longsProperty(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM, 16);
    if (types.empty()) return true;
    const Atom normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    // Only the first type counts, and a dialog passes as well.
    return types.front() == normal || types.front() == dialog;
}

struct DesktopEntry {
    std::optional<std::string> name;
    std::optional<std::string> icon;
};

DesktopEntry desktopEntry(const std::string& identity) {
    DesktopEntry entry;
    if (!X11RunningApplications::plainIdentity(identity)) return entry;
    // The suffix is 8 characters long: "editor" becomes "editor.desktop", while "editor.desktop"
    // stays as it is.
    const std::string id = identity.size() > 8 && identity.ends_with(".desktop") ? identity : identity + ".desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return entry;
    // The name and icon strings belong to info, so they must be copied before the unref below.
    if (const char* name = g_app_info_get_name(G_APP_INFO(info)))
        entry.name = X11RunningApplications::checkedText(name);
    if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info)); icon && G_IS_THEMED_ICON(icon)) {
        const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
        if (names && names[0]) entry.icon = X11RunningApplications::checkedText(names[0]);
    }
    g_object_unref(info);
    return entry;
}

} // namespace

X11RunningApplications::X11RunningApplications(std::string displayName)
    : connection_(X11Connection::open(displayName)) {}

X11RunningApplications::~X11RunningApplications() = default;

std::optional<std::string> X11RunningApplications::checkedText(const std::string& raw) {
    if (raw.empty() || raw.size() > maximumTextBytes) return std::nullopt;
    if (!g_utf8_validate(raw.data(), gssize(raw.size()), nullptr)) return std::nullopt;
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and accented
    // text would be refused as control characters.
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return std::nullopt;
    return raw;
}

bool X11RunningApplications::plainIdentity(const std::string& identity) {
    // With no slash and no leading dot allowed, an identity cannot form a path.
    return !identity.empty() && identity.size() <= maximumTextBytes && identity.front() != '.' &&
           std::all_of(identity.begin(), identity.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
           });
}

std::vector<ListedApplication> X11RunningApplications::runningApplications() {
    std::vector<ListedApplication> apps;
    if (!connection_) return apps;
    const auto own = static_cast<unsigned long>(::getpid());
    std::set<std::string> seen;
    const bool standing = connection_->use([&](Display* display) {
        for (Window w : topLevelWindows(display)) {
            auto pid = longsProperty(display, w, "_NET_WM_PID", XA_CARDINAL, 1);
            // The upper bound keeps the later cast to int32_t from turning negative.
            if (pid.empty() || pid.front() == 0 || pid.front() == own || pid.front() > 0x7FFFFFFF) continue;
            auto raw = windowIdentity(display, w);
            auto identity = raw ? checkedText(*raw) : std::nullopt;
            // The insert comes last, so a rejected window never reserves an identity. Windows of
            // "editor" with pids 100 and 200 give one entry, with pid 100.
            if (!identity || !seen.insert(*identity).second) continue;
            ListedApplication app;
            app.pid = static_cast<std::int32_t>(pid.front());
            app.bundleID = identity;
            app.regular = normalWindow(display, w);
            app.localizedName = desktopEntry(*identity).name.value_or(*identity);
            apps.push_back(std::move(app));
        }
    });
    // A partly filled list is dropped if use() reports failure.
    if (!standing) apps.clear();
    return apps;
}

std::optional<std::string> X11RunningApplications::iconName(const std::string& bundleID) {
    return desktopEntry(bundleID).icon;
}

} // namespace Platform::Linux
