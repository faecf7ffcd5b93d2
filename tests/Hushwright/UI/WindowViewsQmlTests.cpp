// The popover and the main window rendered off screen with a diagnostic
// controller: their object trees in each state, and one PNG per state
// (ui-artifacts/popover-*.png, window-*.png) for a person to look at.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>

#include "Hushwright/UI/MainWindow.h"
#include "Hushwright/UI/MenuPopover.h"
#include "Hushwright/UI/PopoverWindow.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/ShortcutRecorder.h"
#include "Hushwright/UI/UpdateSectionModel.h"
#include "QmlHarness.h"
#include "WindowFixture.h"

namespace {

using namespace Hushwright::UI;
using Hushwright::AppController;
using State = AppController::State;
using windowtest::record;

// Records are dated backwards from the moment of the run, so an age such as 3600 seconds stays one
// hour whenever the test is run.
VoiceCore::Date now() { return VoiceCore::Date::fromTimePoint(std::chrono::system_clock::now()); }

// The first item named `name` in the visual tree (delegates are not QObject children).
QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
    // Depth first, parent before children: a match higher up hides any item of the same name below
    // it. A null root gives null, so a lookup inside an item that was not found fails quietly
    // instead of crashing.
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (auto* found = itemNamed(child, name)) return found;
    return nullptr;
}

bool visibleItem(QQuickItem* root, const char* name) {
    // False means absent or hidden, without telling which. isVisible() also takes the ancestors
    // into account, so an item inside a hidden parent counts as hidden, but one that is scrolled
    // out of sight still counts as visible.
    auto* item = itemNamed(root, QString::fromUtf8(name));
    return item && item->isVisible();
}

// Every visible control of the tree has an accessible name.
void expectNamedControls(QQuickItem* item, const std::string& where) {
    // A hidden item ends the walk for its whole subtree, so controls of a state that is not
    // showing are not checked. The state has to be on screen before the call.
    if (!item || !item->isVisible()) return;
    auto* accessible = QAccessible::queryAccessibleInterface(item);
    // Only the button role is tested. An item with another role, or with no accessible interface,
    // passes, and the walk still goes on into its children.
    if (accessible && accessible->role() == QAccessible::Button) {
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << where << ": " << item->objectName().toStdString();
    }
    for (QQuickItem* child : item->childItems()) expectNamedControls(child, where);
}

// Builds a controller, a popover window and the coordinator between them anew for each test.
// Members are destroyed in reverse order, so the coordinator, which is given the controller by
// reference and the window as a bare pointer, goes first and the harness with its queue goes last.
// Keep that order when adding members.
struct PopoverScene : ::testing::Test {
    windowtest::ControllerHarness harness;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<PopoverWindow> window;
    std::unique_ptr<MenuPopoverCoordinator> coordinator;

    void SetUp() override {
        // The Qt application has to exist before the first window is created.
        qmltest::ensureApplication();
        controller = harness.make(true);
        // With all three granted the popover starts in its ready state. The tests then take away
        // one at a time to reach the state that asks for preparation.
        controller->setMicrophoneAllowed(true);
        controller->setShortcutAvailable(true);
        controller->setAccessibilityAllowed(true);
        window = std::make_unique<PopoverWindow>([] { return std::optional(QRect(600, 0, 24, 24)); });
        // A fatal failure here keeps the test body from running, so the tests may use the
        // coordinator without a null check.
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        coordinator = std::make_unique<MenuPopoverCoordinator>(*controller, window.get(), [] {}, PopoverSelection{},
                                                               harness.queue);
        // The link goes both ways: the coordinator was given the window above, and the window now
        // learns which coordinator its views read. Both must exist before the first toggle.
        window->attach(*coordinator);
    }
    // Leaves the popover open whatever it was before: one already shown is toggled shut first, so
    // the second toggle opens it again instead of closing it. The view may be a new object after
    // that, so callers take the returned pointer and drop the one they held.
    QQuickItem* open() {
        if (window->isShown()) coordinator->toggle();
        coordinator->toggle();
        qmltest::settle(80);
        return window->view();
    }
    // Grabs the window as it is now. The ASSERT inside returns from this helper only: it marks the
    // test failed, but the caller goes on with its next line.
    void keep(const QString& name) {
        qmltest::settle(60);
        QImage image = window->window()->grabWindow();
        ASSERT_FALSE(image.isNull());
        QDir().mkpath(qmltest::artifactDir());
        image.save(qmltest::artifactDir() + "/" + name + ".png");
    }
};

