// The windows driven by keys alone, off screen on a real controller: Tab and
// Shift+Tab walk Qt's focus chain over every control, the page scrolls by key
// and follows the focus, focus rings show where the keyboard is, Return and
// the context-menu keys work, and a press from assistive technology does what
// a click does.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickView>

#include "Hushwright/UI/ApplicationWindows.h"
#include "Hushwright/UI/DictionaryPage.h"
#include "Hushwright/UI/MainWindow.h"
#include "Hushwright/UI/MenuPopover.h"
#include "Hushwright/UI/PopoverWindow.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/SettingsView.h"
#include "Hushwright/UI/SetupView.h"
#include "Hushwright/UI/ShortcutRecorder.h"
#include "QmlHarness.h"
#include "SettingsFixture.h"
#include "WindowFixture.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;

// Sends the key straight to the window, so handlers have run when sendEvent returns; the settle
// afterwards gives deferred work time to finish. The events carry no text, so this drives
// navigation and shortcuts but does not type characters into a field.
void press(QWindow* window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(window, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(window, &up);
    qmltest::settle(15);
}

// A null item or one without an accessible interface gives an empty string, which focusName takes
// as the sign to fall back to the objectName.
QString accessibleName(QQuickItem* item) {
    QAccessibleInterface* a = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return a ? a->text(QAccessible::Name) : QString();
}

// What the keyboard is on: the accessible name, else the objectName.
QString focusName(QQuickWindow* window) {
    QQuickItem* item = window->activeFocusItem();
    if (!item) return {};
    const QString name = accessibleName(item);
    return name.isEmpty() ? item->objectName() : name;
}

// The names Tab (or Shift+Tab) visits until the chain comes round.
QStringList walk(QQuickWindow* window, bool backward = false, int limit = 120) {
    // The round ends when the first item reached comes up again, compared by pointer because two
    // controls may share a name. Starting on A in a chain A, B, C, the list is B, C, A and the
    // focus ends on B. The limit ends a walk that never returns to its first item.
    QStringList seen;
    QQuickItem* first = nullptr;
    for (int i = 0; i < limit; ++i) {
        // Qt reports Shift+Tab as its own key, Key_Backtab, with the Shift modifier still set, so
        // both are sent.
        press(window, backward ? Qt::Key_Backtab : Qt::Key_Tab, backward ? Qt::ShiftModifier : Qt::NoModifier);
        QQuickItem* now = window->activeFocusItem();
        // A press that leaves nothing focused still uses up one of the allowed steps but adds no
        // name.
        if (!now) continue;
        if (now == first) break;
        if (!first) first = now;
        seen << focusName(window);
    }
    return seen;
}

// Climbs the visual parents starting from the item itself, so an item holds itself; a null item is
// held by nothing.
bool holds(QQuickItem* ancestor, QQuickItem* item) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (i == ancestor) return true;
    return false;
}

// The first visible item of the visual tree whose objectName is `name`, or a
// control (not a text) that carries it as its accessible name. Delegates are not QObject children.
QQuickItem* named(QQuickItem* root, const QString& name) {
    // An invisible item ends the search of its whole branch, so a match is visible on screen terms
    // and a closed section must be opened before its controls can be found. The search goes depth
    // first and returns the first match in child order.
    if (!root || !root->isVisible()) return nullptr;
    if (root->objectName() == name) return root;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(root);
    // A label inside a button often has the same accessible name as the button. Skipping static
    // text makes the search go on to the control that can take focus; an objectName match above
    // has no such limit.
    if (a && a->role() != QAccessible::StaticText && a->text(QAccessible::Name) == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = named(child, name)) return found;
    return nullptr;
}

// Tabs until the focus is on `name`; false when the chain never brings it.
bool tabTo(QQuickWindow* window, const QString& name) {
    // The check comes before the press, so a control that already has the focus is found without
    // moving it. Names are compared as focusName gives them, accessible name first, so an
    // objectName works only for controls without an accessible name.
    for (int i = 0; i < 120; ++i) {
        if (focusName(window) == name) return true;
        press(window, Qt::Key_Tab);
    }
    return false;
}

