// The application's insertion routes into native Wayland windows of a
// headless sway session, as the desktop services choose and run them: the
// target captured through AT-SPI, the guarded inserter on a real loop, the
// receiver's own report of what arrived.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>

#include "Hushwright/App/DesktopServices.h"
#include "Hushwright/Input/SafeInsertion.h"
#include "Platform/Linux/WaylandPasteboard.h"
#include "support/SwaySession.h"

#if defined(HUSHWRIGHT_INSERTION_RECEIVER) && defined(HUSHWRIGHT_GTK3_RECEIVER)

namespace {

using namespace std::chrono_literals;
using Hushwright::InputTarget;
using Hushwright::SafeInsertion;

// Runs whole insertions against real receiver programs in a headless sway session and checks both
// the inserter's result and the lines the receiver prints. SetUp starts the session, exports its
// environment and only then builds the desktop services, from which the tests take targets, route
// facts and insertion environments. A test starts a receiver, captures its focused field, pastes
// through SafeInsertion while the shared queue runs, and compares what arrived. Some tests hide
// the editable text to force another route, and the derived fixture adds a user's clipboard that
// has to survive the paste.
class WaylandInsertionRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
        sway = std::make_unique<TestSupport::SwaySession>(TestSupport::SwaySessionOptions{.accessibility = true});
        ASSERT_TRUE(sway->running()) << sway->error();
        // The services are handed only the queue, so the session has to reach them through the
        // process environment; the export therefore comes before their construction.
        sway->exportToEnvironment();
        desktop = std::make_unique<Hushwright::DesktopServices>(queue);
        ASSERT_TRUE(Platform::Linux::onWayland(desktop->session));
    }

    // A receiver as a native Wayland client, its `field` focused.
    std::unique_ptr<TestSupport::ChildProcess> startReceiver(const char* program, const std::string& field) {
        // One helper serves GTK and Qt programs, so both toolkits' backend variables are set.
        // Without them a toolkit could choose XWayland, which the xdg_shell check below would
        // report. The last variable makes Qt publish its accessibility tree even when it sees no
        // assistive technology, and captureTarget depends on that tree.
        auto env = sway->environment();
        env.push_back("GDK_BACKEND=wayland");
        env.push_back("QT_QPA_PLATFORM=wayland");
        env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        auto child = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{program}, env);
        // ASSERT macros need a function returning void, so these are EXPECTs: a failure is
        // recorded, the child is returned all the same, and the caller goes on to its own checks.
        EXPECT_TRUE(child->waitForLine("ready")) << "the receiver did not start";
        EXPECT_TRUE(sway->focusWindowOf(child->pid())) << "its window never had the focus";
        EXPECT_EQ(sway->windowShell(child->pid()), "xdg_shell");
        // The receiver answers "focus line" with "focused:line". Waiting for that answer keeps a
        // capture from running before the field has the focus.
        child->send("focus " + field);
        EXPECT_TRUE(child->waitForLine("focused:" + field));
        return child;
    }
    std::unique_ptr<TestSupport::ChildProcess> startQtReceiver(const std::string& field) {
        return startReceiver(HUSHWRIGHT_INSERTION_RECEIVER, field);
    }

    // The receiver's focused field as the inserter's target, once AT-SPI shows it.
    std::optional<InputTarget> captureTarget(pid_t pid) {
        // The accessibility tree can lag behind the receiver's own report, so the capture is
        // repeated for up to 15 seconds. A target counts only when it belongs to this process and
        // has an element.
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            auto target = InputTarget::capture(desktop->inputServices, false);
            if (target.processID == pid && target.element) return target;
            // The condition is never true, so this runs the queue for the full 50 ms between
            // attempts, where a plain sleep would hold up work posted to it.
            queue.runUntil([] { return false; }, 50ms);
        }
        return std::nullopt;
    }

    // The inserter as the desktop makes it, with the field's editable text
    // hidden from the route choice (many fields offer none).
    SafeInsertion::Result insertWithoutEditableText(const std::string& text, const InputTarget& target) {
        auto env = desktop->insertionEnvironment();
        // Only this one fact is changed; the others stay as the desktop finds them, and the real
        // chooser still decides.
        env.route = [this](const InputTarget& t) {
            auto facts = desktop->routeFacts(t);
            facts.editableText = false;
            return Hushwright::chooseInsertionRoute(facts);
        };
        SafeInsertion insertion(queue, std::move(env));
        auto future = insertion.paste(text, target, [] { return true; });
        EXPECT_TRUE(queue.runUntil([&] { return future.ready(); }, 60s)) << "the insertion never finished";
        // After a timeout there is no outcome to read, so a blocked result is returned; the EXPECT
        // above has already marked the test as failed.
        return future.ready() ? future.outcome().value() : SafeInsertion::Result::blocked("unfinished");
    }

    // Members are destroyed in reverse order: the desktop services go first, then the session they
    // were started in, and last the queue they were built on. New members must fit into that
    // order.
    Platform::RunLoopMainQueue queue;
    std::unique_ptr<TestSupport::SwaySession> sway;
    std::unique_ptr<Hushwright::DesktopServices> desktop;
};