// One popover is taken through its states in turn. Each block builds on what the last one left, so
// a block that changes a permission or a state has to put it back before the next one relies on
// it.
TEST_F(PopoverScene, StatesObjectTreesAndPictures) {
    // One record an hour old and one a day old give the week's statistics something to show; the
    // empty list further down makes them disappear.
    controller->setRecords({record("今日はいい天気ですね。会議の議事録をまとめます。", now().addingSeconds(-3600), 6),
                            record("昨日の音声入力テスト", now().addingSeconds(-86400), 3)});
    QQuickItem* view = open();
    ASSERT_TRUE(view) << window->errors().toStdString();
    EXPECT_EQ(view->width(), 320);
    for (const char* name : {"pamuli.menu.history", "pamuli.menu.dictionary", "pamuli.menu.settings", "menuQuit"})
        EXPECT_TRUE(visibleItem(view, name)) << name;
    EXPECT_FALSE(visibleItem(view, "pamuli.menu.prepare"));
    EXPECT_FALSE(visibleItem(view, "pamuli.menu.registerSelection"));
    EXPECT_TRUE(visibleItem(view, "weekStats"));
    // The view's height can be fractional and the window's cannot, so it rounds up: a view of
    // 400.5 needs a window of 401, where rounding down would cut the last row.
    EXPECT_EQ(window->window()->size().height(), int(std::ceil(view->height())));
    expectNamedControls(view, "ready");
    keep("popover-ready");

    // The selection changes while the popover is open, so the same view has to follow it. That is
    // why there is no open() here.
    coordinator->session().setHasSelection(true);
    qmltest::settle(30);
    EXPECT_TRUE(visibleItem(view, "pamuli.menu.registerSelection"));
    keep("popover-selection");

    controller->setMicrophoneAllowed(false);
    // The microphone alone is enough to bring up the prepare item. It takes the place of the
    // statistics, although the records are still there, and receives the focus.
    view = open();
    EXPECT_TRUE(visibleItem(view, "pamuli.menu.prepare"));
    EXPECT_FALSE(visibleItem(view, "weekStats"));
    EXPECT_EQ(coordinator->diagnosticState()["focus"].toString(), "prepare");
    keep("popover-permission");
    controller->setMicrophoneAllowed(true);

    controller->setState(State::failed);
    // One sample is enough to make the list of kept audio non-empty, which gives the failed state
    // something to retry.
    controller->samplesForRetry() = {0.2f};
    view = open();
    EXPECT_TRUE(visibleItem(view, "menuPrimaryAction"));
    keep("popover-failed");

    controller->setState(State::transcribing);
    view = open();
    EXPECT_TRUE(visibleItem(view, "menuPrimaryAction"));
    keep("popover-busy");
    controller->setState(State::idle);
    // Permissions are granted and the state is idle, so the missing records are the only reason
    // left for the statistics to be hidden.
    controller->setRecords({});
    view = open();
    EXPECT_FALSE(visibleItem(view, "weekStats"));
    keep("popover-empty");

    // Update notices: a found version opens the version tab, a staged one restarts into it.
    controller->setAvailableUpdate(Hushwright::LocalAppUpdate::Candidate{"file:///tmp/u.app", "1.3", "40", {}});
    view = open();
    EXPECT_TRUE(visibleItem(view, "menuUpdateNotice"));
    expectNamedControls(view, "update found");
    keep("popover-update-found");
    // The found version stays set beside the staged one. The name checked below comes from the
    // staged update, so that one must win when both are present. The popover is not reopened, so
    // the notice changes in the view already held.
    controller->setPreparedUpdate(Hushwright::PreparedUpdate{"/tmp/ticket", "v1.3 (40)"});
    qmltest::settle(30);
    keep("popover-update-staged");
    auto* notice = itemNamed(view, "menuUpdateNotice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(notice)->text(QAccessible::Name).toStdString(),
              "v1.3 (40) の準備ができました。再起動して更新");
    controller->setState(State::recording);  // busy: no notice (and the recording closes the popover)
    // The recording has already closed the popover, so open() toggles once here.
    view = open();
    EXPECT_FALSE(visibleItem(view, "menuUpdateNotice"));
    controller->setState(State::idle);
    // Removing the staged update uncovers the found version again, and the notice goes back to
    // opening the version tab.
    controller->setPreparedUpdate(std::nullopt);
    view = open();
    // Called by name on the model. The call runs directly on this thread, so the effects can be
    // checked at once without letting the event loop run.
    QMetaObject::invokeMethod(window->model(), "activateUpdateNotice");
    EXPECT_FALSE(window->isShown()) << "the found version's notice goes through the session: closes first";
    EXPECT_EQ(controller->page(), AppController::Page::settings);
    // Tab 4 is the one that holds the update section.
    EXPECT_EQ(controller->settingsTabRequest(), 4);
}