// Share of the pixels in the 3-pixel band inside the item's edge that differ between two pictures.
double edgeChange(const QImage& a, const QImage& b, QQuickItem* item) {
    // The item's rectangle is in logical units while the pictures are in device pixels, hence the
    // scaling. Both pictures must come from the same window at the same size, because only the
    // first one's bounds are checked.
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const double dpr = a.devicePixelRatio();
    const QRect box(int(r.x() * dpr), int(r.y() * dpr), int(r.width() * dpr), int(r.height() * dpr));
    int band = 0, changed = 0;
    // QRect's right and bottom are inclusive, so the loops run up to and including them. For a 40
    // x 20 item at ratio 1 the band has 800 - 34 * 14 = 324 pixels; a closed one-pixel ring
    // changes 116 of them, a share of about 0.36 and above the 0.3 the tests ask for.
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const bool edge = x - box.left() < 3 || box.right() - x < 3 || y - box.top() < 3 || box.bottom() - y < 3;
            if (!edge || !a.rect().contains(x, y)) continue;
            ++band;
            if (a.pixel(x, y) != b.pixel(x, y)) ++changed;
        }
    // An item wholly outside the picture has no band and counts as unchanged, which fails a ring
    // check instead of dividing by zero.
    return band ? double(changed) / band : 0;
}

// The main window of a normal controller with one dictionary word, on the page asked for.
struct KeyboardWindow : ::testing::Test {
    // Members are destroyed in reverse order: the window goes before the controller it refers to,
    // and the harness that made the controller goes last. Keep this order.
    windowtest::ControllerHarness harness;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        qmltest::ensureApplication();
        controller = harness.make(false);
        VoiceCore::DictionaryEntry word;
        word.id = VoiceCore::UUID::random();
        word.reading = "ぱむり";
        word.replacement = "Pamuli";
        // Saved before the window is built, so the dictionary page has its one row from the start.
        controller->saveEntry(word);
        window = std::make_unique<MainWindow>(*controller, pageActionsOf(*controller));
        window->open();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use root()
        // without checking it again.
        ASSERT_TRUE(view()->rootObject()) << "MainView did not load";
        // Qt Quick gives items active focus only in an active window, and the key tests depend on
        // activeFocusItem.
        view()->requestActivate();
        qmltest::settle(100);
    }
    QQuickView* view() { return window->window(); }
    QQuickItem* root() { return view()->rootObject(); }
    // Sheets and menus sit in the window's overlay, outside the root item.
    QQuickItem* item(const QString& name) { return named(view()->contentItem(), name); }
    // The page has to change first, because the settings model is asked for only once its page is
    // showing. A failed assertion here returns from this helper, not from the calling test.
    void showSettingsTab(int tab) {
        window->model().setPage("settings");
        qmltest::settle(50);
        ASSERT_TRUE(window->model().settings());
        window->model().settings()->setTab(tab);
        qmltest::settle(300);
    }
    QQuickItem* scroller() { return item("settingsScroll"); }
    // Reads through scroller() without a null check, so a settings tab must be showing when this
    // is called. Zero is the top of the page.
    double scrolled() { return scroller()->property("contentY").toDouble(); }
};

TEST_F(KeyboardWindow, EscapeClosesAnOpenDropdownAndNeverTheWindow) {
    showSettingsTab(1);
    press(view(), Qt::Key_Escape);
    EXPECT_TRUE(view()->isVisible()) << "Escape on the settings page with nothing open";

    QQuickItem* picker = item("主な言語");
    ASSERT_TRUE(picker);
    // The Tab reason makes the control treat the focus as coming from the keyboard, as a real Tab
    // press would.
    picker->forceActiveFocus(Qt::TabFocusReason);
    press(view(), Qt::Key_Space);
    // A Qt Quick Controls popup is not an item, so named() cannot find it; it is reached through
    // the picker's own property.
    QObject* popup = picker->property("popup").value<QObject*>();
    ASSERT_TRUE(popup);
    ASSERT_TRUE(popup->property("visible").toBool()) << "Space opens the dropdown";
    press(view(), Qt::Key_Escape);
    EXPECT_FALSE(popup->property("visible").toBool());
    EXPECT_TRUE(view()->isVisible()) << "the Escape that closed the dropdown closed the window too";
}

