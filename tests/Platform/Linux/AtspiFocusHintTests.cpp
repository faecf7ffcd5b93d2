// The desktop's focus search given a hint, in real GTK 3, GTK 4 and Qt windows
// under a private X display and accessibility bus: the hint is the answer only
// while it holds the focus; a second field focused, or the hinted field gone,
// is found as the full search finds it.

#include "Platform/Linux/AtspiAccessibility.h"
#include "support/DesktopSession.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#if defined(HUSHWRIGHT_INSERTION_RECEIVER) && defined(HUSHWRIGHT_GTK3_RECEIVER) && defined(HUSHWRIGHT_GTK4_RECEIVER)

using namespace std::chrono_literals;
using Platform::AXAttribute::focusedElement;

namespace {

std::string nameOf(const Platform::AXElementRef& element) {
    return element ? element->attribute(Platform::AXAttribute::identifier).string().value_or("") : "";
}

// Polls `read` until it gives the element named `name` (focus changes reach
// the bus a little after the receiver made them); that element, else null.
Platform::AXElementRef readUntilNamed(const std::function<Platform::AXElementRef()>& read,
                                      const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto element = read(); nameOf(element) == name)
            return element;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

TEST(FocusHintOnTheDesktop, TheHintIsTakenOnlyWhileItHoldsTheFocus) {
    TestSupport::DesktopSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    session.useInThisProcess();
    Platform::AtspiAccessibility accessibility;
    struct Receiver {
        const char* path;
        const char* second; // the field focused after the line, and after the line is gone
    };
    for (const auto& [path, second] : {Receiver{HUSHWRIGHT_GTK3_RECEIVER, "password"},
                                       Receiver{HUSHWRIGHT_GTK4_RECEIVER, "password"},
                                       Receiver{HUSHWRIGHT_INSERTION_RECEIVER, "multi"}}) {
        SCOPED_TRACE(path);
        auto receiver = session.startReceiver(path);
        ASSERT_TRUE(receiver->waitForLine("ready")) << "the receiver did not start";
        auto desktop = accessibility.systemWide();
        ASSERT_TRUE(desktop);
        desktop->setTimeout(2.0);
        auto full = [&] { return desktop->attribute(focusedElement).element(); };
        auto line = readUntilNamed(full, "line");
        ASSERT_TRUE(line) << "the line field was never found focused";
        auto hinted = [&] { return desktop->focusedElement(line).element(); };

        // Still focused: the hint is the answer.
        EXPECT_TRUE(Platform::sameElement(hinted(), line));

        // Another field focused: the hint is turned down and that field found.
        receiver->send(std::string("focus ") + second);
        ASSERT_TRUE(receiver->waitForLine(std::string("focused:") + second));
        auto moved = readUntilNamed(hinted, second);
        ASSERT_TRUE(moved) << "the hinted line was still taken, or nothing found";
        EXPECT_TRUE(Platform::sameElement(moved, full()));

        // The hinted field gone.
        receiver->send("focus line");
        ASSERT_TRUE(receiver->waitForLine("focused:line"));
        ASSERT_TRUE(readUntilNamed(hinted, "line"));
        receiver->send("remove line");
        ASSERT_TRUE(receiver->waitForLine("removed:line"));
        auto after = readUntilNamed(hinted, second);
        ASSERT_TRUE(after) << "the removed line was still taken, or nothing found";
        EXPECT_FALSE(after->sameAs(*line));
        EXPECT_TRUE(Platform::sameElement(after, full()));
        receiver->stop();
    }
}

} // namespace

#endif
