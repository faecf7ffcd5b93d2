// The drag source on a real X server: XTEST presses on the drag row, moves to
// a drop window of our own and releases; the window receives text/uri-list
// naming the executable. Return on the focused row reveals instead.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <X11/keysym.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <QUrl>

#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

namespace {

using namespace std::chrono_literals;

#ifdef HUSHWRIGHT_APP_DRAG_PROBE

TEST(AppDragDesktop, DropsTheExecutableAsAFileURL) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    ModelFixtures::TemporaryFolder folder;
    const auto program = folder.path() / "Hushwright";
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0755);
    auto env = display.environment();
    env.push_back("QT_QPA_PLATFORM=xcb");
    TestSupport::ChildProcess probe({HUSHWRIGHT_APP_DRAG_PROBE, program.string()}, env);
    auto ready = probe.nextLineStartingWith("ready ", 20s);
    ASSERT_TRUE(ready) << "the probe did not show its windows";
    int sx = 0, sy = 0, dx = 0, dy = 0;
    std::istringstream(ready->substr(6)) >> sx >> sy >> dx >> dy;

    TestSupport::XTestKeySender input(display.name());
    ASSERT_TRUE(input.connected());
    input.moveTo(sx, sy);
    std::this_thread::sleep_for(100ms);
    input.button(1, true);
    // Small steps first (the 4-point threshold), then across to the drop window.
    for (int step = 1; step <= 20; ++step) {
        input.moveTo(sx + (dx - sx) * step / 20, sy + (dy - sy) * step / 20);
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(200ms);
    input.button(1, false);
    const auto dropped = probe.nextLineStartingWith("dropped ", 10s);
    ASSERT_TRUE(dropped) << "nothing was dropped";
    EXPECT_EQ(dropped->substr(8), QUrl::fromLocalFile(QString::fromStdString(program.string())).toString().toStdString());

    // Return on the focused drag row reveals the file instead.
    input.moveTo(sx, sy);
    input.click(1);
    std::this_thread::sleep_for(200ms);
    input.tap(XK_Return);
    EXPECT_TRUE(probe.waitForLine("reveal", 10s));
}

#endif

}  // namespace
