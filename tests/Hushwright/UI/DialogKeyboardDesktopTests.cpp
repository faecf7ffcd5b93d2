// The main window's sheets and alerts on a real X server with openbox, driven
// by keys typed through XTEST: each takes the keyboard when it opens, keeps
// Tab inside itself, closes on Escape and gives the keyboard back to the
// control that opened it, and no key reaches the page underneath.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <sstream>
#include <thread>

#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

namespace {

using TestSupport::ChildProcess;
using namespace std::chrono_literals;

#ifdef HUSHWRIGHT_MAIN_WINDOW

struct DialogKeyboard : ::testing::Test {
    static TestSupport::VirtualDisplayOptions withWindowManager() {
        TestSupport::VirtualDisplayOptions options;
        options.windowManager = true;
        return options;
    }
    TestSupport::VirtualDisplay display{withWindowManager()};
    ModelFixtures::TemporaryFolder folder;
    TestSupport::XTestKeySender keys{display.name()};

    std::unique_ptr<ChildProcess> start(bool diagnostic) {
        auto env = display.environment();
        env.push_back("QT_QPA_PLATFORM=xcb");
        std::vector<std::string> argv{HUSHWRIGHT_MAIN_WINDOW, folder.path().string()};
        if (diagnostic) argv.push_back("diagnostic");
        auto window = std::make_unique<ChildProcess>(argv, env);
        if (!window->waitForLine("ready", 20s)) return nullptr;
        return window;
    }
    bool click(ChildProcess& window, const std::string& name) {
        window.send("where " + name);
        auto at = window.nextLineStartingWith("at " + name + " ", 10s);
        if (!at || at->ends_with(" none")) return false;
        int x = 0, y = 0;
        std::istringstream(at->substr(4 + name.size())) >> x >> y;
        keys.moveTo(x, y);
        keys.click(1);
        return true;
    }
    // The newest "focus" line within a short settle time, or the empty text.
    static std::string focusAfter(ChildProcess& window, std::chrono::milliseconds settle = 700ms) {
        auto line = window.lastLineStartingWith("focus ", settle);
        return line ? line->substr(6) : std::string();
    }
    static std::string transcript(const ChildProcess& window) {
        std::string all;
        for (const auto& line : window.lines()) all += line + "\n";
        return all;
    }
};

// Opens a sheet with `opener`, finds the focus on its first control, walks it
// with Tab, closes it with Escape.
void expectKeyboardHeld(DialogKeyboard& t, ChildProcess& window, const std::string& opener,
                        const std::string& firstControl, const std::string& openedLine,
                        const std::string& closedLine) {
    SCOPED_TRACE(opener);
    ASSERT_TRUE(t.click(window, opener)) << DialogKeyboard::transcript(window);
    ASSERT_TRUE(window.waitForLine(openedLine, 10s)) << DialogKeyboard::transcript(window);
    EXPECT_EQ(DialogKeyboard::focusAfter(window), firstControl + " sheet") << DialogKeyboard::transcript(window);
    for (int i = 0; i < 6; ++i) {
        t.keys.tap(XK_Tab);
        const std::string now = DialogKeyboard::focusAfter(window, 400ms);
        EXPECT_TRUE(now.empty() || now.ends_with(" sheet")) << "Tab left the sheet for " << now;
    }
    t.keys.tap(XK_Escape);
    EXPECT_TRUE(window.waitForLine(closedLine, 10s)) << "Escape did not close it\n" << DialogKeyboard::transcript(window);
    EXPECT_EQ(DialogKeyboard::focusAfter(window), opener + " window") << DialogKeyboard::transcript(window);
}

TEST_F(DialogKeyboard, SheetsAndAlertsHoldTheKeyboardUntilEscapeGivesItBack) {
    ASSERT_TRUE(display.running()) << display.error();
    ASSERT_TRUE(keys.connected());
    auto window = start(false);
    ASSERT_TRUE(window) << "the window did not show";
    window->send("page dictionary");
    ASSERT_TRUE(window->waitForLine("page dictionary", 10s));
    std::this_thread::sleep_for(500ms);

    // Return activates the focused button of a sheet, and nothing underneath: the
    // alert opens on "キャンセル", Tab and Shift+Tab come back to it, Return cancels.
    ASSERT_TRUE(click(*window, "entryDelete"));
    ASSERT_TRUE(window->waitForLine("sheets 1", 10s)) << transcript(*window);
    EXPECT_EQ(focusAfter(*window), "alertCancel sheet") << transcript(*window);
    keys.tap(XK_Tab);
    EXPECT_EQ(focusAfter(*window), "alertDelete sheet") << transcript(*window);
    keys.press(XK_Shift_L);
    keys.tap(XK_Tab);
    keys.release(XK_Shift_L);
    EXPECT_EQ(focusAfter(*window), "alertCancel sheet") << transcript(*window);
    keys.tap(XK_Return);
    EXPECT_TRUE(window->waitForLine("sheets 0", 10s)) << "Return on キャンセル did not close the alert\n"
                                                       << transcript(*window);
    EXPECT_FALSE(window->nextLineStartingWith("page ", 800ms).has_value()) << transcript(*window);
    window->send("where entryDelete");
    EXPECT_EQ(window->nextLineStartingWith("at entryDelete ", 10s).value_or("").find(" none"), std::string::npos)
        << "the word was deleted";

    // The editor: from its first field Tab reaches "キャンセル", and Return there closes it.
    ASSERT_TRUE(click(*window, "dictionaryAdd"));
    ASSERT_TRUE(window->waitForLine("sheets 1", 10s)) << transcript(*window);
    EXPECT_EQ(focusAfter(*window), "editorReading sheet") << transcript(*window);
    keys.tap(XK_Tab);
    keys.tap(XK_Tab);
    EXPECT_EQ(focusAfter(*window), "editorCancel sheet") << transcript(*window);
    keys.tap(XK_Return);
    EXPECT_TRUE(window->waitForLine("sheets 0", 10s)) << "Return on キャンセル did not close the editor\n"
                                                       << transcript(*window);

    const struct {
        const char* opener;
        const char* first;
    } sheets[] = {{"entryDelete", "alertCancel"}, {"dictionaryAdd", "editorReading"}};
    for (const auto& sheet : sheets) expectKeyboardHeld(*this, *window, sheet.opener, sheet.first, "sheets 1", "sheets 0");
    window->send("quit");
}

TEST_F(DialogKeyboard, EscapeClosesTheRecordingKeySheetOfThePreviewCopy) {
    ASSERT_TRUE(display.running()) << display.error();
    ASSERT_TRUE(keys.connected());
    auto window = start(true);
    ASSERT_TRUE(window) << "the window did not show";
    window->send("page settings");
    ASSERT_TRUE(window->waitForLine("page settings", 10s));
    std::this_thread::sleep_for(500ms);
    expectKeyboardHeld(*this, *window, "recordingKeyButton", "recordingKeyRestart", "recording-sheet 1",
                       "recording-sheet 0");
    window->send("quit");
}

#endif

}  // namespace
