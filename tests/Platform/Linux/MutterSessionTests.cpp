// Debian 12's GNOME compositor runs headless in the tests: native GTK windows
// on it take keys sent through mutter's remote desktop interface, the road
// the GNOME desktop tests press keys by.

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>


#include "support/MutterSession.h"

namespace {

using namespace std::chrono_literals;

TEST(MutterSession, NativeGtkWindowsTakeKeysFromTheRemoteDesktopInterface) {
    if (auto why = TestSupport::MutterSession::unavailableReason()) GTEST_SKIP() << *why;
    TestSupport::MutterSession gnome;
    ASSERT_TRUE(gnome.running()) << gnome.error();

    for (const char* program : {HUSHWRIGHT_GTK3_RECEIVER, HUSHWRIGHT_GTK4_RECEIVER}) {
        SCOPED_TRACE(program);
        auto env = gnome.environment();
        env.push_back("GDK_BACKEND=wayland");
        TestSupport::ChildProcess receiver({program}, env);
        ASSERT_TRUE(receiver.waitForLine("ready"));
        // mutter gives a new window the focus of its own accord, a moment after it maps:
        // the first key goes again until the field shows it.
        bool first = false;
        for (int attempt = 0; attempt < 20 && !first; ++attempt) {
            ASSERT_TRUE(gnome.tap(KEY_H)) << gnome.error();
            first = receiver.nextLineStartingWith("line:", 500ms) == "line:h";
        }
        ASSERT_TRUE(first) << "the window never took a key";
        ASSERT_TRUE(gnome.tap(KEY_I)) << gnome.error();
        EXPECT_TRUE(receiver.waitForLine("line:hi", 10s));
        receiver.send("quit");
        receiver.stop();
    }
}

} // namespace