TEST_F(WaylandInsertionRoutes, AFieldWithoutEditableTextGetsTheTextTypedExactly) {
    auto receiver = startQtReceiver("line");
    auto target = captureTarget(receiver->pid());
    ASSERT_TRUE(target) << "no focused field of the receiver through AT-SPI";
    ASSERT_TRUE(target->permitted) << target->reason;
    // The route is checked on its own first, with the same fact hidden as in
    // insertWithoutEditableText, so that a wrong choice shows up apart from a failed insertion.
    auto facts = desktop->routeFacts(*target);
    EXPECT_FALSE(facts.targetOnXServer);
    EXPECT_TRUE(facts.virtualKeyboard) << "sway offers the virtual keyboard";
    facts.editableText = false;
    EXPECT_EQ(Hushwright::chooseInsertionRoute(facts), Hushwright::InsertionRoute::unicodeTyping);

    // Kanji and kana are on few keyboard layouts, and the emoji lies outside the 16-bit range, so
    // it also covers characters that take two UTF-16 units.
    const std::string text = "日本語の入力テスト😀";
    EXPECT_EQ(insertWithoutEditableText(text, *target), SafeInsertion::Result::dispatched(SafeInsertion::Result::Receipt::confirmed));
    EXPECT_TRUE(receiver->waitForLine("line:" + text, 10s))
        << "last: " << receiver->lastLineStartingWith("line:", 0ms).value_or("(nothing)");
    // Nothing more arrives afterwards (no repeated or stray key).
    EXPECT_EQ(receiver->nextLineStartingWith("line:", 300ms), std::nullopt);
    receiver->send("quit");
}

// A field that takes the text through its editable text needs no keyboard:
// none is added to the user's seat (sway would hand its keymap to the focused
// window, which stops to take it in while the insertion waits on it).
TEST_F(WaylandInsertionRoutes, AnEditableTextInsertionAddsNoKeyboardToTheSeat) {
    auto receiver = startReceiver(HUSHWRIGHT_GTK3_RECEIVER, "line");
    auto target = captureTarget(receiver->pid());
    ASSERT_TRUE(target) << "no focused field of the receiver through AT-SPI";
    ASSERT_TRUE(target->permitted) << target->reason;
    // Counted after the receiver has started and before the insertion, so that a difference later
    // comes from the insertion. The count must be at least one, or the comparison at the end could
    // pass without the session reporting any keyboard.
    const int keyboards = sway->keyboards();
    ASSERT_GE(keyboards, 1) << "the test's own keyboard is on the seat";

    const std::string text = "編集可能テキスト😀";
    // The desktop's own environment is used unchanged here, so the field's editable text stays
    // visible to the route choice.
    SafeInsertion insertion(queue, desktop->insertionEnvironment());
    auto future = insertion.paste(text, *target, [] { return true; });
    ASSERT_TRUE(queue.runUntil([&] { return future.ready(); }, 60s)) << "the insertion never finished";
    EXPECT_EQ(future.outcome().value(), SafeInsertion::Result::dispatched(SafeInsertion::Result::Receipt::confirmed));
    EXPECT_TRUE(receiver->waitForLine("line:" + text, 10s))
        << "last: " << receiver->lastLineStartingWith("line:", 0ms).value_or("(nothing)");
    // The inserter is still in scope at this point, so a keyboard that it kept on the seat would
    // be counted too.
    EXPECT_EQ(sway->keyboards(), keyboards) << "a keyboard was added to the seat";
    receiver->send("quit");
}

TEST_F(WaylandInsertionRoutes, APasswordFieldIsNeverTypedInto) {
    auto receiver = startQtReceiver("password");
    auto target = captureTarget(receiver->pid());
    ASSERT_TRUE(target) << "no focused field of the receiver through AT-SPI";
    EXPECT_FALSE(target->permitted);
    // The paste is tried although the target is not permitted: the refusal has to come from the
    // inserter itself, not from a caller that checked first.
    auto result = insertWithoutEditableText("秘密", *target);
    EXPECT_FALSE(result.isDispatched());
    EXPECT_EQ(receiver->nextLineStartingWith("password:", 1s), std::nullopt) << "the password field changed";
    receiver->send("quit");
}