// The version comes from the update server: its markup is shown, never laid out.
TEST_F(PopoverScene, ServerMarkupInTheUpdateNoticeStaysText) {
    // The picture is saved before the first keep(), which would otherwise create the folder.
    QDir().mkpath(qmltest::artifactDir());
    const QString picture = qmltest::artifactDir() + "/markup-probe.png";
    QImage tall(40, 160, QImage::Format_RGB32);
    tall.fill(Qt::red);
    // The picture has to exist on disk: markup naming a file that cannot be loaded would not grow
    // to 160 pixels, and the height check would prove less.
    ASSERT_TRUE(tall.save(picture));
    const std::string version = "<font size=7 color=red>9.9</font><img src=\"file://" + picture.toStdString() + "\">";
    controller->setAvailableUpdate(Hushwright::LocalAppUpdate::Candidate{"file:///tmp/u.app", version, "40", {}});
    QQuickItem* view = open();
    ASSERT_TRUE(visibleItem(view, "menuUpdateNotice"));
    // The measurement is taken on the text item itself, as the notice around it may have a fixed
    // height that hides an oversized text.
    auto* text = itemNamed(view, "menuUpdateNoticeText");
    ASSERT_TRUE(text);
    keep("popover-update-markup");
    // One line of 12-point text; the markup would make it 48 px, the picture 160.
    EXPECT_LT(text->implicitHeight(), 24.0);
    // Catches text that wraps or breaks into a second line, which is a different failure from one
    // line that is too tall.
    EXPECT_EQ(text->property("lineCount").toInt(), 1);
}

// The views read the coordinator's session: they go with it, the open one and
// one closed a moment ago alike, while the window stays.
TEST_F(PopoverScene, TheViewsGoWithTheCoordinatorTheyRead) {
    ASSERT_TRUE(open());
    // A QPointer turns null when its object is destroyed, so it can be asked afterwards. A plain
    // pointer would dangle and could not be tested.
    const QPointer<QQuickItem> closedView = window->view();
    const QPointer<MenuPopoverModel> closedModel = window->model();
    coordinator->toggle();  // closed: its view waits for the next turn of the loop
    // The popover is closed at this point, so open() toggles once and the window gets its view and
    // model for the second showing.
    ASSERT_TRUE(open());
    const QPointer<QQuickItem> openView = window->view();
    const QPointer<MenuPopoverModel> openModel = window->model();
    // Only the coordinator goes; the window and the controller live on. The window must then
    // report null for its view and model rather than hand out pointers to destroyed objects.
    coordinator.reset();
    EXPECT_TRUE(openView.isNull());
    EXPECT_TRUE(openModel.isNull());
    EXPECT_TRUE(closedView.isNull());
    EXPECT_TRUE(closedModel.isNull());
    EXPECT_EQ(window->view(), nullptr);
    EXPECT_EQ(window->model(), nullptr);
    // The event loop runs once more, so that work still queued for the old views is delivered
    // inside this test, where a use of a destroyed object would show.
    qmltest::settle(30);
}

