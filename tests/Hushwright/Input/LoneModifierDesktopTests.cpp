// A lone Alt press and release focuses a program's menu bar, and the paste of
// a dictation then goes into the menu. Held as the recording key, right Alt
// must leave the focused field where it was: shown against the Qt receiver's
// menu bar in a desktop of its own (openbox, so the receiver has the focus),
// right Alt sent through XTEST by another connection.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/ManualMainQueue.h"
#include "support/DesktopSession.h"
#include "support/XTestKeySender.h"

#ifdef HUSHWRIGHT_INSERTION_RECEIVER

namespace Hushwright {
namespace {

using namespace std::chrono_literals;

TEST(LoneModifierDesktop, RightAltHeldAsTheRecordingKeyLeavesTheMenuBarAlone) {
    TestSupport::DesktopSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    const struct {
        const char* name;
        bool monitored;
        const char* first;  // the receiver's first line after the key and an "x"
    } cases[] = {
        // Shows that the receiver's menu answers the key at all.
        {"nothing listening", false, "focused:menu"},
        {"the recording key", true, "line:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::ChildProcess receiver({HUSHWRIGHT_INSERTION_RECEIVER, "--menu-bar"}, session.environment());
        ASSERT_TRUE(receiver.waitForLine("ready")) << "the receiver did not start";
        TestSupport::XTestKeySender keys(session.displayName());
        ASSERT_TRUE(keys.connected());
        Platform::ManualMainQueue queue;
        Platform::Linux::XInputKeyEventSource source(session.displayName());
        ShortcutMonitor monitor(queue, source);
        int downs = 0;
        monitor.onDown = [&] { ++downs; };
        if (c.monitored) {
            monitor.key = ShortcutMonitor::Key::rightOption;
            CheckCancellation cancellation;
            monitor.applyPrepared(monitor.makeStartWork()(cancellation));
            ASSERT_TRUE(monitor.tapEnabled()) << monitor.tapCreationStatus();
        }
        keys.press(XK_Alt_R);
        // The monitor masks on its tap thread before it hands the press on.
        if (c.monitored) {
            ASSERT_TRUE(queue.runUntil([&] { return downs == 1; }, 10s));
        }
        keys.release(XK_Alt_R);
        keys.tap(XK_x);
        auto line = receiver.nextLine(15s);
        while (line && *line != "focused:menu" && line->rfind("line:", 0) != 0) line = receiver.nextLine(15s);
        EXPECT_EQ(line.value_or("(nothing)"), c.first);
        monitor.stop();
        receiver.stop();
    }
}

} // namespace
} // namespace Hushwright

#endif