TEST_F(KeyboardWindow, TabAndShiftTabReachEverySectionHeader) {
    // Each row pairs a settings tab with the accessible name of a section header on it. Both
    // directions are walked because a control can be reachable forward and still be skipped
    // backward.
    const struct {
        int tab;
        const char* control;
    } cases[] = {{0, "うまく動かないとき"}, {2, "ローカルのモデルを使う"}, {3, "権限の再登録"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        showSettingsTab(c.tab);
        const QStringList forward = walk(view());
        EXPECT_TRUE(forward.contains(c.control)) << forward.join(" / ").toStdString();
        const QStringList backward = walk(view(), true);
        EXPECT_TRUE(backward.contains(c.control)) << backward.join(" / ").toStdString();
    }
    // The header opens its section by key.
    showSettingsTab(0);
    ASSERT_TRUE(tabTo(view(), "うまく動かないとき"));
    // Space opens the section and Return closes it again, so one header proves both keys and its
    // state is read from the model, not from the picture.
    press(view(), Qt::Key_Space);
    EXPECT_TRUE(window->model().settings()->generalDetails());
    press(view(), Qt::Key_Return);
    EXPECT_FALSE(window->model().settings()->generalDetails());
}

TEST_F(KeyboardWindow, TheRecordingKeySheetsButtonsAreAllInTheChain) {
    showSettingsTab(0);
    // The sheet is opened through the model to keep this test about the focus chain alone and
    // independent of the button that normally opens it.
    window->model().settings()->recorder()->open();
    qmltest::settle(300);
    ASSERT_TRUE(window->model().settings()->recorder()->presenting());
    // Twenty steps are enough for the sheet's few controls and keep the walk short if the chain
    // does not come round.
    const QStringList chain = walk(view(), false, 20);
    for (const char* button : {"もう一度入力", "右 Altに戻す", "キャンセル"})
        EXPECT_TRUE(chain.contains(button)) << button << ": " << chain.join(" / ").toStdString();
    EXPECT_TRUE(walk(view(), true, 20).contains("右 Altに戻す"));
}

TEST_F(KeyboardWindow, KeysScrollTheSettingsAndTheFocusIsAlwaysInView) {
    showSettingsTab(2);
    QQuickItem* flick = scroller();
    ASSERT_TRUE(flick);
    // This is the farthest the page can scroll. The minimum of 100 keeps the direction checks
    // below meaningful, as a page that fits would not move at all.
    const double room = flick->property("contentHeight").toDouble() - flick->height();
    ASSERT_GT(room, 100) << "the models tab is taller than the window";

    // From a tab header, which has no use for these keys.
    ASSERT_TRUE(tabTo(view(), "モデル"));
    const struct {
        int key;
        int direction;  // +1 down, -1 up, 0 the top
    } steps[] = {{Qt::Key_Down, +1}, {Qt::Key_PageDown, +1}, {Qt::Key_Up, -1}, {Qt::Key_End, +1},
                 {Qt::Key_PageUp, -1}, {Qt::Key_Home, 0}};
    // The order of the steps matters: Up and Page Up need something above to scroll back to, so
    // each follows a step down, and End comes while there is still room below. Home is last and is
    // checked for the exact top, not just for a direction.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.key);
        const double before = scrolled();
        press(view(), s.key);
        qmltest::settle(100);
        if (s.direction > 0) {
            EXPECT_GT(scrolled(), before);
        } else if (s.direction < 0) {
            EXPECT_LT(scrolled(), before);
        } else {
            EXPECT_EQ(scrolled(), 0);
        }
    }
    EXPECT_EQ(focusName(view()), "モデル") << "scrolling moved the focus";

    // Tab through the whole tab: every control it lands on inside the scrolled area shows.
    int inside = 0;
    for (int i = 0; i < 80; ++i) {
        press(view(), Qt::Key_Tab);
        qmltest::settle(60);
        QQuickItem* focused = view()->activeFocusItem();
        // The Tab chain also passes controls outside the scroll area, such as the tab headers;
        // those do not scroll and are left out of the check.
        if (!focused || !holds(flick, focused)) continue;
        ++inside;
        // Mapped to the scroll area itself, the rectangle already includes the scroll position: a
        // control at 300 in the content with contentY at 120 has its top at 180. Half a pixel of
        // slack on both sides allows for fractional layout.
        const QRectF r = focused->mapRectToItem(flick, QRectF(0, 0, focused->width(), focused->height()));
        EXPECT_GE(r.top(), -0.5) << focusName(view()).toStdString() << " is above the view";
        EXPECT_LE(r.bottom(), flick->height() + 0.5) << focusName(view()).toStdString() << " is below the view";
    }
    // Without this count the loop would also pass if the focus never entered the scroll area.
    EXPECT_GT(inside, 5);
}