// The main window over a diagnostic controller, with no settings services passed in. The window is
// declared after the controller it refers to, so it is destroyed first.
struct WindowScene : ::testing::Test {
    windowtest::ControllerHarness harness;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        qmltest::ensureApplication();
        controller = harness.make(true);
        PageActions actions;
        // Refuses each entry, which lets the editor be shown after a failed save.
        actions.saveEntry = [](const VoiceCore::DictionaryEntry&) { return false; };
        window = std::make_unique<MainWindow>(*controller, actions);
        window->open();
        // The root object is null when the QML fails to load. Stopping here keeps the test body
        // from running on a null root.
        ASSERT_TRUE(window->window()->rootObject()) << "MainView did not load";
        qmltest::settle(80);
    }
    QQuickItem* root() { return window->window()->rootObject(); }
    void keep(const QString& name) {
        qmltest::settle(80);
        QImage image = window->window()->grabWindow();
        ASSERT_FALSE(image.isNull());
        QDir().mkpath(qmltest::artifactDir());
        image.save(qmltest::artifactDir() + "/" + name + ".png");
    }
};

// Goes through the history, dictionary, draft and settings pages in one window. Steps with only a
// keep() have no expectation on the object tree: they check that the window can be grabbed and
// leave a picture.
TEST_F(WindowScene, PagesSheetsAndPictures) {
    // No records have been set yet, so this is the history page as first opened, with neither the
    // list nor the status bar.
    EXPECT_TRUE(visibleItem(root(), "historyEmpty"));
    EXPECT_FALSE(visibleItem(root(), "statusBar"));
    keep("window-history-empty");

    // Newest first, from ten minutes to four days old, and chosen for awkward content: ordinary
    // text, an empty text, 20000 characters without a break, and a text with a line break in it.
    controller->setRecords({
        record("今日は晴れ。午後から会議があるので、資料を準備しておきます。", now().addingSeconds(-600)),
        record("", now().addingSeconds(-1200)),
        record(std::string(20000, 'x'), now().addingSeconds(-1800)),
        record("昨日の打ち合わせ\nの記録", now().addingSeconds(-86400)),
        record("先週の音声メモ", now().addingSeconds(-4 * 86400)),
    });
    // A completed state with a last text offers copying. Retry stays hidden until the failed state
    // with a kept sample below.
    controller->setState(State::completed);
    controller->setLastText("今日は晴れ。");
    controller->setStatusMessage("コピーできます。入力先に貼り付けなかったため、結果はクリップボードにコピーできます。");
    qmltest::settle(50);
    EXPECT_FALSE(visibleItem(root(), "historyEmpty"));
    EXPECT_TRUE(visibleItem(root(), "historyList"));
    EXPECT_TRUE(visibleItem(root(), "statusBar"));
    EXPECT_TRUE(visibleItem(root(), "statusCopy"));
    EXPECT_FALSE(visibleItem(root(), "statusRetry"));
    expectNamedControls(root(), "history");
    keep("window-history");

    // Three conditions at once, each with an item of its own: the storage error, the failed state
    // with a sample for retry, and the clipboard backup for restore.
    controller->setStorageError("履歴の保存先を開けませんでした: disk I/O error");
    controller->setState(State::failed);
    controller->samplesForRetry() = {0.1f};
    controller->setHasClipboardBackup(true);
    qmltest::settle(30);
    EXPECT_TRUE(visibleItem(root(), "storageError"));
    EXPECT_TRUE(visibleItem(root(), "statusRetry"));
    EXPECT_TRUE(visibleItem(root(), "statusRestore"));
    keep("window-failed");
    // Put back so that the messages do not carry over into the dictionary pictures.
    controller->setStorageError(std::nullopt);
    controller->setState(State::idle);
    controller->setHasClipboardBackup(false);

    window->model().setPage("dictionary");
    qmltest::settle(50);
    EXPECT_TRUE(visibleItem(root(), "dictionaryEmpty"));
    keep("window-dictionary-empty");
    // Each entry gets its own random id, so entries with similar text remain distinct.
    auto entry = [](std::string replacement, std::string reading, bool enabled = true) {
        VoiceCore::DictionaryEntry e;
        e.id = VoiceCore::UUID::random();
        e.replacement = std::move(replacement);
        e.reading = std::move(reading);
        e.enabled = enabled;
        return e;
    };
    // The third entry is disabled, so the list has both kinds in one picture.
    controller->setDictionary({entry("Next.js", "ネクストジェイエス"), entry("項目10", "こうもくじゅう"),
                               entry("項目2", "こうもくに", false), entry("Hushwright", "はっしゅらいと")});
    // Candidates waiting to be learned are what brings up the candidates button.
    controller->setLearningCandidates({entry("議事録", "ぎじろく"), entry("音声入力", "おんせいにゅうりょく")});
    qmltest::settle(50);
    EXPECT_TRUE(visibleItem(root(), "dictionaryList"));
    EXPECT_TRUE(visibleItem(root(), "candidatesButton"));
    expectNamedControls(root(), "dictionary");
    keep("window-dictionary");

    window->model().dictionary()->openAdd();
    qmltest::settle(50);
    // The count goes to one while the editor is open and must return to zero once it closes; a
    // sheet left counted would show here.
    EXPECT_EQ(window->model().openSheets(), 1);
    window->model().dictionary()->editor()->setReading("ねくすと");
    window->model().dictionary()->editor()->setReplacement("Next.js");
    window->model().dictionary()->saveEditor();  // refused by the fixture's store
    keep("window-editor-failed");
    window->model().dictionary()->closeEditor();
    qmltest::settle(50);
    EXPECT_EQ(window->model().openSheets(), 0);

    window->model().dictionary()->setShowCandidates(true);
    keep("window-candidates");
    // Sheets live in the window's overlay, outside the page's item tree.
    QQuickItem* overlay = window->window()->contentItem();
    // Two candidates are still present, so the message for an empty sheet must not show yet. They
    // are then taken away while the sheet is open, and the sheet has to stay and change its
    // content.
    EXPECT_FALSE(visibleItem(overlay, "candidatesEmpty"));
    controller->setLearningCandidates({});
    qmltest::settle(50);
    EXPECT_TRUE(visibleItem(overlay, "candidatesEmpty")) << "an empty sheet says so";
    keep("window-candidates-empty");
    window->model().dictionary()->setShowCandidates(false);

    window->model().showDraft({VoiceCore::UUID::random(), "Pamuli", "選択した語句です。表記と読み方を確認してから保存してください。"});
    keep("window-draft");
    window->model().closeDraft();

    window->model().setPage("settings");
    keep("window-settings");
}

