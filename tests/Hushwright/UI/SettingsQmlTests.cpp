// The settings page rendered off screen with a diagnostic controller: one PNG
// per tab (ui-artifacts/settings-*.png) for a person to look at, the tab strip
// and the developer section driven through the scene, and the names that
// assistive technologies read on every switch and picker.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/ShortcutRecorder.h"
#include "Hushwright/UI/SettingsView.h"
#include "QmlHarness.h"
#include "SettingsFixture.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;

struct PageScene {
    SettingsTesting::ControllerFixture& fixture;
    std::unique_ptr<SettingsViewModel> model;
    QQmlEngine engine;
    QQuickWindow window;
    QQuickItem* view = nullptr;
    QString errors;

    PageScene(SettingsTesting::ControllerFixture& f, int tab, QSize size = {760, 980}) : fixture(f) {
        model = std::make_unique<SettingsViewModel>(*f.controller, f.services(), SettingsPageOptions{.initialTab = tab});
        prepareEngine(engine);
        window.resize(size);
        QQmlComponent component(&engine, moduleUrl("SettingsView.qml"));
        QObject* object = component.createWithInitialProperties({{"model", QVariant::fromValue(model.get())}});
        view = qobject_cast<QQuickItem*>(object);
        if (!view) {
            errors = component.errorString();
            return;
        }
        view->setParentItem(window.contentItem());
        view->setSize(size);
        window.show();
        qmltest::settle(300);
    }
    ~PageScene() { delete view; }
    QQuickItem* find(const char* name) const { return view->findChild<QQuickItem*>(name); }
    QImage keep(const QString& name) { return qmltest::keepWindow(window, name, 200); }
};

struct SettingsQml : ::testing::Test {
    void SetUp() override { qmltest::ensureApplication(); }
    void TearDown() override { setViewQueue(nullptr); }
};

TEST_F(SettingsQml, RendersEveryTab) {
    const struct {
        int tab;
        const char* file;
    } tabs[] = {{0, "settings-general"}, {1, "settings-voice"}, {2, "settings-models"},
                {3, "settings-permissions"}, {4, "settings-about"}};
    for (const auto& t : tabs) {
        SettingsTesting::ControllerFixture f(true);
        setViewQueue(&f.queue);
        f.controller->setMicrophoneName("Null Input");
        PageScene scene(f, t.tab);
        ASSERT_TRUE(scene.view) << scene.errors.toStdString();
        EXPECT_EQ(scene.model->tab(), t.tab);
        const QImage image = scene.keep(t.file);
        EXPECT_GT(qmltest::inkCoverage(image, QRect(0, 0, 760, 120)), 0.01) << t.file;
        EXPECT_GT(qmltest::inkCoverage(image, QRect(0, 130, 760, 50)), 0.002) << t.file;  // the tab's first line
        setViewQueue(nullptr);
    }
}

TEST_F(SettingsQml, DeveloperSectionAndTheKeySheetRender) {
    SettingsTesting::ControllerFixture f(true);
    setViewQueue(&f.queue);
    f.defaults.setBoolean(developerModeKey, true);
    {
        PageScene scene(f, 4, {760, 1500});
        ASSERT_TRUE(scene.view) << scene.errors.toStdString();
        QQuickItem* developer = scene.find("developerSection");
        ASSERT_TRUE(developer);
        EXPECT_TRUE(developer->isVisible());
        scene.keep("settings-about-developer");
        scene.model->setDeveloperMode(false);
        qmltest::settle(50);
        EXPECT_FALSE(developer->isVisible());
    }
    {
        PageScene scene(f, 0);
        ASSERT_TRUE(scene.view) << scene.errors.toStdString();
        VoiceCore::ShortcutRegistrationState preset;
        preset.receive(VoiceCore::ShortcutRegistrationState::Event::modifiersChanged, 61,
                       VoiceCore::ShortcutRegistrationState::Modifiers::option(), false);
        preset.receive(VoiceCore::ShortcutRegistrationState::Event::modifiersChanged, 61, {}, false);
        scene.model->recorder()->openWithDiagnosticState(preset);
        qmltest::settle(300);
        scene.keep("settings-recording-key-sheet");
        scene.model->generalDetails();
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
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
        ASSERT_TRUE(a) << c.object;
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), c.name) << c.object;
    }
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
    EXPECT_EQ(strip->property("selection").toInt(), 1);
    strip->setProperty("selection", 4);
    EXPECT_EQ(scene.model->tab(), 4);
    setViewQueue(nullptr);
}

}  // namespace
