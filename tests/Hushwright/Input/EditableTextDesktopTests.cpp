// Text written through AT-SPI's editable text into real GTK 3, GTK 4 and Qt
// fields (each toolkit's own offsets) under a private X display and
// accessibility bus: Japanese and emoji, read back from the field and seen by
// the receiver. This process runs no event loop, as a test or a benchmark
// polling a receiver does: the GTK applications' event bursts must not stall it.

#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/AtspiWorkspace.h"
#include "support/DesktopSession.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#if defined(HUSHWRIGHT_INSERTION_RECEIVER) && defined(HUSHWRIGHT_GTK3_RECEIVER) && defined(HUSHWRIGHT_GTK4_RECEIVER)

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

TEST(EditableTextOnTheDesktop, GtkAndQtFieldsHoldExactlyTheInsertedText) {
    TestSupport::DesktopSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    session.useInThisProcess();
    Platform::AtspiAccessibility accessibility;
    for (const char* receiverPath : {HUSHWRIGHT_GTK3_RECEIVER, HUSHWRIGHT_GTK4_RECEIVER, HUSHWRIGHT_INSERTION_RECEIVER}) {
        SCOPED_TRACE(receiverPath);
        auto receiver = session.startReceiver(receiverPath);
        ASSERT_TRUE(receiver->waitForLine("ready")) << "the receiver did not start";
        auto field = focusedField(accessibility, receiver->pid());
        ASSERT_TRUE(field) << "no focused editable field";
        // A loaded machine's toolkit can take longer than a lookup's quarter second to answer; a read
        // that runs out writes nothing (an unreadable field), which is not what this test is about.
        field->setTimeout(2.0);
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
