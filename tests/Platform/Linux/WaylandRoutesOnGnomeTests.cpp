// GNOME's compositor offers neither the virtual keyboard nor data-control:
// there our Wayland typing and clipboard say so, and a native field without
// editable text stays copy-only.

#include <gtest/gtest.h>

#include "Platform/Linux/WaylandPasteboard.h"
#include "Platform/Linux/WaylandVirtualKeyboard.h"
#include "support/MutterSession.h"

namespace {

TEST(WaylandRoutesOnGnome, NeitherTypingNorTheClipboardIsOffered) {
    if (auto why = TestSupport::MutterSession::unavailableReason()) GTEST_SKIP() << *why;
    TestSupport::MutterSession gnome;
    ASSERT_TRUE(gnome.running()) << gnome.error();

    Platform::Linux::VirtualKeyboardDevice device(gnome.waylandSocket());
    EXPECT_FALSE(device.ready());
    EXPECT_FALSE(device.offered()) << device.error();
    Platform::Linux::WaylandSyntheticInput input(gnome.waylandSocket());
    for (int asked = 0; asked < 3; ++asked) EXPECT_FALSE(input.eventPostingAllowed());
    EXPECT_FALSE(input.postPasteShortcut(4242, 0));
    EXPECT_FALSE(Platform::Linux::WaylandPasteboard(gnome.waylandSocket()).connected());
}

} // namespace
