// The running applications of a private X display, with and without a window
// manager: two application windows of other processes, a dock, one window of
// our own, and windows whose class is not UTF-8 or a megabyte long.
#include "Platform/Linux/X11RunningApplications.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/VirtualDisplay.h"

namespace {

using Platform::Linux::X11RunningApplications;
using namespace std::chrono_literals;

// Windows made on the display with the class and process id a client would give them.
class Windows {
public:
    explicit Windows(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~Windows() {
        if (d_) XCloseDisplay(d_);
    }
    bool connected() const { return d_ != nullptr; }

    Window make(const std::string& className, unsigned long pid, const char* type = nullptr) {
        Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 120, 80, 0, 0, 0);
        std::string name = "client";
        XClassHint hint{name.data(), const_cast<char*>(className.c_str())};
        XSetClassHint(d_, w, &hint);
        XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        if (type) {
            Atom atom = XInternAtom(d_, type, False);
            XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&atom), 1);
        }
        XMapWindow(d_, w);
        XSync(d_, False);
        made_.push_back(w);
        return w;
    }
    // Maps every window again: a window manager still starting up can miss a first map.
    void remap() {
        for (Window w : made_) XUnmapWindow(d_, w);
        XSync(d_, False);
        for (Window w : made_) XMapWindow(d_, w);
        XSync(d_, False);
    }

private:
    Display* d_;
    std::vector<Window> made_;
};

struct Expect {
    std::string id;
    bool regular;
};

void checkApplications(bool windowManager) {
    TestSupport::VirtualDisplayOptions options;
    options.windowManager = windowManager;
    TestSupport::VirtualDisplay display(options);
    ASSERT_TRUE(display.running()) << display.error();
    Windows windows(display.name());
    ASSERT_TRUE(windows.connected());
    const unsigned long other = 4'000'001, another = 4'000'002;
    windows.make("NotesApp", other);
    windows.make("NotesApp", other);  // a second window of the same application
    windows.make("Chat", another);
    windows.make("Panel", another + 1, "_NET_WM_WINDOW_TYPE_DOCK");
    windows.make("Ourselves", static_cast<unsigned long>(::getpid()));
    windows.make(std::string("Bad\xFF\xFE", 5), another + 2);
    windows.make(std::string(1 << 20, 'L'), another + 3);

    X11RunningApplications apps(display.name());
    std::vector<Platform::ListedApplication> listed;
    auto has = [&](const std::string& id) {
        return std::any_of(listed.begin(), listed.end(), [&](const auto& a) { return a.bundleID == id; });
    };
    // A window manager publishes its client list once it has managed the windows.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int round = 1; std::chrono::steady_clock::now() < deadline; ++round) {
        listed = apps.runningApplications();
        if (has("NotesApp") && has("Chat") && (windowManager || has("Panel"))) break;
        std::this_thread::sleep_for(50ms);
        if (round % 20 == 0) windows.remap();
    }

    std::vector<Expect> got;
    for (const auto& app : listed) {
        ASSERT_TRUE(app.bundleID.has_value());
        got.push_back({*app.bundleID, app.regular});
        EXPECT_EQ(app.localizedName, app.bundleID);  // no desktop file: the class names it
    }
    // One entry per identity, in the window manager's order; never ourselves, no unreadable class.
    ASSERT_GE(got.size(), 2u) << "window manager: " << windowManager;
    EXPECT_EQ(got[0].id, "NotesApp");
    EXPECT_TRUE(got[0].regular);
    EXPECT_EQ(listed[0].pid, 4'000'001);
    EXPECT_EQ(got[1].id, "Chat");
    EXPECT_TRUE(got[1].regular);
    // The dock is listed only as what it is (a window manager may keep it out of its list).
    if (!windowManager) {
        ASSERT_EQ(got.size(), 3u);
    }
    if (got.size() == 3) {
        EXPECT_EQ(got[2].id, "Panel");
        EXPECT_FALSE(got[2].regular);
    }
    EXPECT_LE(got.size(), 3u);
}

TEST(X11RunningApplications, ListsOtherProcessesApplicationsUnderAWindowManager) { checkApplications(true); }

TEST(X11RunningApplications, ListsViewableTopLevelWindowsWithoutOne) { checkApplications(false); }

TEST(X11RunningApplications, KeepsOnlyPlainTextsAndLooksUpOnlyPlainIdentities) {
    EXPECT_EQ(X11RunningApplications::checkedText("Firefox"), std::optional<std::string>("Firefox"));
    EXPECT_EQ(X11RunningApplications::checkedText("日本語エディタ"), std::optional<std::string>("日本語エディタ"));
    EXPECT_EQ(X11RunningApplications::checkedText(""), std::nullopt);
    EXPECT_EQ(X11RunningApplications::checkedText("a\nb"), std::nullopt);
    EXPECT_EQ(X11RunningApplications::checkedText(std::string("\xC3", 1)), std::nullopt);
    EXPECT_EQ(X11RunningApplications::checkedText(std::string(257, 'x')), std::nullopt);
    for (const char* id : {"org.gnome.gedit", "firefox-esr", "Slack"}) EXPECT_TRUE(X11RunningApplications::plainIdentity(id)) << id;
    for (const char* id : {"../etc/passwd", "a/b", ".hidden", "a b", "x;rm", ""})
        EXPECT_FALSE(X11RunningApplications::plainIdentity(id)) << id;
    X11RunningApplications none(":99999");  // no such display
    EXPECT_TRUE(none.runningApplications().empty());
}

}  // namespace
