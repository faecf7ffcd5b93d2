// The receivers of the Wayland desktop tests, native and on XWayland, each
// take text from our virtual keyboard exactly: characters outside any layout
// (kana, kanji, an emoji beyond the BMP) go through a keymap made per string,
// and XWayland must follow that keymap change as the native toolkits do.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/SwaySession.h"

namespace {

using namespace std::chrono_literals;

struct Receiver {
    const char* name;
    const char* program;
    bool onXWayland;
    const char* shell;  // how sway must show it
};

TEST(WaylandReceivers, TheVirtualKeyboardTypesJapaneseAndAnEmojiExactlyIntoEach) {
    if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
    TestSupport::SwaySession sway;
    ASSERT_TRUE(sway.running()) << sway.error();

    const std::string text = "日本語テスト😀ü";
    const Receiver receivers[] = {
        {"GTK 3", HUSHWRIGHT_GTK3_RECEIVER, false, "xdg_shell"},
        {"GTK 4", HUSHWRIGHT_GTK4_RECEIVER, false, "xdg_shell"},
        {"Qt 6", HUSHWRIGHT_INSERTION_RECEIVER, false, "xdg_shell"},
        {"GTK 3 on XWayland", HUSHWRIGHT_GTK3_RECEIVER, true, "xwayland"},
    };
    for (const auto& receiver : receivers) {
        SCOPED_TRACE(receiver.name);
        TestSupport::ChildProcess child({receiver.program}, sway.receiverEnvironment(receiver.onXWayland));
        ASSERT_TRUE(child.running());
        ASSERT_TRUE(child.waitForLine("ready")) << "the receiver did not start";
        ASSERT_TRUE(sway.focusWindowOf(child.pid())) << "its window never had the focus";
        EXPECT_EQ(sway.windowShell(child.pid()), receiver.shell);
        child.send("focus line");
        ASSERT_TRUE(child.waitForLine("focused:line"));

        ASSERT_TRUE(sway.keyboard().type(text)) << sway.keyboard().error();
        EXPECT_TRUE(child.waitForLine("line:" + text, 10s))
            << "last: " << child.lastLineStartingWith("line:", 0ms).value_or("(nothing)");
        // Nothing more arrives afterwards (no repeated or stray key).
        EXPECT_EQ(child.nextLineStartingWith("line:", 300ms), std::nullopt);
        child.send("quit");
        child.stop();
    }
}

} // namespace
