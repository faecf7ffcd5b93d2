// The application's real windows behind the shell's interface, on a real
// controller: the controller's openWindow shows the one main window (kept
// when closed), the status icon's toggle opens the popover beside the icon,
// its keys arrive as the desktop sends them, and a selected word's draft
// opens the editor and is cleared when it closes.
#include "Hushwright/UI/ApplicationWindows.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <functional>
#include <QKeyEvent>
#include <QQuickView>
#include <QQuickWindow>

#include "QmlHarness.h"
#include "WindowFixture.h"

namespace {

using namespace Hushwright::UI;
using Hushwright::AppController;
using Page = AppController::Page;

struct ApplicationWindowsTest : ::testing::Test {
    windowtest::ControllerHarness harness;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<ApplicationWindows> windows;
    int quits = 0;
    const QRect icon{600, 0, 24, 24};

    void make(bool statusItem) {
        qmltest::ensureApplication();
        controller = harness.make(false);
        controller->setMicrophoneAllowed(true);
        controller->setShortcutAvailable(true);
        controller->setAccessibilityAllowed(true);
        Hushwright::ViewContext context{.controller = *controller,
                                        .queue = harness.queue,
                                        .quit = [this] { ++quits; },
                                        .input = nullptr,
                                        .iconGeometry = [this] { return std::optional(icon); },
                                        .statusItem = statusItem};
        windows = std::make_unique<ApplicationWindows>(context);
        harness.shell.opened = [this](const std::string&) { windows->openMainWindow(controller->page()); };
    }
    QQuickWindow* popover() { return windows->popoverWindow() ? windows->popoverWindow()->window() : nullptr; }
    QQuickView* main() { return windows->mainWindow().window(); }
    // A key as the desktop delivers it to the popover's window.
    void key(int qtKey, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, qtKey, modifiers);
        QCoreApplication::sendEvent(popover(), &press);
    }
    std::string focus() { return windows->coordinator()->session().focusName().toStdString(); }
};