TEST_F(KeyboardWindow, ANewlyChosenTabOpensAtItsTop) {
    showSettingsTab(2);
    // Each round scrolls the tab left by the round before: tab 2 before going to 3, then tab 3
    // before going to 0.
    for (int tab : {3, 0}) {
        SCOPED_TRACE(tab);
        scroller()->setProperty("contentY", 120);
        qmltest::settle(50);
        // If the offset had not held, finding 0 after the switch would prove nothing.
        ASSERT_EQ(scrolled(), 120) << "the tab before scrolls";
        window->model().settings()->setTab(tab);
        qmltest::settle(200);
        EXPECT_EQ(scrolled(), 0);
    }
}

TEST_F(KeyboardWindow, FocusRingsShowOnTabsSegmentsAndDropdowns) {
    showSettingsTab(0);
    const struct {
        const char* control;
        int tab;
    } cases[] = {{"一般", 0}, {"押している間", 0}, {"主な言語", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        window->model().settings()->setTab(c.tab);
        qmltest::settle(300);
        QQuickItem* control = item(c.control);
        ASSERT_TRUE(control);
        // Moves the focus off the control for the first picture. The tab has already settled, so
        // the focus is meant to be the only thing that differs between the two pictures.
        root()->forceActiveFocus(Qt::TabFocusReason);
        qmltest::settle(50);
        const QImage without = view()->grabWindow();
        control->forceActiveFocus(Qt::TabFocusReason);
        qmltest::settle(50);
        ASSERT_TRUE(control->hasActiveFocus());
        const QImage with = view()->grabWindow();
        // Asking for 30 percent of the edge band rules out a change confined to a small spot while
        // leaving room for a thin ring.
        EXPECT_GT(edgeChange(without, with, control), 0.3) << "no ring around the focused control";
    }
}

TEST_F(KeyboardWindow, TheFocusComingBackFromADialogShowsItsRing) {
    window->model().setPage("dictionary");
    qmltest::settle(200);
    QQuickItem* opener = item("entryDelete");
    ASSERT_TRUE(opener);
    opener->forceActiveFocus(Qt::TabFocusReason);
    press(view(), Qt::Key_Space);
    qmltest::settle(200);
    ASSERT_EQ(window->model().openSheets(), 1);
    press(view(), Qt::Key_Escape);
    qmltest::settle(200);
    ASSERT_EQ(window->model().openSheets(), 0);
    // Compared by pointer: the focus must return to the very button that opened the dialog, not to
    // another one with the same name.
    EXPECT_EQ(view()->activeFocusItem(), opener);
    // Qt Quick Controls sets visualFocus only for focus gained by key, so giving the focus back
    // with another reason would restore activeFocus but fail here.
    EXPECT_TRUE(opener->property("visualFocus").toBool()) << "the focus came back without its ring";
}

TEST_F(KeyboardWindow, ReturnPressesThePencilAndSavesTheEditorFromItsFields) {
    window->model().setPage("dictionary");
    qmltest::settle(200);
    DictionaryPageModel* page = window->model().dictionary();
    ASSERT_TRUE(page);
    // The whole edit is done twice, with Return pressed from a different field each time.
    for (const char* field : {"editorReading", "editorReplacement"}) {
        SCOPED_TRACE(field);
        // Looked up anew in each round, since saving the word may rebuild its row and leave an old
        // pointer dangling.
        QQuickItem* pencil = item("単語を編集");
        ASSERT_TRUE(pencil);
        pencil->forceActiveFocus(Qt::TabFocusReason);
        press(view(), Qt::Key_Return);
        qmltest::settle(200);
        ASSERT_TRUE(page->editor()) << "Return did not press the pencil button";
        // The field name is part of the reading, so the second round cannot pass on the value
        // saved by the first. The text goes in through the model because press() types nothing.
        const QString reading = QString("ぱむり") + field;
        page->editor()->setReading(reading);
        QQuickItem* input = item(field);
        ASSERT_TRUE(input);
        input->forceActiveFocus(Qt::TabFocusReason);
        press(view(), Qt::Key_Return);
        qmltest::settle(200);
        EXPECT_FALSE(page->editor()) << "Return in the field did not save";
        // Editing must replace the stored word and not add a second one; the size check also
        // guards the index below.
        ASSERT_EQ(controller->dictionary().size(), 1u);
        EXPECT_EQ(QString::fromStdString(controller->dictionary()[0].reading), reading);
    }
}

TEST_F(KeyboardWindow, TheContextMenuKeysOpenTheWordsMenu) {
    window->model().setPage("dictionary");
    qmltest::settle(200);
    DictionaryPageModel* page = window->model().dictionary();
    ASSERT_TRUE(page);
    // The rows depend on each other. The word starts enabled, so Shift+F10 finds the disable
    // command and switches it off, and the Menu key then finds the enable command and switches it
    // back on.
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool enabledAfter;
    } cases[] = {{"Shift+F10", Qt::Key_F10, Qt::ShiftModifier, false}, {"Menu", Qt::Key_Menu, Qt::NoModifier, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem* pencil = item("単語を編集");
        ASSERT_TRUE(pencil);
        pencil->forceActiveFocus(Qt::TabFocusReason);
        press(view(), c.key, c.modifiers);
        qmltest::settle(200);
        // The label shown is the opposite of the word's present state, so finding it proves both
        // that the menu opened and that it read the current entry.
        ASSERT_TRUE(item(c.enabledAfter ? "有効にする" : "無効にする")) << "no menu opened";
        // The menu has the keyboard on its first row: down to the second and Return.
        press(view(), Qt::Key_Down);
        press(view(), Qt::Key_Return);
        qmltest::settle(200);
        ASSERT_EQ(controller->dictionary().size(), 1u);
        EXPECT_EQ(controller->dictionary()[0].enabled, c.enabledAfter);
    }
}

TEST_F(KeyboardWindow, ControlCommaOpensTheSettings) {
    // Starts from another page, so the shortcut has to make the change itself.
    window->model().setPage("history");
    qmltest::settle(100);
    press(view(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(window->model().page(), "settings");
}

// The onboarding's model page: its chooser is reached, and the nested scroll area follows the focus.
TEST(KeyboardSetup, TheModelPagesChooserIsReachedAndItsScrollAreaFollowsTheFocus) {
    qmltest::ensureApplication();
    SettingsTesting::ControllerFixture fixture{true};
    // Sets a pointer shared beyond this test to the fixture's queue. The inner block ends the view
    // and the model while the queue still exists, and the pointer is cleared before the fixture
    // goes.
    setViewQueue(&fixture.queue);
    {
        SetupViewModel model(*fixture.controller, SetupServices{.mainQueue = fixture.queue},
                             SetupOptions{.initialStep = 2});
        // Declared after the model it shows, so it is destroyed first.
        auto view = makeSetupView(model);
        view->show();
        model.appear();
        // The fixture's queue is run by hand; this lets work that is ready finish before the focus
        // is examined.
        fixture.queue.runReady();
        view->requestActivate();
        qmltest::settle(300);
        const QString header = "ほかのモデル・外部APIを使う";
        EXPECT_TRUE(walk(view.get()).contains(header));
        EXPECT_TRUE(walk(view.get(), true).contains(header));
        ASSERT_TRUE(tabTo(view.get(), header));
        press(view.get(), Qt::Key_Space);
        qmltest::settle(300);
        ASSERT_TRUE(model.showOtherModels());
        QQuickItem* area = named(view->rootObject(), "otherModelsScroll");
        ASSERT_TRUE(area);
        // The focused controls are measured against the inner flickable, since it is the one that
        // scrolls and clips, not the item around it.
        auto* nested = area->property("flickable").value<QQuickItem*>();
        ASSERT_TRUE(nested);
        int inside = 0;
        for (int i = 0; i < 40; ++i) {
            press(view.get(), Qt::Key_Tab);
            qmltest::settle(60);
            QQuickItem* focused = view->activeFocusItem();
            if (!focused || !holds(nested, focused)) continue;
            ++inside;
            const QRectF r = focused->mapRectToItem(nested, QRectF(0, 0, focused->width(), focused->height()));
            EXPECT_GE(r.top(), -0.5) << focusName(view.get()).toStdString();
            EXPECT_LE(r.bottom(), nested->height() + 0.5) << focusName(view.get()).toStdString();
        }
        // Makes sure the loop has really measured controls inside the nested area and did not pass
        // by skipping all of them.
        EXPECT_GT(inside, 2);
    }
    setViewQueue(nullptr);
}

// The onboarding over its window: the Escape that closes a dropdown closes
// only the dropdown; the next one leaves the sheet.
TEST(KeyboardSetup, EscapeClosesAnOpenDropdownBeforeTheSheet) {
    qmltest::ensureApplication();
    SettingsTesting::ControllerFixture fixture{true};
    setViewQueue(&fixture.queue);
    {
        QQuickView parent;
        parent.resize(1200, 900);
        parent.show();
        SetupSheet sheet(*fixture.controller, SetupServices{.mainQueue = fixture.queue});
        sheet.attach(&parent);
        // The controller's flag is what brings the sheet up, and the same flag is read at the end
        // to tell whether Escape has left it.
        fixture.controller->setSetupPresented(true);
        qmltest::settle(100);
        QQuickView* view = sheet.window();
        ASSERT_TRUE(view && sheet.model());
        sheet.model()->go(modelPage);
        sheet.model()->setShowOtherModels(true);
        qmltest::settle(300);
        QQuickItem* disclosure = named(view->rootObject(), "localModelDisclosure");
        ASSERT_TRUE(disclosure);
        // The picker sits inside this section, and named() passes over invisible items, so the
        // section is expanded before the picker is looked up.
        disclosure->setProperty("expanded", true);
        qmltest::settle(300);
        QQuickItem* picker = named(view->contentItem(), "advancedEngine");
        ASSERT_TRUE(picker);
        // The parent window was shown first; the sheet's window needs the activation for its
        // picker to take active focus.
        view->requestActivate();
        picker->forceActiveFocus(Qt::TabFocusReason);
        press(view, Qt::Key_Space);
        QObject* popup = picker->property("popup").value<QObject*>();
        ASSERT_TRUE(popup);
        ASSERT_TRUE(popup->property("visible").toBool()) << "Space opens the dropdown";

        press(view, Qt::Key_Escape);
        EXPECT_FALSE(popup->property("visible").toBool());
        EXPECT_TRUE(fixture.controller->setupPresented()) << "the Escape that closed the dropdown left the sheet";

        press(view, Qt::Key_Escape);
        EXPECT_FALSE(fixture.controller->setupPresented()) << "Escape with nothing open leaves the sheet";
    }
    setViewQueue(nullptr);
}

// A press from assistive technology runs what a click runs, once.
TEST(KeyboardButtons, TheAccessiblePressActionClicksOnce) {
    qmltest::ensureApplication();
    QAccessible::setActive(true);  // as with a screen reader on the bus
    // Each snippet adds to a counter on its parent, the scene's root. CopyFeedbackButton is wired
    // through its copyAction function, which reports success with true; the others use their
    // clicked signal.
    const struct {
        const char* kind;
        const char* qml;
    } cases[] = {
        {"PamuliButton", "PamuliButton { objectName: \"b\"; text: \"押す\"; onClicked: parent.clicks++ }"},
        {"PamuliPlainButton", "PamuliPlainButton { objectName: \"b\"; text: \"押す\"; onClicked: parent.clicks++ }"},
        {"IconButton", "IconButton { objectName: \"b\"; symbol: \"pencil\"; label: \"押す\"; onClicked: parent.clicks++ }"},
        {"CopyFeedbackButton", "CopyFeedbackButton { objectName: \"b\"; title: \"コピー\"; "
                               "copyAction: function () { parent.clicks++; return true } }"},
        {"PamuliNavigationRow", "PamuliNavigationRow { objectName: \"b\"; title: \"履歴\"; onClicked: parent.clicks++ }"},
        {"PamuliShortcutButton", "PamuliShortcutButton { objectName: \"b\"; text: \"録音キーを変更\"; onClicked: parent.clicks++ }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // A new scene per control starts the counter at zero, so one control's clicks cannot hide
        // another's missing one.
        qmltest::QmlScene scene(QString("Item { property int clicks: 0\n%1\n}").arg(QString::fromUtf8(c.qml)));
        ASSERT_TRUE(scene.root()) << scene.errors().toStdString();
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(scene.item("b"));
        ASSERT_TRUE(button && button->actionInterface());
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        qmltest::settle(50);
        // Exactly one: a control that handled the press action itself and also passed it on as a
        // click would count 2.
        EXPECT_EQ(scene.root()->property("clicks").toInt(), 1);
    }
}

// The popover's green primary button shows its ring when the keyboard is on it.
TEST(KeyboardPopover, TheFilledPrimaryButtonShowsItsRing) {
    qmltest::ensureApplication();
    windowtest::ControllerHarness harness;
    auto controller = harness.make(true);
    controller->setMicrophoneAllowed(true);
    // With the microphone and accessibility allowed but the shortcut unavailable, the popover
    // offers the prepare button as its primary action, which the lookup and the focus check below
    // confirm.
    controller->setShortcutAvailable(false);
    controller->setAccessibilityAllowed(true);
    PopoverWindow window([] { return std::optional(QRect(600, 0, 24, 24)); });
    // The coordinator keeps to a window declared before it, so it is destroyed first; attach then
    // gives the window its side of the link.
    MenuPopoverCoordinator coordinator(*controller, &window, [] {}, PopoverSelection{}, harness.queue);
    window.attach(coordinator);
    coordinator.toggle();
    qmltest::settle(100);
    QQuickItem* primary = named(window.view(), "pamuli.menu.prepare");
    ASSERT_TRUE(primary);
    ASSERT_EQ(coordinator.diagnosticState()["focus"].toString(), "prepare");
    // The popover opens with the focus on the primary button, so the picture with the ring is
    // taken first. Moving the focus to the history entry then gives the one without.
    const QImage with = window.window()->grabWindow();
    coordinator.session().setFocusName("history");
    qmltest::settle(50);
    const QImage without = window.window()->grabWindow();
    EXPECT_GT(edgeChange(without, with, primary), 0.3);
}

}  // namespace
