// The settings page rendered off screen with a diagnostic controller: one PNG
// per tab (ui-artifacts/settings-*.png) for a person to look at, the tab strip
// and the developer section driven through the scene, and the names that
// assistive technologies read on every switch and picker.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include "Hushwright/Recognition/CloudKeychain.h"
#include "Hushwright/UI/CloudSettings.h"
#include "Hushwright/UI/ModelSettings.h"
#include "Hushwright/UI/PermissionSettings.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/ShortcutRecorder.h"
#include "Hushwright/UI/SettingsView.h"
#include "QmlHarness.h"
#include "SettingsFixture.h"
#include "support/FakeSecretStore.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;

// Loads the QML settings page on a fixture controller, changes it through the controller, the view
// model or item properties, then checks what the items report and keeps images. PageScene holds
// the model, engine, window and root item of one page and refers to a fixture that must outlive
// it. Tests with a fixture hand its queue to setViewQueue before building a page and clear it at
// the end. A settle() between a change and its check gives the scene time to follow. The last test
// needs no controller and renders a single component from a QML string.
struct PageScene {
    SettingsTesting::ControllerFixture& fixture;
    // Declared before the engine and window, so it is destroyed after them and bindings never
    // outlive the object they read.
    std::unique_ptr<SettingsViewModel> model;
    QQmlEngine engine;
    QQuickWindow window;
    // Stays null when loading fails, and errors then holds the reason. Tests assert on it before
    // calling find(), which dereferences it.
    QQuickItem* view = nullptr;
    QString errors;

    // Without explicit services the fixture's own are used; a test passes a changed copy to add
    // something such as a key store. A failed load returns early with the window not shown.
    PageScene(SettingsTesting::ControllerFixture& f, int tab, QSize size = {760, 980},
              std::optional<SettingsServices> services = std::nullopt)
        : fixture(f) {
        model = std::make_unique<SettingsViewModel>(*f.controller, services ? *services : f.services(),
                                                    SettingsPageOptions{.initialTab = tab});
        prepareEngine(engine);
        window.resize(size);
        QQmlComponent component(&engine, moduleUrl("SettingsView.qml"));
        // The model goes in as an initial property, so the page's bindings already have it when
        // they are first evaluated.
        QObject* object = component.createWithInitialProperties({{"model", QVariant::fromValue(model.get())}});
        view = qobject_cast<QQuickItem*>(object);
        // qobject_cast passes null through, so a component that could not be created ends up here
        // as well.
        if (!view) {
            errors = component.errorString();
            return;
        }
        // This sets the visual parent only. The window does not become the QObject owner, which is
        // why the destructor deletes the view itself.
        view->setParentItem(window.contentItem());
        view->setSize(size);
        window.show();
        qmltest::settle(300);
    }
    // Runs before any member is destroyed, so the item goes away while its window, engine and
    // model still exist. After a failed load the pointer is null and the delete does nothing.
    ~PageScene() { delete view; }
    // Searches the QObject tree, which reaches items declared in the page but not repeater
    // delegates; visualItem() walks the visual tree for those.
    QQuickItem* find(const char* name) const { return view->findChild<QQuickItem*>(name); }
    QImage keep(const QString& name) { return qmltest::keepWindow(window, name, 200); }
};

struct SettingsQml : ::testing::Test {
    void SetUp() override { qmltest::ensureApplication(); }
    // A failed ASSERT leaves the test body at once and skips the reset at its end. The fixture is
    // local to that body, so without this the view queue would still point into a destroyed
    // object.
    void TearDown() override { setViewQueue(nullptr); }
};

TEST_F(SettingsQml, RendersEveryTab) {
    const struct {
        int tab;
        const char* file;
    } tabs[] = {{0, "settings-general"}, {1, "settings-voice"}, {2, "settings-models"},
                {3, "settings-permissions"}, {4, "settings-about"}};
    // Each tab gets its own controller and page, so nothing carried over from an earlier tab can
    // make a later one pass.
    for (const auto& t : tabs) {
        SettingsTesting::ControllerFixture f(true);
        setViewQueue(&f.queue);
        f.controller->setMicrophoneName("Null Input");
        PageScene scene(f, t.tab);
        ASSERT_TRUE(scene.view) << scene.errors.toStdString();
        EXPECT_EQ(scene.model->tab(), t.tab);
        const QImage image = scene.keep(t.file);
        // Two bands are measured apart: rows 0 to 119 for the top of the page, and rows 130 to 179
        // for the start of the tab's content. A page that drew its header but left the tab empty
        // would pass the first check and fail the second.
        EXPECT_GT(qmltest::inkCoverage(image, QRect(0, 0, 760, 120)), 0.01) << t.file;
        EXPECT_GT(qmltest::inkCoverage(image, QRect(0, 130, 760, 50)), 0.002) << t.file;  // the tab's first line
        // Cleared inside the loop because the queue belongs to this pass's fixture, which is
        // destroyed at the closing brace.
        setViewQueue(nullptr);
    }
}

