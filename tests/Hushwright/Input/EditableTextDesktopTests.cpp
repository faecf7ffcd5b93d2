// Text written through AT-SPI's editable text into a real Qt field (UTF-16
// offsets and lengths) under a private X display and accessibility bus:
// Japanese and emoji, read back from the field and seen by the receiver.
// GTK receivers are left out here: polled from this loop-less process, a GTK
// application's state events deadlock libatspi's reentrant dispatch.

#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/AtspiWorkspace.h"
#include "support/DesktopSession.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#if defined(HUSHWRIGHT_INSERTION_RECEIVER)

using namespace std::chrono_literals;

namespace {

Platform::AXElementRef focusedField(Platform::Accessibility& accessibility, int pid) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto app = accessibility.application(pid))
            if (auto element = app->attribute(Platform::AXAttribute::focusedElement).element();
                element && element->offersEditableText())
                return element;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

TEST(EditableTextOnTheDesktop, AQtFieldHoldsExactlyTheInsertedText) {
    TestSupport::DesktopSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    session.useInThisProcess();
    Platform::AtspiAccessibility accessibility;
    for (const char* receiverPath : {HUSHWRIGHT_INSERTION_RECEIVER}) {
        SCOPED_TRACE(receiverPath);
        auto receiver = session.startReceiver(receiverPath);
        ASSERT_TRUE(receiver->waitForLine("ready")) << "the receiver did not start";
        auto field = focusedField(accessibility, receiver->pid());
        ASSERT_TRUE(field) << "no focused editable field";
        std::string expected;
        for (std::string text : {"AT-SPI挿入", "絵文字😀テスト👍🏽", " end"}) {
            SCOPED_TRACE(text);
            expected += text;
            auto result = field->insertTextAtCaret(text);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->outcome, Platform::TextInsertion::Outcome::inserted) << result->fieldText;
            EXPECT_EQ(result->fieldText, expected);
            EXPECT_TRUE(receiver->waitForLine("line:" + expected, 5s)) << "the receiver saw otherwise";
        }
        // The frontmost application as AT-SPI tells it, for sessions without an X window manager.
        auto front = Platform::AtspiWorkspace().frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->pid, receiver->pid());
        receiver->stop();
    }
}

} // namespace

#endif