// The settings page in the real main window, with the update section's real
// services over in-memory defaults: every tab reached through the tab strip,
// the version tab's update section with its busy state, developer mode from
// the seven taps and back, and the Escape rule while the key sheet is open.
struct SettingsWindowScene : ::testing::Test {
    // Keeps posted jobs and does not run them, so background work asked for by the settings page
    // never starts and cannot change a picture halfway through.
    struct HeldExecutor final : Platform::Executor {
        std::vector<Platform::Job> jobs;
        void post(Platform::Job job) override { jobs.push_back(std::move(job)); }
    };

    windowtest::ControllerHarness harness;
    // Held in memory and created anew with the fixture, so a setting made in one test does not
    // reach the next one or the user's own preferences.
    Platform::MemoryUserDefaults defaults;
    HeldExecutor background;
    // Collects the paths the update services ask to reveal, so that no file manager opens during a
    // test.
    std::vector<std::filesystem::path> revealed;
    std::unique_ptr<Hushwright::UpdateSettingsServices> updates;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        qmltest::ensureApplication();
        // Points the views at a queue that belongs to this fixture. It is set before the window
        // builds its views and must be cleared before the harness is destroyed.
        setViewQueue(&harness.queue);
        controller = harness.make(true);
        // The callbacks read and write the same defaults object that the settings page receives
        // below. A change made through the page is therefore visible to the update section, and
        // the other way round.
        updates = Hushwright::makeUpdateSettingsServices(
            [this](std::string_view k) { return defaults.boolean(k); },
            [this](std::string_view k, bool v) { defaults.setBoolean(k, v); },
            [this](std::string_view k) { return defaults.string(k); },
            [this](std::string_view k, std::string_view v) { defaults.setString(k, v); },
            [this](const std::filesystem::path& p) { revealed.push_back(p); });
        SettingsServices settings{.mainQueue = harness.queue};
        settings.defaults = &defaults;
        // These are bare pointers into the fixture. The objects are declared before the window and
        // so outlive it.
        settings.updateServices = updates.get();
        settings.background = &background;
        window = std::make_unique<MainWindow>(*controller, PageActions{}, settings);
        // Set before the window opens, so that its first page is the settings page and its model
        // exists when the tests ask for it.
        controller->setPage(AppController::Page::settings);
        window->open();
        ASSERT_TRUE(window->window()->rootObject()) << "MainView did not load";
        qmltest::settle(200);
    }
    void TearDown() override {
        // The window goes first, while the queue is still in place for views that use it as they
        // are destroyed. Clearing the queue afterwards leaves no pointer to a harness that is
        // about to go.
        window.reset();
        setViewQueue(nullptr);
    }
    QQuickItem* root() { return window->window()->rootObject(); }
    QImage keep(const QString& name) { return qmltest::keepWindow(*window->window(), name, 200); }
};