TEST_F(SettingsQml, DeveloperSectionAndTheKeySheetRender) {
    SettingsTesting::ControllerFixture f(true);
    setViewQueue(&f.queue);
    // Stored before the page is built, so the section has to be visible from the start without any
    // taps on the version.
    f.defaults.setBoolean(developerModeKey, true);
    {
        PageScene scene(f, 4, {760, 1500});
        ASSERT_TRUE(scene.view) << scene.errors.toStdString();
        QQuickItem* developer = scene.find("developerSection");
        ASSERT_TRUE(developer);
        EXPECT_TRUE(developer->isVisible());
        scene.keep("settings-about-developer");
        // The same item pointer is checked again after this call: hiding the section makes the
        // item invisible but leaves it in the tree.
        scene.model->setDeveloperMode(false);
        qmltest::settle(50);
        EXPECT_FALSE(developer->isVisible());
    }
    {
        PageScene scene(f, 0);
        ASSERT_TRUE(scene.view) << scene.errors.toStdString();
        VoiceCore::ShortcutRegistrationState preset;
        // One key goes down with the option modifier and comes up with no modifiers, so the sheet
        // opens on a recorder state that has already seen a modifier key pressed alone and
        // released. No real key event is needed.
        preset.receive(VoiceCore::ShortcutRegistrationState::Event::modifiersChanged, 61,
                       VoiceCore::ShortcutRegistrationState::Modifiers::option(), false);
        preset.receive(VoiceCore::ShortcutRegistrationState::Event::modifiersChanged, 61, {}, false);
        scene.model->recorder()->openWithDiagnosticState(preset);
        qmltest::settle(300);
        scene.keep("settings-recording-key-sheet");
        scene.model->generalDetails();
        // The sheet is dismissed before the help texts are opened, so that it does not cover them
        // in the next image.
        scene.model->recorder()->dismiss();
        scene.model->setGeneralDetails(true);
        qmltest::settle(200);
        scene.keep("settings-general-help");
    }
    setViewQueue(nullptr);
}

TEST_F(SettingsQml, TabStripSelectsAndEverySwitchAndPickerCarriesItsRowTitle) {
    SettingsTesting::ControllerFixture f(true);
    setViewQueue(&f.queue);
    PageScene scene(f, 0);
    ASSERT_TRUE(scene.view) << scene.errors.toStdString();
    const struct {
        const char* object;
        const char* name;
    } controls[] = {{"recordingMode", "録音方法"},       {"automaticPaste", "自動で入力"},
                    {"fillerRemoval", "言いよどみを取り除く"}, {"soundFeedback", "効果音"},
                    {"loginEnabled", "ログイン時に起動"},    {"recordingKeyButton", "録音キーを変更"}};
    for (const auto& c : controls) {
        QQuickItem* item = scene.find(c.object);
        ASSERT_TRUE(item) << c.object;
        // Null means that the item has no accessible interface, so the assertion below stops the
        // test before the name is read.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
        ASSERT_TRUE(a) << c.object;
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), c.name) << c.object;
    }
    // The voice controls are looked up after the switch to their tab and a short wait, since the
    // page opened on tab 0.
    scene.model->setTab(1);
    qmltest::settle(100);
    const struct {
        const char* object;
        const char* name;
    } voice[] = {{"primaryLanguage", "主な言語"}, {"secondaryLanguage", "追加の言語"},
                 {"recordingPreview", "文字のプレビュー"}, {"styleRewrite", "アプリに合わせて整える"}};
    for (const auto& c : voice) {
        QQuickItem* item = scene.find(c.object);
        ASSERT_TRUE(item) << c.object;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
        ASSERT_TRUE(a) << c.object;
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), c.name) << c.object;
    }
    // The strip follows the model and the model follows the strip.
    QQuickItem* strip = scene.find("settingsTabs");
    ASSERT_TRUE(strip);
    // The page opened with selection 0, so the 1 read here can only come from setTab(1) above.
    EXPECT_EQ(strip->property("selection").toInt(), 1);
    // Writing the property stands in for a click. The model is read on the next line without a
    // wait, so the change must arrive synchronously.
    strip->setProperty("selection", 4);
    EXPECT_EQ(scene.model->tab(), 4);
    setViewQueue(nullptr);
}

