// The insertion road in a headless sway session, through the desktop services
// the application builds for a Wayland session: the frontmost application and
// the field from AT-SPI; native GTK 3, GTK 4 and Qt windows written through
// their fields' editable text, an XWayland window by the X11 road; a password
// field gets nothing and the user's clipboard stays. This process polls the
// GTK fields outside any event loop, as the insertion's own waits do.

#include "Hushwright/App/DesktopServices.h"
#include "Hushwright/Input/SafeInsertion.h"
#include "Platform/MainQueue.h"
#include "support/SwaySession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#if defined(HUSHWRIGHT_INSERTION_RECEIVER) && defined(HUSHWRIGHT_GTK3_RECEIVER) && defined(HUSHWRIGHT_GTK4_RECEIVER)

using Hushwright::InputTarget;
using Hushwright::SafeInsertion;
using Code = VoiceCore::InputDiagnostic::Code;
using namespace std::chrono_literals;

namespace {

struct Receiver {
    const char* name;
    const char* program;
    bool onXWayland;
    Code delivered; // the diagnostic that shows the route taken
};

// The target once it is `pid`'s focused field, permitted as asked; none in time,
// with what the last capture saw in `last`.
std::optional<InputTarget> waitForTarget(const Hushwright::InputServices& services, pid_t pid, bool permitted,
                                         std::string& last) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto target = InputTarget::capture(services, false);
        if (target.processID == pid && target.element && target.permitted == permitted)
            return target;
        last = "process " + std::to_string(target.processID) + (target.element ? ", an element" : ", no element") +
               (target.permitted ? ", permitted" : ", not permitted: " + target.reason);
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST(WaylandInsertion, EachReceiverGetsExactlyTheTextAndThePasswordFieldNothing) {
    if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
    TestSupport::SwaySession sway({.xwayland = true, .accessibility = true});
    ASSERT_TRUE(sway.running()) << sway.error();
    sway.exportToEnvironment();
    Platform::RunLoopMainQueue queue;
    Hushwright::DesktopServices desktop(queue);
    ASSERT_TRUE(Platform::Linux::onWayland(desktop.session));

    const std::string text = "AT-SPI挿入、絵文字😀です";
    const Receiver receivers[] = {
        {"GTK 3", HUSHWRIGHT_GTK3_RECEIVER, false, Code::directInputRequested},
        {"GTK 4", HUSHWRIGHT_GTK4_RECEIVER, false, Code::directInputRequested},
        {"Qt 6", HUSHWRIGHT_INSERTION_RECEIVER, false, Code::directInputRequested},
        {"GTK 3 on XWayland", HUSHWRIGHT_GTK3_RECEIVER, true, Code::pasteRequested},
    };
    for (const auto& receiver : receivers) {
        SCOPED_TRACE(receiver.name);
        ASSERT_TRUE(desktop.board.connected() || !receiver.onXWayland);
        TestSupport::ChildProcess child({receiver.program}, sway.receiverEnvironment(receiver.onXWayland));
        ASSERT_TRUE(child.waitForLine("ready")) << "the receiver did not start";
        ASSERT_TRUE(sway.focusWindowOf(child.pid())) << "its window never had the focus";
        child.send("focus line");
        ASSERT_TRUE(child.waitForLine("focused:line"));
        std::string last;
        auto target = waitForTarget(desktop.inputServices, child.pid(), true, last);
        ASSERT_TRUE(target) << "the focused line never became a permitted target; last seen: " << last;

        // The user's clipboard, held by a Wayland client of the session.
        TestSupport::ChildProcess copier({"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8",
                                          "user text"},
                                         sway.environment());
        std::this_thread::sleep_for(300ms);
        std::vector<VoiceCore::InputDiagnostic> seen;
        SafeInsertion insertion(queue, desktop.insertionEnvironment());
        insertion.onDiagnostic = [&](const VoiceCore::InputDiagnostic& d) { seen.push_back(d); };
        auto future = insertion.paste(text, *target, [] { return true; });
        ASSERT_TRUE(queue.runUntil([&] { return future.ready(); }, 30s));
        EXPECT_TRUE(future.outcome().value().isDispatched()) << future.outcome().value().message;
        EXPECT_TRUE(child.waitForLine("line:" + text, 10s))
            << "last: " << child.lastLineStartingWith("line:", 0ms).value_or("(nothing)");
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& d) { return d.code == receiver.delivered; }));
        if (receiver.onXWayland) {
            // The X11 road puts the user's clipboard back on the X side, and from there to Wayland clients.
            TestSupport::ChildProcess paster({"xclip", "-selection", "clipboard", "-o"}, sway.x11Environment());
            EXPECT_EQ(paster.readAll(5s), "user text") << "the user's clipboard is not back on the X side";
        }
        TestSupport::ChildProcess paster({"wl-paste", "--no-newline"}, sway.environment());
        EXPECT_EQ(paster.readAll(5s), "user text") << "the user's clipboard is not back";
        copier.stop();

        child.send("focus password");
        ASSERT_TRUE(child.waitForLine("focused:password"));
        auto password = waitForTarget(desktop.inputServices, child.pid(), false, last);
        ASSERT_TRUE(password) << "the password field was never captured; last seen: " << last;
        auto refused = insertion.paste("秘密", *password, [] { return true; });
        ASSERT_TRUE(queue.runUntil([&] { return refused.ready(); }, 30s));
        EXPECT_EQ(refused.outcome().value(), SafeInsertion::Result::blocked("保護された入力欄には自動入力しません"));
        EXPECT_EQ(child.nextLineStartingWith("password:", 500ms), std::nullopt);
        child.send("quit");
        child.stop();
    }
}

} // namespace

#endif
