// A closed window of ours on a real X server with an accessibility bus: the
// control that held the keyboard while it was open reports no focused state
// over AT-SPI once the window is hidden, so no screen reader or desktop
// search finds a focused control in a window no one sees.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"
#include "support/XTestKeySender.h"

namespace {

using TestSupport::ChildProcess;
using namespace std::chrono_literals;

#ifdef HUSHWRIGHT_MAIN_WINDOW

TEST(HiddenWindowFocusDesktop, AClosedWindowsControlsReportNoFocus) {
    TestSupport::DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    ModelFixtures::TemporaryFolder folder;
    auto env = desktop.environment();
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    ChildProcess window({HUSHWRIGHT_MAIN_WINDOW, folder.path().string()}, env);
    ASSERT_TRUE(window.waitForLine("ready", 20s));
    TestSupport::XTestKeySender keys{desktop.displayName()};
    keys.tap(XK_Tab);
    ASSERT_TRUE(window.nextLineStartingWith("focus ", 10s)) << "Tab gave no control the keyboard";
    ASSERT_NE(desktop.focusedObjects("main_window", true), "") << "a control holds the focus while the window is open";

    window.send("close");
    ASSERT_TRUE(window.waitForLine("closed", 10s));
    EXPECT_EQ(desktop.focusedObjects("main_window", false), "");
    window.send("quit");
}

#endif

}  // namespace