// The first descendant named `name` in the visual tree (repeater delegates are no QObject children).
QQuickItem* visualItem(QQuickItem* root, const QString& name) {
    // A null root gives null, so lookups can be nested: if cloudRow.0 is missing, the search for
    // cloudStatus inside it also returns null.
    if (!root) return nullptr;
    // The root itself counts, and the walk goes depth first. With a repeated name the first match
    // wins, so an item belonging to one row is looked up from that row, as cloudStatus is from
    // cloudRow.0.
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (auto* found = visualItem(child, name)) return found;
    return nullptr;
}

// Uses a controller that is not diagnostic, unlike the other page tests here, and waits for the
// model check to finish before reading the rows.
TEST_F(SettingsQml, ModelsTabWithItsRowsCloudBlockAndSheet) {
    using namespace std::chrono_literals;
    SettingsTesting::ControllerFixture f;
    setViewQueue(&f.queue);
    TestSupport::FakeSecretStore store;
    CloudKeychain keys(store);
    // The key is stored before the page exists, so the first cloud row has to report it as set
    // when it is first shown.
    ASSERT_TRUE(keys.setKey("sk-stored", VoiceCore::CloudProvider::soniox));
    auto services = f.services();
    // The services hold a plain pointer. The store and the keychain are declared before the scene
    // and therefore outlive it.
    services.keys = &keys;
    f.controller->setModelStatus("ファイル構成確認済み · 実際の読み込みは録音時");
    PageScene scene(f, 2, {760, 1400}, services);
    ASSERT_TRUE(scene.view) << scene.errors.toStdString();
    // The check reports back through the fixture's queue, so the queue is pumped until it ends.
    // The call returns false after 5 seconds and the test then fails instead of hanging.
    ASSERT_TRUE(f.queue.runUntil([&] { return !scene.model->models()->checking(); }, 5s));
    qmltest::settle(200);
    EXPECT_TRUE(visualItem(scene.view, "modelRow.whisperTurbo"));
    EXPECT_TRUE(visualItem(scene.view, "modelRow.qwen06"));
    // The model must have no row at all; finding a hidden one would also fail here.
    EXPECT_FALSE(visualItem(scene.view, "modelRow.qwen17"));
    EXPECT_EQ(visualItem(scene.view, "modelAction.whisperTurbo")->property("text").toString(), "ダウンロード");
    EXPECT_EQ(visualItem(visualItem(scene.view, "cloudRow.0"), "cloudStatus")->property("text").toString(),
              "stt-rt-v5 · キー設定済み");
    scene.keep("settings-models-rows");

    scene.model->models()->setAdvancedExpanded(true);
    // The path is changed while the page is open, so the row has to follow the controller without
    // the page being rebuilt.
    f.edit([](AppSettings& s) { s.modelPaths["whisperTurbo"] = "/home/user/.local/share/pamuli/Models/ggml.bin"; });
    qmltest::settle(200);
    scene.keep("settings-models-local");

    // The OpenAI-compatible sheet: the key typed into the password field reaches
    // assistive technologies as no text at all.
    scene.model->cloud()->editKey(1);
    qmltest::settle(300);
    // Searched from the window's content item instead of the page's root, because an open sheet
    // need not be a descendant of that root.
    QQuickItem* field = visualItem(scene.window.contentItem(), "cloudKeyField");
    ASSERT_TRUE(field);
    EXPECT_TRUE(scene.model->sheetPresented());
    // The word "secret" inside the typed key is the marker that the checks below look for in
    // everything the field exposes.
    field->setProperty("text", "sk-secret-typed-1234");
    field->forceActiveFocus();
    qmltest::settle(100);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(field);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), "APIキー");
    EXPECT_TRUE(a->state().passwordEdit);
    for (auto kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description})
        EXPECT_FALSE(a->text(kind).contains("secret")) << int(kind);
    // The text interface is a second way to read a field, separate from the name, value and
    // description above. An item may have none, and then there is nothing to check.
    if (QAccessibleTextInterface* t = a->textInterface()) {
        EXPECT_FALSE(t->text(0, t->characterCount()).contains("secret"));
    }
    scene.keep("settings-cloud-sheet");
    scene.model->cloud()->closeSheet();
    qmltest::settle(150);
    EXPECT_FALSE(scene.model->sheetPresented());
    setViewQueue(nullptr);
}

