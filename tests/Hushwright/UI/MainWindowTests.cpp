/*
 * Checks the main window at three depths: the status bar rule as a plain function, the view model
 * over a diagnostic controller, and the real window over a normal one. Changes made on the
 * controller must show in the model, and page changes made on the model must reach the controller.
 * The fixture replaces the saving of words with a stub that records each attempt and can be told
 * to fail, so the draft editor is tested without a store.
 */
#include "Hushwright/UI/MainWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickView>

#include "Hushwright/UI/ScreenFit.h"
#include "QmlHarness.h"
#include "WindowFixture.h"

namespace {

using namespace Hushwright::UI;
using Hushwright::AppController;
using State = AppController::State;

TEST(MainWindowRules, StatusBarCondition) {
    struct Case {
        State state;
        bool backup, inputRequested, shown;
    };
    // A completed state shows the bar only in the row where no input was requested. Idle is hidden
    // in the row without a backup and shown in the row with one.
    const Case cases[] = {
        {State::idle, false, false, false},       {State::failed, false, true, true},
        {State::idle, true, true, true},          {State::completed, false, false, true},
        {State::completed, false, true, false},   {State::recording, false, false, false},
        {State::transcribing, true, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusBarShown(c.state, c.backup, c.inputRequested), c.shown) << int(c.state);
}

struct MainWindowTest : ::testing::Test {
    windowtest::ControllerHarness harness;
    std::unique_ptr<AppController> controller;
    std::vector<VoiceCore::DictionaryEntry> saved;
    bool storeWorks = true;

    void SetUp() override {
        qmltest::ensureApplication();
        controller = harness.make(true);
    }
    PageActions actions() {
        PageActions a;
        // The attempt is recorded before the result is returned, so refused saves are in the list
        // too. The callback captures the fixture, so models using it must not outlive the test.
        a.saveEntry = [this](const VoiceCore::DictionaryEntry& e) {
            saved.push_back(e);
            return storeWorks;
        };
        return a;
    }
};

TEST_F(MainWindowTest, PagesAreRebuiltFreshAndTheBarFollowsTheController) {
    MainViewModel model(*controller, actions());
    ASSERT_TRUE(model.history());
    EXPECT_FALSE(model.dictionary());
    // Leaves a trace in the history model, so that the empty query after coming back proves a new
    // model and not a kept one.
    model.history()->setQuery("残り");
    model.setPage("dictionary");
    EXPECT_EQ(controller->page(), AppController::Page::dictionary);
    EXPECT_FALSE(model.history());
    ASSERT_TRUE(model.dictionary());
    EXPECT_FALSE(model.dictionary()->showCandidates());
    model.setPage("history");
    EXPECT_EQ(model.history()->query(), "");

    EXPECT_FALSE(model.statusBarShown());
    controller->setState(State::failed);
    EXPECT_TRUE(model.statusBarShown());
    // A failed state alone does not offer a retry; it takes kept samples, and a single one is
    // enough.
    EXPECT_FALSE(model.retryShown());  // no samples kept
    controller->samplesForRetry() = {0.5f};
    EXPECT_TRUE(model.retryShown());
    controller->setHasClipboardBackup(true);
    EXPECT_TRUE(model.restoreShown());

    // The copy button: a diagnostic controller never writes the clipboard.
    controller->setLastText("最後の文");
    EXPECT_FALSE(model.copyLast());
    controller->setLastText("");
    // This also returns false, but for a different reason: there is no text to copy, and only this
    // reason is told to the user through the status message.
    EXPECT_FALSE(model.copyLast());
    EXPECT_EQ(controller->statusMessage(), "コピーできる今回の結果がありません");
}

TEST_F(MainWindowTest, DraftEditorIsPrefilledAndClosesOnlyWhenStored) {
    MainViewModel model(*controller, actions());
    Hushwright::DictionaryDraft draft{VoiceCore::UUID::random(), "Pamuli", "選択した語句です。"};
    model.showDraft(draft);
    ASSERT_TRUE(model.draftEditor());
    EXPECT_EQ(model.draftEditor()->replacement(), "Pamuli");
    EXPECT_EQ(model.draftEditor()->reading(), "");
    EXPECT_EQ(model.draftEditor()->guidance(), "選択した語句です。");
    model.draftEditor()->setReading("ぱむり");
    storeWorks = false;
    // A refused save keeps the editor open and marks it as failed, so what was typed is not lost
    // and saving again needs no new input.
    EXPECT_FALSE(model.saveDraft());
    ASSERT_TRUE(model.draftEditor());
    EXPECT_TRUE(model.draftEditor()->failed());
    storeWorks = true;
    EXPECT_TRUE(model.saveDraft());
    EXPECT_FALSE(model.draftEditor());
    // Two entries, because the refused attempt was recorded as well; the one that was stored is at
    // index 1.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].replacement, "Pamuli");

    // An empty word: an empty notation field, the message as guidance.
    model.showDraft({VoiceCore::UUID::random(), "", "選択を取得できませんでした。"});
    EXPECT_EQ(model.draftEditor()->replacement(), "");
    model.closeDraft();
    EXPECT_FALSE(model.draftEditor());
}

TEST_F(MainWindowTest, WindowIsKeptAndEscapeNeverClosesIt) {
    // The fixture's own controller is a diagnostic one, so this test makes a normal one. It is
    // declared before the window and so outlives it.
    auto normal = harness.make(false);
    MainWindow window(*normal, actions());
    window.open();
    QQuickView* view = window.window();
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->rootObject()) << "MainView did not load";
    EXPECT_EQ(view->title(), "Hushwright");
    // As large as drawn where the screen has room (the test's screen has 800 x 600).
    const QSize area = QGuiApplication::primaryScreen()->availableGeometry().size();
    // The expected sizes go through the same fitting rule as the window, so the check holds on a
    // screen of another size.
    EXPECT_EQ(view->size(), fitted(QSize(960, 600), area));
    EXPECT_EQ(view->minimumSize(), fitted(QSize(720, 600), area));
    view->requestActivate();
    qmltest::settle(50);

    auto escape = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &press);
    };
    // Without activation the Escape checks would say little about real use. Everything below is
    // skipped too, including closing and reopening.
    if (!view->isActive()) GTEST_SKIP() << "the offscreen platform gave the window no activation";
    escape();  // history page
    EXPECT_TRUE(view->isVisible());
    normal->setPage(AppController::Page::settings);
    // The sheet is only reported to the model, none is really shown; opening and closing must be
    // reported in pairs.
    window.model().sheetOpened();
    escape();  // a sheet is open
    EXPECT_TRUE(view->isVisible());
    window.model().sheetClosed();
    escape();  // the settings page with nothing open
    EXPECT_TRUE(view->isVisible());
    view->close();
    EXPECT_FALSE(view->isVisible());
    window.open();  // the same window again
    // Closing only hides the window: opening it again must bring back the same view, not a newly
    // built one.
    EXPECT_EQ(window.window(), view);
    EXPECT_TRUE(view->isVisible());
}

}  // namespace