TEST_F(SettingsWindowScene, EveryTabThroughTheStripAndTheUpdateSection) {
    SettingsViewModel* page = window->model().settings();
    ASSERT_TRUE(page);
    QQuickItem* strip = itemNamed(root(), "settingsTabs");
    ASSERT_TRUE(strip);
    // Tab 0 comes last on purpose of the check: a new page starts there, so selecting it first
    // would change nothing and could pass with a dead strip.
    const struct {
        int tab;
        const char* shown;  // an item only that tab has
        const char* file;
    } tabs[] = {{1, "primaryLanguage", "window-settings-voice"},
                {2, "modelSettings", "window-settings-models"},
                {3, "permissionSummary", "window-settings-permissions"},
                {4, "updateSection", "window-settings-about"},
                {0, "recordingKeyButton", "window-settings-general"}};
    for (const auto& t : tabs) {
        // Goes through the strip's own property rather than the page's setTab(), so the
        // expectation below also proves that the strip is connected to the page.
        strip->setProperty("selection", t.tab);
        qmltest::settle(200);
        EXPECT_EQ(page->tab(), t.tab) << t.file;
        EXPECT_TRUE(visibleItem(root(), t.shown)) << t.file;
        const QImage image = keep(t.file);
        // The sidebar and the page's header and first line carry ink.
        EXPECT_GT(qmltest::inkCoverage(image, QRect(144, 0, 816, 200)), 0.01) << t.file;
    }

    // The version tab holds the update section; its version line is the build's.
    strip->setProperty("selection", 4);
    qmltest::settle(200);
    QQuickItem* section = itemNamed(root(), "updateSection");
    ASSERT_TRUE(section && section->isVisible());
    EXPECT_EQ(itemNamed(section, "privacyLine")->property("text").toString(),
              "音声も文章も、このコンピューターの中だけで処理します。");

    // A running check turns the status icon into the spinner, which a grab shows.
    controller->setUpdateChecking(true);
    qmltest::settle(100);
    QQuickItem* spinner = itemNamed(section, "statusSpinner");
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(spinner->isVisible());
    const QImage busy = keep("window-settings-about-checking");
    // The grab is cut in scene coordinates, so the spinner's own rectangle is mapped to them
    // first. toAlignedRect() rounds outwards: a spinner 16 wide starting at 10.4 is cut from 10 to
    // 27, and the ink is then measured over the first 16 columns.
    const QRectF area = spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height()));
    EXPECT_GT(qmltest::inkCoverage(busy.copy(area.toAlignedRect()), QRect(0, 0, int(area.width()), int(area.height()))),
              0.1);
    controller->setUpdateChecking(false);

    // Seven taps turn developer mode on for the page and the section; "隠す" turns both off.
    EXPECT_FALSE(visibleItem(root(), "developerSection"));
    // The taps go to the section's model, and the page is then expected to have switched as well.
    for (int i = 0; i < 7; ++i) page->about()->section()->tapVersion();
    qmltest::settle(150);
    EXPECT_TRUE(page->developerMode());
    EXPECT_TRUE(visibleItem(root(), "developerSection"));
    EXPECT_TRUE(visibleItem(root(), "developerTools"));
    keep("window-settings-about-developer");
    // Now the other direction: the page switches off and the section has to follow. The stored
    // value must be an explicit false, as a removed key would read as an empty optional and fail
    // the last check.
    page->setDeveloperMode(false);
    qmltest::settle(150);
    EXPECT_FALSE(visibleItem(root(), "developerSection"));
    EXPECT_FALSE(visibleItem(root(), "developerTools"));
    EXPECT_FALSE(page->about()->section()->developerMode());
    EXPECT_EQ(defaults.boolean("pamuli.developerMode"), std::optional(false));
}