// Goes through three states on one controller: access granted, access missing, and a check in
// progress.
TEST_F(SettingsQml, PermissionsTabStates) {
    SettingsTesting::ControllerFixture f(true);
    setViewQueue(&f.queue);
    f.controller->setMicrophoneAllowed(true);
    VoiceCore::PermissionEvidence all;
    all.accessibilityTrusted = true;
    all.keyboardTapEnabled = true;
    f.controller->setPermissionEvidence(all);
    {
        PageScene scene(f, 3, {760, 900});
        ASSERT_TRUE(scene.view) << scene.errors.toStdString();
        EXPECT_FALSE(visualItem(scene.view, "permissionOutcome")->isVisible());
        EXPECT_EQ(qmltest::shownText(visualItem(scene.view, "permissionSummaryText")), "必要なアクセスを確認済みです");
        scene.keep("settings-permissions-granted");
    }
    // The first page is already destroyed here, so the second one is built directly on the missing
    // state.
    f.controller->setMicrophoneAllowed(false);
    f.controller->setPermissionEvidence({});
    f.controller->previewPermissionCheck(PermissionCheckFeedback::Outcome::denied, false, 2);
    f.controller->setPermissionMessage(std::string(accessibilitySwitchGuidance));
    PageScene scene(f, 3, {760, 1700});
    ASSERT_TRUE(scene.view) << scene.errors.toStdString();
    scene.model->setPermissionDetails(true);
    qmltest::settle(200);
    // The details and the recovery steps are both opened before the lookups below, which include
    // items from the expanded parts.
    scene.model->recovery()->setExpanded(true);
    qmltest::settle(300);
    EXPECT_TRUE(visualItem(scene.view, "permissionOutcome")->isVisible());
    EXPECT_TRUE(visualItem(scene.view, "permissionOpenSettings")->isVisible());
    EXPECT_TRUE(visualItem(scene.view, "permissionAction.0")->isVisible());
    EXPECT_TRUE(visualItem(scene.view, "dragRow"));
    EXPECT_FALSE(visualItem(scene.view, "appDragSource"));  // a diagnostic controller has no drag source
    EXPECT_TRUE(visualItem(scene.view, "permissionMessage")->isVisible());
    scene.keep("settings-permissions-missing");
    // The page stays open across this change, so the cancel button must appear and the action
    // button must become disabled on the live items.
    f.controller->previewPermissionCheck(PermissionCheckFeedback::Outcome::checking, true, 3);
    qmltest::settle(200);
    EXPECT_TRUE(visualItem(scene.view, "permissionCancel")->isVisible());
    EXPECT_FALSE(visualItem(scene.view, "permissionAction.0")->isEnabled());
    scene.keep("settings-permissions-checking");
    setViewQueue(nullptr);
}

