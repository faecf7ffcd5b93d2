// The settings' list of running applications in a headless sway session: a
// native Wayland window, which no X client sees, beside an XWayland one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Platform/Linux/SessionRunningApplications.h"
#include "support/ModelFixtures.h"
#include "support/SwaySession.h"

#if defined(HUSHWRIGHT_INSERTION_RECEIVER)

namespace {

using namespace std::chrono_literals;

TEST(SessionRunningApplications, ListNativeWaylandAndXWaylandWindowsOnceEach) {
    if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
    TestSupport::SwaySession sway(TestSupport::SwaySessionOptions{.accessibility = true});
    ASSERT_TRUE(sway.running()) << sway.error();
    // detectDesktopSession() below takes no argument, so this process has to carry the sway
    // session's variables before it is called; otherwise it could find the desktop the tests were
    // started from.
    sway.exportToEnvironment();

    auto nativeEnv = sway.environment();
    // Qt could otherwise pick XWayland here as well, and no native window would be left to list.
    nativeEnv.push_back("QT_QPA_PLATFORM=wayland");
    nativeEnv.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    TestSupport::ChildProcess native({HUSHWRIGHT_INSERTION_RECEIVER}, nativeEnv);
    // Qt on both sides: read over AT-SPI from this loop-less process, GTK's events deadlock libatspi.
    auto x11Env = sway.x11Environment();
    x11Env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    // Under a name of its own: one entry per identity.
    ModelFixtures::TemporaryFolder folder;
    const auto renamed = folder.path() / "xwayland_receiver";
    std::filesystem::create_symlink(HUSHWRIGHT_INSERTION_RECEIVER, renamed);
    TestSupport::ChildProcess xwayland({renamed.string()}, x11Env);
    ASSERT_TRUE(native.waitForLine("ready"));
    ASSERT_TRUE(xwayland.waitForLine("ready"));
    ASSERT_TRUE(sway.focusWindowOf(native.pid()));
    // Checks the setup before the list is judged: with both receivers on one shell, the counts
    // below could pass without covering both kinds of window.
    ASSERT_EQ(sway.windowShell(native.pid()), "xdg_shell");
    ASSERT_EQ(sway.windowShell(xwayland.pid()), "xwayland");

    const auto session = Platform::Linux::detectDesktopSession();
    ASSERT_TRUE(Platform::Linux::onWayland(session));
    Platform::Linux::SessionRunningApplications apps(session);
    std::vector<Platform::ListedApplication> listed;
    auto entries = [&](pid_t pid) {
        return std::count_if(listed.begin(), listed.end(), [&](const auto& a) { return a.pid == pid; });
    };
    // A receiver's "ready" does not promise that the list shows it yet, so the list is read again
    // every 100 ms for up to 15 s. The last reading is kept, and a window that never appears fails
    // below with a count of 0.
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
        listed = apps.runningApplications();
        // Stops at one or more entries, not exactly one, so a window listed twice ends the wait
        // and fails the counts below.
        if (entries(native.pid()) && entries(xwayland.pid())) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(entries(native.pid()), 1) << "the native window";
    EXPECT_EQ(entries(xwayland.pid()), 1) << "the XWayland window, listed by its X identity only";
    for (const auto& app : listed) {
        EXPECT_NE(app.pid, ::getpid());
        if (app.pid == native.pid()) {
            EXPECT_TRUE(app.regular);
            EXPECT_TRUE(app.bundleID && !app.bundleID->empty());
            // For the native window the name shown is expected to be the identity itself.
            EXPECT_EQ(app.localizedName, app.bundleID);
        }
    }
    native.send("quit");
    xwayland.send("quit");
}

} // namespace

#endif
