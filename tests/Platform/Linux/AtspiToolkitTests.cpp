// Which toolkit facts count as GTK 3, whose paste from the Wayland clipboard
// fails: the names and versions real receivers report over AT-SPI (their
// org.a11y.atspi.Application properties), under X11 and in a sway session,
// natively and on XWayland.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/Linux/AtspiWorkspace.h"
#include "support/DesktopSession.h"
#include "support/SwaySession.h"

namespace {

using namespace std::chrono_literals;

TEST(AtspiToolkit, Gtk3IsWhatGtk3ReportsAndNothingElse) {
    struct Case {
        const char* name;
        const char* version;
        bool gtk3;
    };
    const Case cases[] = {
        // As the receivers report them (Debian 12), the same under X11, natively in sway and on XWayland.
        {"gtk", "3.24.38", true},
        {"GTK", "4.8.3", false},
        {"Qt", "6.4.2", false},
        // Other GTK 3 releases, and the name its accessibility module once gave.
        {"gtk", "3.24.5", true},
        {"gtk", "3", true},
        {"GAIL", "3.0.12", true},
        // A GTK whose version cannot be read may be GTK 3: kept off the Wayland paste.
        {"gtk", "", true},
        {"gtk", "3x", true},
        // Other GTK versions, and names that only begin like GTK's.
        {"GTK", "4.12.1", false},
        {"gtk", "2.24.33", false},
        {"gtk", "30.1", false},
        {"gtkmm", "3.24.7", false},
        {"GTKSharp", "3.22.25", false},
        // Other toolkits, whatever their version.
        {"Qt", "3.3.8", false},
        {"", "3.24", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::isGtk3({c.name, c.version}), c.gtk3) << c.name << " " << c.version;
}

#if defined(HUSHWRIGHT_INSERTION_RECEIVER) && defined(HUSHWRIGHT_GTK3_RECEIVER) && defined(HUSHWRIGHT_GTK4_RECEIVER)

struct Receiver {
    const char* name;
    const char* program;
    bool onXWayland;
    const char* toolkit;  // the name it reports
    bool gtk3;
};

const Receiver receivers[] = {
    {"GTK 3", HUSHWRIGHT_GTK3_RECEIVER, false, "gtk", true},
    {"GTK 4", HUSHWRIGHT_GTK4_RECEIVER, false, "GTK", false},
    {"Qt 6", HUSHWRIGHT_INSERTION_RECEIVER, false, "Qt", false},
    {"GTK 3 on XWayland", HUSHWRIGHT_GTK3_RECEIVER, true, "gtk", true},
    {"Qt 6 on XWayland", HUSHWRIGHT_INSERTION_RECEIVER, true, "Qt", false},
};

// The toolkit `pid` reports, once its application is on the accessibility bus
// and has answered both reads: a starting application under load can miss the
// short limit of one of them, and an unread version counts as GTK 3.
std::optional<Platform::AtspiWorkspace::Toolkit> toolkitOf(pid_t pid) {
    Platform::AtspiWorkspace workspace;
    std::optional<Platform::AtspiWorkspace::Toolkit> last;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
        if (auto toolkit = workspace.toolkitOf(pid)) {
            if (!toolkit->version.empty())
                return toolkit;
            last = toolkit;
        }
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

void expectToolkit(const Receiver& receiver, TestSupport::ChildProcess& child) {
    ASSERT_TRUE(child.waitForLine("ready")) << "the receiver did not start";
    auto toolkit = toolkitOf(child.pid());
    ASSERT_TRUE(toolkit) << "no toolkit over AT-SPI";
    EXPECT_EQ(toolkit->name, receiver.toolkit);
    EXPECT_EQ(Platform::isGtk3(*toolkit), receiver.gtk3) << toolkit->name << " " << toolkit->version;
}

TEST(AtspiToolkitOnTheDesktop, X11ReceiversReportTheirToolkit) {
    TestSupport::DesktopSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    session.useInThisProcess();
    for (const auto& receiver : receivers) {
        if (receiver.onXWayland)
            continue;
        SCOPED_TRACE(receiver.name);
        auto child = session.startReceiver(receiver.program);
        expectToolkit(receiver, *child);
        child->stop();
    }
}

TEST(AtspiToolkitOnTheDesktop, SwayReceiversReportTheirToolkitNativelyAndOnXWayland) {
    if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
    TestSupport::SwaySession sway({.xwayland = true, .accessibility = true});
    ASSERT_TRUE(sway.running()) << sway.error();
    sway.exportToEnvironment();
    for (const auto& receiver : receivers) {
        SCOPED_TRACE(receiver.name);
        TestSupport::ChildProcess child({receiver.program}, sway.receiverEnvironment(receiver.onXWayland));
        expectToolkit(receiver, child);
        EXPECT_EQ(sway.windowShell(child.pid()), receiver.onXWayland ? "xwayland" : "xdg_shell");
        child.stop();
    }
}

#endif

} // namespace