// On Wayland the general tab shows the compositor lines for the chosen key
// (or, on GNOME, the custom-shortcut offer) and the permissions tab which
// routes the session has; on X11 neither appears.
TEST_F(SettingsQml, WaylandSessionsShowTheirKeyRoutes) {
    using Platform::Linux::Compositor;
    using Platform::Linux::SessionKind;
    struct Case {
        const char* file;
        SessionKind kind;
        Compositor compositor;
        // Expected contents of the general tab: bindings turns on the checks of the sway and
        // Hyprland lines, gnome expects the button that adds a custom shortcut.
        bool bindings, gnome;
        bool portalNote;  // right Alt, which the portal cannot bind: said, with Ctrl + Alt + Space offered
    };
    const Case cases[] = {
        {"settings-general-x11", SessionKind::x11, Compositor::unknown, false, false, false},
        {"settings-general-wayland-sway", SessionKind::waylandWithXWayland, Compositor::wlroots, true, false, false},
        {"settings-general-wayland-gnome", SessionKind::waylandWithXWayland, Compositor::gnome, false, true, false},
        {"settings-general-wayland-kde", SessionKind::waylandWithXWayland, Compositor::kde, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The session is set in the services the controller is built from, so the page sees it
        // from the start and the test does not depend on the desktop it runs on.
        SettingsTesting::ControllerFixture f(true, [&](ControllerServices& services) {
            services.routes.session.kind = c.kind;
            services.routes.session.compositor = c.compositor;
        });
        AppSettings settings = f.controller->settings();
        // Every case uses the same key. It appears as Alt_R in sway's lines and as 右 Alt in the
        // portal note.
        settings.shortcut = RecordingKey::rightOption;
        f.controller->setSettings(settings);
        setViewQueue(&f.queue);
        {
            PageScene scene(f, 0, {760, 1100});
            ASSERT_TRUE(scene.view) << scene.errors.toStdString();
            // True for the three Wayland cases, including GNOME, where the area is visible but the
            // sway and Hyprland lines are not checked.
            EXPECT_EQ(visualItem(scene.view, "waylandBindings")->isVisible(), c.kind != SessionKind::x11);
            if (c.bindings) {
                // sway's lines run nothing: the running copy hears them, and the view says so.
                auto* sway = visualItem(scene.view, "bindingLines_sway");
                ASSERT_TRUE(sway);
                const QString swayLines = sway->property("text").toString();
                // The whole text is compared, since users paste it as it stands. The press line
                // has --no-repeat so that a held key counts as one press, and the release needs a
                // line of its own.
                EXPECT_EQ(swayLines, "bindsym --no-repeat Alt_R nop hushwright-key press\n"
                                     "bindsym --release Alt_R nop hushwright-key release");
                auto* note = visualItem(scene.view, "bindingNote_sway");
                ASSERT_TRUE(note);
                EXPECT_TRUE(note->isVisible());
                EXPECT_TRUE(qmltest::shownText(note).contains("起動中のアプリが sway から直接受け取ります"));
                // Hyprland runs the small sender beside the running program, by its full path.
                auto* hyprland = visualItem(scene.view, "bindingLines_Hyprland");
                ASSERT_TRUE(hyprland);
                // The expected path is built from the directory of the running executable, here
                // the test binary, so no installed location is assumed.
                const QString sender = QCoreApplication::applicationDirPath() + "/hushwright-key";
                EXPECT_TRUE(hyprland->property("text").toString().contains("exec, " + sender + " press"))
                    << hyprland->property("text").toString().toStdString();
                EXPECT_TRUE(hyprland->property("text").toString().contains("exec, " + sender + " release"));
                EXPECT_FALSE(visualItem(scene.view, "bindingNote_Hyprland")->isVisible());
            }
            EXPECT_EQ(visualItem(scene.view, "addGnomeShortcut")->isVisible(), c.gnome);
            EXPECT_EQ(visualItem(scene.view, "useControlAltSpace")->isVisible(), c.portalNote);
            if (c.portalNote) {
                EXPECT_TRUE(visualItem(scene.view, "portalKeyNote")->property("text").toString().startsWith("右 Alt は"));
            }
            scene.keep(c.file);
        }
        PageScene permissions(f, 3, {760, 900});
        ASSERT_TRUE(permissions.view) << permissions.errors.toStdString();
        const QString routes = visualItem(permissions.view, "sessionRoutes")->property("text").toString();
        // The Wayland cases all have an XWayland session, so their text must name XWayland; the
        // X11 case must name X11.
        EXPECT_TRUE(routes.contains(c.kind == SessionKind::x11 ? "X11" : "XWayland")) << routes.toStdString();
        // Each case keeps two images: settings-general-wayland-sway, for example, gives
        // settings-permissions-wayland-sway here.
        permissions.keep(QString(c.file).replace("general", "permissions"));
        setViewQueue(nullptr);
    }
}

TEST_F(SettingsQml, TransferStatusDrawsEachKindOfProgress) {
    const struct {
        const char* file;
        const char* status;
    } cases[] = {
        {"transfer-downloading",
         "{label: 'ダウンロード中', symbol: 'arrow.down.circle', downloading: true, fraction: 0.5, bytes: '1048576 / 2097152 bytes'}"},
        {"transfer-no-total",
         "{label: 'ダウンロード中', symbol: 'arrow.down.circle', downloading: true, fraction: -1, bytes: '4096 bytes受信 · 総量未確認'}"},
        {"transfer-failed", "{label: '取得に失敗しました', symbol: 'exclamationmark.circle', downloading: false, fraction: -1, bytes: ''}"},
    };
    for (const auto& c : cases) {
        // The parentheses around %1 make QML read the braces as an object literal; without them
        // they would open a block of statements.
        qmltest::QmlScene scene(QString("Rectangle { color: PamuliDesign.background; width: 420; height: 90\n"
                                        "  ModelTransferStatus { x: 16; y: 16; width: 380; status: (%1) } }")
                                    .arg(c.status),
                                {420, 90});
        ASSERT_TRUE(scene.root()) << scene.errors().toStdString();
        qmltest::settle(150);
        // The expectation comes from the case text itself. It is true for the first two, so the
        // bar must also show when the total is unknown and the fraction is -1, and false for the
        // failed transfer.
        const bool downloading = QString(c.status).contains("downloading: true");
        EXPECT_EQ(scene.item("transferBar")->isVisible(), downloading) << c.file;
        EXPECT_EQ(scene.item("transferBytes")->isVisible(), downloading) << c.file;
        const QImage image = scene.keep(c.file);
        EXPECT_GT(qmltest::inkCoverage(image, QRect(0, 0, 420, 90)), 0.01) << c.file;
    }
}

}  // namespace