// Where an input method would compose typed keys, a native field without
// editable text gets the text from the Wayland clipboard and our paste key,
// and the user's clipboard comes back.
class WaylandClipboardRoute : public WaylandInsertionRoutes {
protected:
    // The variable is set before the base SetUp, so the session and the desktop services both
    // start with it in the process environment.
    void SetUp() override {
        ::setenv("QT_IM_MODULE", "ibus", 1);
        WaylandInsertionRoutes::SetUp();
        // A skip or a failed ASSERT in the base SetUp returns only from that function. Without
        // this check the lines below would use a session that may be null.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!TestSupport::findOnPath("wl-copy")) GTEST_SKIP() << "wl-clipboard is not installed";
        // On Wayland the copying client serves the data itself. In the foreground wl-copy stays
        // our child, and it is kept in a member so that it can serve the clipboard after SetUp
        // returns.
        copier = sway->start({"wl-copy", "--foreground", "user text"});
        ASSERT_TRUE(clipboardBecomes("user text")) << "wl-copy never set the clipboard";
    }
    // GoogleTest runs this after a skipped or failed SetUp as well, so the variable does not leak
    // into later tests of the same process.
    void TearDown() override { ::unsetenv("QT_IM_MODULE"); }

    bool clipboardBecomes(const std::string& text) {
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            // Each attempt asks a fresh wl-paste. The comparison is exact, hence the option that
            // stops wl-paste from adding a newline.
            if (sway->start({"wl-paste", "--no-newline"})->readAll(5s) == text) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::unique_ptr<TestSupport::ChildProcess> copier;
};

TEST_F(WaylandClipboardRoute, NativeFieldsGetTheTextAndTheClipboardComesBack) {
    struct Receiver {
        const char* name;
        const char* program;
    };
    // GTK receivers are left out: read over AT-SPI from this loop-less process, GTK's events
    // deadlock libatspi's reentrant dispatch.
    for (const Receiver& r : {Receiver{"Qt 6", HUSHWRIGHT_INSERTION_RECEIVER}}) {
        SCOPED_TRACE(r.name);
        auto receiver = startReceiver(r.program, "line");
        auto target = captureTarget(receiver->pid());
        ASSERT_TRUE(target) << "no focused field of the receiver through AT-SPI";
        auto facts = desktop->routeFacts(*target);
        // These three facts together with the hidden editable text are what the chooser turns into
        // clipboardPaste; checking them first tells a changed session from a changed choice.
        EXPECT_TRUE(facts.dataControl);
        EXPECT_FALSE(facts.gtk3);
        EXPECT_FALSE(facts.inputMethodReady);
        facts.editableText = false;
        EXPECT_EQ(Hushwright::chooseInsertionRoute(facts), Hushwright::InsertionRoute::clipboardPaste);

        const std::string text = "クリップボード経由😀";
        EXPECT_EQ(insertWithoutEditableText(text, *target), SafeInsertion::Result::dispatched(SafeInsertion::Result::Receipt::confirmed));
        EXPECT_TRUE(receiver->waitForLine("line:" + text, 10s))
            << "last: " << receiver->lastLineStartingWith("line:", 0ms).value_or("(nothing)");
        // The paste goes through this same clipboard, so reading "user text" again shows that the
        // inserted text did not stay there.
        EXPECT_TRUE(clipboardBecomes("user text")) << "the user's clipboard is not back";
        receiver->send("quit");
    }
}

// An XWayland window takes the text through the X server's clipboard, which
// XWayland shares with the Wayland seat: the user's clipboard, copied by a
// native Wayland client, must come back to both sides afterwards.
TEST_F(WaylandInsertionRoutes, AnXWaylandPasteGivesTheUsersClipboardBackToWaylandAndXClients) {
    if (!TestSupport::findOnPath("wl-copy") || !TestSupport::findOnPath("xclip"))
        GTEST_SKIP() << "wl-clipboard or xclip is not installed";
    ASSERT_TRUE(desktop->board.connected()) << "no XWayland display";
    // The bytes contain zeros, so the length is passed explicitly: built from the pointer alone,
    // the string would end after the eight signature bytes. The subtraction drops just the
    // literal's own terminator.
    const std::string png = [] {
        const char bytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR, not a picture";
        return std::string(bytes, sizeof bytes - 1);
    }();
    struct UserClipboard {
        const char* name;
        bool byWlCopy;  // else a data-control client offering several types
        // The plain text must come first: types[0] is what wl-copy is given and what both waiting
        // loops compare with.
        std::vector<std::pair<std::string, std::string>> types;  // what both sides must read back
    };
    const UserClipboard clipboards[] = {
        {"text from wl-copy", true, {{"text/plain;charset=utf-8", "user text ユーザー"}}},
        {"text, HTML and an image", false,
         {{"text/plain;charset=utf-8", "user text"}, {"text/html", "<b>user</b> text"}, {"image/png", png}}},
    };
    // Plain text goes by the name UTF8_STRING on the X side and by its MIME type on the Wayland
    // side; the other types have the same name on both.
    auto read = [this](bool onXWayland, const std::string& type) {
        auto reader = onXWayland ? sway->start({"xclip", "-selection", "clipboard", "-t",
                                                type == "text/plain;charset=utf-8" ? "UTF8_STRING" : type, "-o"},
                                               true)
                                 : sway->start({"wl-paste", "--no-newline", "--type", type});
        return reader->readAll(5s);
    };
    for (const auto& clipboard : clipboards) {
        SCOPED_TRACE(clipboard.name);
        // Both possible clipboard owners are declared outside the branches, so that the one in use
        // lives until the end of this round.
        std::unique_ptr<TestSupport::ChildProcess> copier;
        Platform::Linux::WaylandPasteboard user(sway->waylandSocket());
        if (clipboard.byWlCopy) {
            copier = sway->start({"wl-copy", "--foreground", clipboard.types[0].second});
        } else {
            ASSERT_TRUE(user.connected());
            Platform::PasteboardItem item;
            // One item carries all types as alternatives of the same content. Plain text is
            // entered under the pasteboard's own type name instead of the MIME name used for
            // reading back.
            for (const auto& [type, data] : clipboard.types)
                item.entries.push_back(
                    {type == "text/plain;charset=utf-8" ? std::string(Platform::plainTextPasteboardType) : type,
                     data, nullptr});
            user.clearContents();
            ASSERT_TRUE(user.writeItems({item}));
        }
        // XWayland passes a Wayland copy on to X clients with some delay. The paste must not start
        // earlier, or the inserter could find an older clipboard to save and give back.
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             read(true, "UTF8_STRING") != clipboard.types[0].second && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(100ms);

        auto env = sway->receiverEnvironment(true);
        TestSupport::ChildProcess receiver({HUSHWRIGHT_GTK3_RECEIVER}, env);
        ASSERT_TRUE(receiver.waitForLine("ready"));
        ASSERT_TRUE(sway->focusWindowOf(receiver.pid()));
        ASSERT_EQ(sway->windowShell(receiver.pid()), "xwayland");
        receiver.send("focus line");
        ASSERT_TRUE(receiver.waitForLine("focused:line"));
        auto target = captureTarget(receiver.pid());
        ASSERT_TRUE(target) << "no focused field of the receiver through AT-SPI";
        // Checked as a precondition: on any other route the clipboard would not travel through the
        // X server and the test would show nothing about it.
        ASSERT_TRUE(desktop->routeFacts(*target).targetOnXServer);

        const std::string text = "XWayland経由の貼り付け😀";
        SafeInsertion insertion(queue, desktop->insertionEnvironment());
        auto future = insertion.paste(text, *target, [] { return true; });
        ASSERT_TRUE(queue.runUntil([&] { return future.ready(); }, 60s)) << "the insertion never finished";
        EXPECT_EQ(future.outcome().value(), SafeInsertion::Result::dispatched(SafeInsertion::Result::Receipt::confirmed));
        EXPECT_TRUE(receiver.waitForLine("line:" + text, 10s))
            << "last: " << receiver.lastLineStartingWith("line:", 0ms).value_or("(nothing)");
        // The restore follows the paste after a grace: wait for the X side first.
        for (auto deadline = std::chrono::steady_clock::now() + 15s;
             read(true, "UTF8_STRING") != clipboard.types[0].second && std::chrono::steady_clock::now() < deadline;)
            queue.runUntil([] { return false; }, 100ms);
        // Every type is read from both sides, which makes two reads for the wl-copy case and six
        // for the case with three types.
        for (bool onXWayland : {true, false})
            for (const auto& [type, data] : clipboard.types)
                EXPECT_EQ(read(onXWayland, type), data)
                    << type << (onXWayland ? " for X clients" : " for Wayland clients");
        receiver.send("quit");
        // The receiver is stopped here so that its window is gone before the next round sets a new
        // clipboard.
        receiver.stop();
    }
}

} // namespace

#endif
