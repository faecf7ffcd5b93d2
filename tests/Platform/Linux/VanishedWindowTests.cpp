// Windows are other clients' and can vanish between a notice and the read of
// their properties. Xlib's default error handler ends the process on the
// resulting BadWindow, so each backend must survive a window id that names
// nothing any more.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "Platform/Linux/X11Desktop.h"
#include "support/VirtualDisplay.h"

namespace {

// Points the root's _NET_ACTIVE_WINDOW at a window that was created and destroyed again.
void pointActiveWindowAtAGoneWindow(const std::string& name) {
    Display* x = XOpenDisplay(name.c_str());
    ASSERT_NE(x, nullptr);
    Window gone = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(x, gone);
    Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(x, DefaultRootWindow(x), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&gone), 1);
    XSync(x, False);
    XCloseDisplay(x);
}

TEST(VanishedWindow, TheFrontmostApplicationOfAGoneWindowIsNoneAndTheProcessLivesOn) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    pointActiveWindowAtAGoneWindow(display.name());

    Platform::X11Workspace workspace(display.name());
    ASSERT_TRUE(workspace.connected());
    EXPECT_FALSE(workspace.frontmostApplication().has_value());
    // The connection still answers after the ignored error.
    EXPECT_FALSE(workspace.frontmostApplication().has_value());
    EXPECT_GT(workspace.ownProcessID(), 0);
}

} // namespace
