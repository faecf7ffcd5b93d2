// The accessibility bus under a running process: restarted by the desktop
// (its accessibility service restarts), or replaced by a second private
// desktop in the same process, as one test executable runs many desktops.
// Either way the next lookup reaches the applications of the bus that runs now.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "Platform/Linux/AtspiAccessibility.h"
#include "support/DesktopSession.h"
#include "support/VirtualDisplay.h"

#ifdef HUSHWRIGHT_INSERTION_RECEIVER

using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The process that holds `name` on the session's bus, or 0.
pid_t busNameOwner(const TestSupport::DesktopSession& session, const std::string& name) {
    std::string reply;
    if (session.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name},
                    "", &reply) != 0)
        return 0;
    const auto at = reply.find("uint32 ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

// A fresh Qt receiver is reached through `accessibility`.
void expectReceiverReached(TestSupport::DesktopSession& session, Platform::AtspiAccessibility& accessibility,
                           const char* when) {
    auto receiver = session.startReceiver(HUSHWRIGHT_INSERTION_RECEIVER);
    ASSERT_TRUE(receiver->waitForLine("ready")) << when << ": the receiver did not start";
    EXPECT_TRUE(eventually([&] { return accessibility.application(receiver->pid()) != nullptr; }))
        << when << ": the receiver's application was never found";
    EXPECT_TRUE(accessibility.isProcessTrusted()) << when;
    receiver->stop();
}

TEST(AccessibilityBus, ARunningControllerReachesApplicationsAgainAfterTheBusRestarts) {
    TestSupport::DesktopSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    session.useInThisProcess();
    Platform::AtspiAccessibility accessibility;
    expectReceiverReached(session, accessibility, "before the restart");

    // The desktop's accessibility service goes; the next application that asks for it starts it again.
    const pid_t launcher = busNameOwner(session, "org.a11y.Bus");
    ASSERT_GT(launcher, 0) << "no accessibility bus launcher on the session's bus";
    ASSERT_EQ(::kill(launcher, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return busNameOwner(session, "org.a11y.Bus") == 0; })) << "the launcher stayed";

    expectReceiverReached(session, accessibility, "after the restart");
}

TEST(AccessibilityBus, ASecondDesktopInTheSameProcessIsReached) {
    for (const char* desktop : {"first desktop", "second desktop"}) {
        TestSupport::DesktopSession session;
        ASSERT_TRUE(session.ready()) << session.error();
        session.useInThisProcess();
        Platform::AtspiAccessibility accessibility;
        expectReceiverReached(session, accessibility, desktop);
    }
}

} // namespace

#endif