TEST_F(ApplicationWindowsTest, TheIconTogglesThePopoverBesideItAndARowOpensTheKeptMainWindow) {
    make(true);
    ASSERT_TRUE(windows->coordinator()) << "with a status item the popover is ready before the first click";
    ASSERT_TRUE(windows->popoverWindow()->errors().isEmpty()) << windows->popoverWindow()->errors().toStdString();
    EXPECT_FALSE(main()) << "no main window before it is asked for";

    windows->togglePopover();
    ASSERT_TRUE(windows->popoverWindow()->isShown());
    EXPECT_EQ(popover()->width(), 320);
    EXPECT_EQ(popover()->x() + popover()->width() / 2, icon.center().x() + 1);
    EXPECT_GE(popover()->y(), icon.bottom());
    EXPECT_EQ(focus(), "history");
    windows->togglePopover();
    EXPECT_FALSE(windows->popoverWindow()->isShown());
    EXPECT_FALSE(windows->coordinator()->session().isOpen());

    // Return on the focused row: the popover closes, then the controller opens the window.
    windows->togglePopover();
    key(Qt::Key_Return);
    EXPECT_FALSE(windows->popoverWindow()->isShown());
    ASSERT_TRUE(main());
    EXPECT_TRUE(main()->isVisible());
    EXPECT_EQ(windows->mainWindow().model().page(), "history");
    EXPECT_EQ(harness.shell.calls, std::vector<std::string>{"open:履歴"});

    // Closed, it is hidden and kept: the next opening shows the same window on the new page.
    QQuickView* first = main();
    main()->close();
    EXPECT_FALSE(first->isVisible());
    controller->openWindow(Page::dictionary);
    EXPECT_EQ(main(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(windows->mainWindow().model().page(), "dictionary");

    windows->closePopover();  // termination with the popover closed: nothing to do
    EXPECT_EQ(quits, 0);
}

TEST_F(ApplicationWindowsTest, KeysArriveThroughTheSharedKeyTable) {
    make(true);
    windows->togglePopover();
    struct Step {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::string focus;  // after the key; empty: closed
    };
    // Offered: history, dictionary, settings, version, quit.
    const Step steps[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier, "dictionary"},
        {"Shift+Tab as Backtab", Qt::Key_Backtab, Qt::NoModifier, "history"},
        {"Shift+Tab wraps to the last", Qt::Key_Backtab, Qt::ShiftModifier, "quit"},
        {"Alt+comma is not the shortcut", Qt::Key_Comma, Qt::AltModifier, "quit"},
        {"Control+Alt+comma neither", Qt::Key_Comma, Qt::ControlModifier | Qt::AltModifier, "quit"},
        {"Control+Tab is not Tab", Qt::Key_Tab, Qt::ControlModifier, "quit"},
        {"Space: nothing to expand", Qt::Key_Space, Qt::NoModifier, "quit"},
        {"a key the design does not name", Qt::Key_F5, Qt::NoModifier, "quit"},
        {"Tab wraps to the first", Qt::Key_Tab, Qt::NoModifier, "history"},
        {"Control+comma opens the settings", Qt::Key_Comma, Qt::ControlModifier, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        key(s.key, s.modifiers);
        EXPECT_EQ(windows->popoverWindow()->isShown(), !s.focus.empty());
        if (!s.focus.empty()) {
            EXPECT_EQ(focus(), s.focus);
        }
        EXPECT_EQ(controller->page(), s.focus.empty() ? Page::settings : Page::history);
    }
    EXPECT_EQ(controller->page(), Page::settings);

    // Keypad Enter runs the focused row; Escape closes without an action.
    windows->togglePopover();
    key(Qt::Key_Tab);
    key(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(controller->page(), Page::dictionary);
    windows->togglePopover();
    key(Qt::Key_Escape);
    EXPECT_FALSE(windows->popoverWindow()->isShown());
    EXPECT_EQ(controller->page(), Page::dictionary);

    // While a recording key is being registered the popover leaves every key alone.
    windows->togglePopover();
    controller->shortcut().setConfiguring(true);
    key(Qt::Key_Escape);
    EXPECT_TRUE(windows->popoverWindow()->isShown());
    controller->shortcut().setConfiguring(false);
}

TEST_F(ApplicationWindowsTest, VersionOpensTheSettingsAtTheVersionTabEveryTime) {
    make(true);
    int requests = 0;
    QObject::connect(controller.get(), &AppController::settingsTabRequestChanged, [&] { ++requests; });
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        windows->togglePopover();
        ASSERT_TRUE(windows->coordinator()->perform(VoiceCore::MenuPopoverAction::version));
        EXPECT_EQ(controller->page(), Page::settings);
        EXPECT_EQ(controller->settingsTabRequest(), 4);
        // The page takes the pending tab when it comes on screen, or the request when it is there already.
        EXPECT_EQ(requests, i + 1) << "the same tab again is a request again";
        controller->setPage(Page::history);
    }
}

TEST_F(ApplicationWindowsTest, ASelectedWordsDraftOpensTheEditorUntilItCloses) {
    make(true);
    controller->openWindow(Page::dictionary);
    controller->setDictionaryDraft(Hushwright::DictionaryDraft{VoiceCore::UUID::random(), "Pamuli", "選択した語句です。"});
    auto& model = windows->mainWindow().model();
    ASSERT_TRUE(model.draftEditor());
    EXPECT_EQ(model.draftEditor()->replacement(), "Pamuli");
    EXPECT_EQ(model.draftEditor()->guidance(), "選択した語句です。");
    model.closeDraft();
    EXPECT_FALSE(controller->dictionaryDraft()) << "closing the editor clears the draft";
    EXPECT_FALSE(model.draftEditor());
}

// Once the event loop turns after the start, one frame of a view is drawn in the
// hidden-to-the-user window and the window goes again; a click meanwhile opens
// the popover as usual, and the warm-up's end leaves it open.
TEST_F(ApplicationWindowsTest, TheStartDrawsOneFrameAheadOfTheFirstClick) {
    auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    make(true);
    EXPECT_FALSE(windows->popoverWindow()->warm());
    ASSERT_TRUE(waitFor([&] { return windows->popoverWindow()->warm(); }));
    EXPECT_FALSE(popover()->isVisible());
    EXPECT_FALSE(windows->popoverWindow()->isShown());
    windows->togglePopover();
    EXPECT_TRUE(windows->popoverWindow()->isShown());
    EXPECT_EQ(popover()->width(), 320);
    windows->togglePopover();

    windows.reset();
    make(true);
    QCoreApplication::processEvents();  // the warm-up starts: its frame is not drawn yet
    windows->togglePopover();
    ASSERT_TRUE(windows->popoverWindow()->isShown());
    EXPECT_TRUE(windows->popoverWindow()->warm());
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(windows->popoverWindow()->isShown()) << "the warm-up's end closed the opened popover";
    EXPECT_GE(popover()->y(), icon.bottom());
}

TEST_F(ApplicationWindowsTest, WithoutAStatusItemThePopoverWaitsForAFirstClick) {
    make(false);
    EXPECT_FALSE(windows->coordinator());
    windows->closePopover();
    windows->togglePopover();  // a status area appeared later
    ASSERT_TRUE(windows->coordinator());
    EXPECT_TRUE(windows->popoverWindow()->isShown());
}

}  // namespace