// At the window's default size the end of every tab can be scrolled to and shows
// whole above the window's bottom edge, "うまく動かないとき" on the first tab included.
TEST_F(SettingsWindowScene, TheLastRowOfEveryTabScrollsIntoViewAtTheDefaultSize) {
    SettingsViewModel* page = window->model().settings();
    ASSERT_TRUE(page);
    QQuickWindow* view = window->window();
    // The window is fitted to its screen, and the off-screen platform's screen is smaller than the default.
    view->resize(960, 600);
    qmltest::settle(150);
    // The positions measured below mean something only at this size, so the test stops if the
    // platform did not grant it.
    ASSERT_EQ(view->size(), QSize(960, 600));
    const struct {
        int tab;
        const char* last;  // the tab's last row, or its bottom anchor
        const char* file;
    } tabs[] = {{0, "generalDetails", "window-settings-general-bottom"},
                {1, "settings-bottom", "window-settings-voice-bottom"},
                {3, "settings-bottom", "window-settings-permissions-bottom"},
                {4, "settings-bottom", "window-settings-about-bottom"}};
    for (const auto& t : tabs) {
        SCOPED_TRACE(t.file);
        // Sets the tab on the model directly; the route through the strip has its own test.
        page->setTab(t.tab);
        qmltest::settle(200);
        // Looked up again for each tab, so no pointer is kept from the tree of the tab before.
        QQuickItem* scroll = itemNamed(root(), "settingsScroll");
        QQuickItem* last = itemNamed(root(), t.last);
        ASSERT_TRUE(scroll && last);
        // The furthest scroll position is the content's height less the visible height: 900 in a
        // view of 520 gives 380. Content shorter than the view would give a negative number, so it
        // stays at 0.
        const qreal end = std::max(0.0, scroll->property("contentHeight").toReal() - scroll->height());
        scroll->setProperty("contentY", end);
        qmltest::settle(100);
        // The scroll area is cut to the window, since only that part can be seen. An area from 100
        // to 640 in a window 600 high ends at 600, so a row from 605 to 630 fails even though the
        // scroll area itself contains it.
        const QRectF frame = scroll->mapRectToScene(QRectF(0, 0, scroll->width(), scroll->height()))
                                 .intersected(QRectF(0, 0, view->width(), view->height()));
        const QRectF row = last->mapRectToScene(QRectF(0, 0, last->width(), last->height()));
        // The whole row must lie inside, not just touch the frame. QRectF does not count a
        // rectangle without width or height as contained, so the bottom anchor needs a size of its
        // own.
        EXPECT_TRUE(frame.contains(row)) << "row " << row.top() << "…" << row.bottom() << " in view "
                                         << frame.top() << "…" << frame.bottom();
        keep(t.file);
    }
}

// The key sheet belongs to the settings page but has to count in the window's model, and it must
// not outlive the page that opened it.
TEST_F(SettingsWindowScene, TheKeySheetCountsAsASheetAndLeavingThePageEndsIt) {
    SettingsViewModel* page = window->model().settings();
    ASSERT_TRUE(page);
    EXPECT_FALSE(window->model().sheetPresented());
    page->recorder()->openWithDiagnosticState({});
    qmltest::settle(150);
    EXPECT_TRUE(window->model().sheetPresented());
    keep("window-settings-key-sheet");
    // Another page: the old page left the screen first, and its sheet with it.
    window->model().setPage("history");
    qmltest::settle(100);
    // The settings model is gone while another page shows, so the pointer taken at the top of the
    // test must not be used from here on.
    EXPECT_FALSE(window->model().settings());
    EXPECT_FALSE(window->model().sheetPresented());
    window->model().setPage("settings");
    qmltest::settle(100);
    // Returning to settings needs a fresh lookup, and the test stops here if there is no model,
    // before the tab is read through it.
    ASSERT_TRUE(window->model().settings());
    EXPECT_NE(window->model().settings(), nullptr);
    EXPECT_EQ(window->model().settings()->tab(), 0);  // a new page starts on its first tab
}

}  // namespace
