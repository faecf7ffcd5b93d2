// The update section of the version tab: its QML rendered off screen with a
// diagnostic controller in each preview state (ui-artifacts/update-*.png), and
// the model following a normal controller's published update state.
#include <gtest/gtest.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "Hushwright/App/AppController.h"
#include "Hushwright/UI/DesignTokens.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/UpdateSectionModel.h"
#include "Platform/ManualMainQueue.h"
#include "QmlHarness.h"
#include "support/FakeKeyEventSource.h"

namespace {

namespace fs = std::filesystem;
using namespace Hushwright;
using Preview = UpdateSettingsView::PreviewState;

// Background jobs of the section run when the test says so.
struct HeldExecutor : Platform::Executor {
    // Posted jobs are kept in order and not run, so a test can tell whether the section asked for
    // background work at all.
    std::vector<Platform::Job> jobs;
    void post(Platform::Job job) override { jobs.push_back(std::move(job)); }
};

// The controller's side: one local copy found; everything runs on the calling thread.
struct LocalCopyFound final : UpdateServices {
    // The folder of this bundle, "/opt/install", is what the section shows as the update folder
    // until another one is chosen.
    std::optional<fs::path> runningBundle() override { return fs::path("/opt/install/Hushwright.app"); }
    std::string version() override { return "1.0"; }
    std::string build() override { return "1"; }
    std::optional<LocalAppUpdate::Candidate> newestCandidate(const fs::path&, std::string_view,
                                                             std::string_view) override {
        // The version and build appear in the title as "v1.2 (3)". The location is a file URL, and
        // the section shows it as a plain path.
        return LocalAppUpdate::Candidate{"file:///opt/install/New.app", "1.2", "3", std::nullopt};
    }
    std::optional<AppUpdateFetcher::Manifest> newerManifest(std::string_view, std::string_view) override {
        return std::nullopt;
    }
    // These tests check for updates and do not install one. A call that goes further ends in an
    // exception instead of a made-up result.
    AppUpdateFetcher::Fetched fetchArchive(const AppUpdateFetcher::Manifest&) override { throw std::runtime_error("no"); }
    fs::path prepare(const fs::path&, const fs::path&) override { throw std::runtime_error("no"); }
    void discardPrepared(const fs::path&) override {}
    void removeAbandonedStages(const fs::path&) override {}
    void launchHelper(const fs::path&) override {}
    void removeFolder(const fs::path&) override {}
    // The job runs inside the call. What it reports still waits in the main queue, so a test sees
    // the checking state until it calls runReady().
    void detach(std::function<void()> job) override { job(); }
    // Does nothing, so the test process would survive a request to quit.
    void terminate() override {}
};

// The controller's side: the server offers `manifest` (nothing newer when empty), or cannot be asked.
struct ServerAnswers final : UpdateServices {
    ServerAnswers(std::optional<AppUpdateFetcher::Manifest> m, bool r) : manifest(std::move(m)), reachable(r) {}
    // Empty means that the server answered and has nothing newer. That is a different outcome from
    // not being reachable.
    std::optional<AppUpdateFetcher::Manifest> manifest;
    // Not fixed at construction: a test can let the server come back between two checks.
    bool reachable;
    // The network library's own failure, which no message of ours is.
    std::optional<std::string> networkError;
    std::optional<fs::path> runningBundle() override { return fs::path("/opt/install/Hushwright.app"); }
    std::string version() override { return "1.0"; }
    std::string build() override { return "1"; }
    std::optional<LocalAppUpdate::Candidate> newestCandidate(const fs::path&, std::string_view,
                                                             std::string_view) override {
        // No local copy is found, so the outcome of a check rests on the server's answer.
        return std::nullopt;
    }
    std::optional<AppUpdateFetcher::Manifest> newerManifest(std::string_view, std::string_view) override {
        // This failure comes first and wins even when the server counts as reachable. It is a
        // plain runtime error, so its text must not be taken for one of our own messages.
        if (networkError) throw std::runtime_error(*networkError);
        // Our own kind of failure, with a message meant for the user.
        if (!reachable) throw AppUpdateFetcher::Failure(std::string(AppUpdateFetcher::noResponseMessage));
        return manifest;
    }
    AppUpdateFetcher::Fetched fetchArchive(const AppUpdateFetcher::Manifest&) override { throw std::runtime_error("no"); }
    fs::path prepare(const fs::path&, const fs::path&) override { throw std::runtime_error("no"); }
    void discardPrepared(const fs::path&) override {}
    void removeAbandonedStages(const fs::path&) override {}
    void launchHelper(const fs::path&) override {}
    void removeFolder(const fs::path&) override {}
    void detach(std::function<void()> job) override { job(); }
    void terminate() override {}
};

class UpdateSection : public ::testing::Test {
protected:
    // Qt's windows and items need an application object, so it has to exist before a test body
    // makes any.
    void SetUp() override { UI::qmltest::ensureApplication(); }

    // Takes over the services as they are at this call. A test has to set `updates` and the stored
    // settings first, because the controller starts a check while it is being constructed.
    std::unique_ptr<AppController> controller(bool diagnostic) {
        ServiceFactory factory;
        // The monitor gets the fixture's queue and fake keys, so no real keyboard is listened to.
        // Both are members of the fixture and outlive the controller, which is local to a test.
        factory.makeShortcutMonitor = [this] { return std::make_unique<ShortcutMonitor>(queue, keys); };
        ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        // The onboarding was finished: the start's check may ask the server.
        defaults.setBoolean("pamuli.SetupCompleted.v4", true);
        // The controller works on the fixture's own settings, so a test can prepare them before
        // and read them afterwards.
        services.defaults = &defaults;
        services.updates = updates;
        // The store refuses to open. The controller has to come up all the same, and the update
        // section works without it.
        services.openStore = []() -> std::unique_ptr<LocalStore> { throw StoreError(14, "no store here"); };
        return std::make_unique<AppController>(std::move(services), diagnostic);
    }

    // The section reads and writes the same settings object as the controller, so a value stored
    // by one is seen by the other. A path to reveal is noted in the list and no file manager is
    // started.
    std::unique_ptr<UpdateSettingsServices> sectionServices() {
        return makeUpdateSettingsServices(
            [this](std::string_view k) { return defaults.boolean(k); },
            [this](std::string_view k, bool v) { defaults.setBoolean(k, v); },
            [this](std::string_view k) { return defaults.string(k); },
            [this](std::string_view k, std::string_view v) { defaults.setString(k, v); },
            [this](const fs::path& p) { revealed.push_back(p); });
    }

    // The section's QML in a window of its own.
    struct Scene {
        // The engine is declared before the window and is therefore destroyed after it. The view
        // is deleted before both, in the destructor's body.
        QQmlEngine engine;
        QQuickWindow window;
        // Owned by the scene and null when the QML could not be loaded. The tests check it before
        // they use anything else.
        QQuickItem* view = nullptr;
        QString errors;
        // The QML keeps a pointer to the model, so the model must outlive the scene. The tests
        // declare it first.
        explicit Scene(UI::UpdateSectionModel& model) {
            UI::prepareEngine(engine);
            window.resize(640, 820);
            window.setColor(Qt::white);
            QQmlComponent component(&engine, UI::moduleUrl("UpdateSection.qml"));
            // The model is given at creation, so the first evaluation of the bindings already
            // finds it. Setting it afterwards would let them run once without a model.
            QObject* object = component.createWithInitialProperties({{"model", QVariant::fromValue(&model)}});
            view = qobject_cast<QQuickItem*>(object);
            if (!view) {
                // A fatal assertion cannot be used in a constructor. The reason is kept here, and
                // the test prints it when it finds no view.
                errors = component.errorString();
                return;
            }
            // This makes the item part of the window's picture. It does not hand over ownership,
            // so the view still has to be deleted by hand.
            view->setParentItem(window.contentItem());
            view->setX(24);
            view->setY(24);
            // The window's 640 less a margin of 24 on both sides.
            view->setWidth(592);
            window.show();
            UI::qmltest::settle(60);
        }
        ~Scene() { delete view; }
        QString text(const char* name) const {
            auto* item = view->findChild<QQuickItem*>(name);
            // A missing item gives a text with its name, so the comparison fails and says which
            // item was not found, instead of following a null pointer.
            return item ? UI::qmltest::shownText(item) : QString("<missing %1>").arg(name);
        }
        QImage keep(const QString& name) {
            // Lets pending changes reach the screen before the picture is taken.
            UI::qmltest::settle(60);
            QImage image = window.grabWindow();
            QDir().mkpath(UI::qmltest::artifactDir());
            image.save(UI::qmltest::artifactDir() + "/" + name + ".png");
            return image;
        }
    };

    // Nothing queued runs until a test calls runReady() or advance(). That is how a test can look
    // at the state between the start of a check and its result.
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    Platform::MemoryUserDefaults defaults;
    HeldExecutor background;
    // Null unless a test sets it, and read when controller() is called. A later assignment does
    // not reach a controller that already exists.
    std::shared_ptr<UpdateServices> updates;
    std::vector<fs::path> revealed;
};

TEST_F(UpdateSection, PreviewStatesRenderWithTheirTexts) {
    defaults.setBoolean("pamuli.developerMode", true);
    // The controller and the services are shared by all cases. The model and the scene are made
    // anew for each, with its preview state.
    auto c = controller(true);
    auto services = sectionServices();
    struct Case {
        Preview state;
        const char* name;
        const char* title;
        const char* message;
    };
    const Case cases[] = {
        // A diagnostic controller asks no server: nothing says it is the newest.
        {Preview::idle, "idle", "まだ確認していません", ""},
        {Preview::preparing, "preparing", "アップデートを準備しています",
         "署名と内容を検証し、更新用コピーを作っています。現在のアプリは変更していません。"},
        {Preview::ready, "ready", "アップデートの準備ができました",
         "準備できました。適用するまでは現在のアプリが動作します。旧版の控えを同じフォルダに残します。"},
        {Preview::failed, "failed", "アップデートを準備できませんでした",
         "署名の検証に失敗しました。信頼できる出典から取得したアプリフォルダを選び直してください。現在のアプリは変更していません。"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        UI::UpdateSectionModel model(*c, *services, queue, background, [] {}, test.state);
        // Opened before the scene is made, so the picture and the measurements below include the
        // details.
        model.setShowDetails(true);
        Scene scene(model);
        ASSERT_TRUE(scene.view) << scene.errors.toStdString();
        EXPECT_EQ(scene.text("statusTitle"), test.title);
        EXPECT_EQ(scene.text("message"), test.message);
        // No bundle to read: the version the build was made as.
        EXPECT_EQ(scene.text("versionLine"),
                  "バージョン " + UI::appShortVersion() + "（ビルド " + UI::appBuildVersion() + "）");
        EXPECT_EQ(model.identityLabel(), "Hushwright 0.2.3 (8) · 診断用の表示");
        // The card holds its rows, the message stays beside the button, the icon beside the title.
        QQuickItem* card = scene.view->findChild<QQuickItem*>("statusCard");
        // The measurements below use the card as their frame, so the test stops here without it.
        ASSERT_TRUE(card);
        // Gives an item's rectangle in the card's coordinates. The items may sit at different
        // depths, and their own x and y could not be compared with each other.
        const auto in = [&](const char* name) {
            QQuickItem* item = scene.view->findChild<QQuickItem*>(name);
            return item ? item->mapRectToItem(card, QRectF(0, 0, item->width(), item->height())) : QRectF();
        };
        for (const char* name : {"statusTitle", "message", "primaryAction", "checkOnLaunch"})
            EXPECT_LE(in(name).bottom(), card->height() + 0.5) << name << " runs past the card";
        // The first character of an empty message is its terminating zero, so a case without a
        // message is left out. So is one whose button is hidden.
        if (test.message[0] && scene.view->findChild<QQuickItem*>("primaryAction")->isVisible()) {
            EXPECT_LE(in("message").right(), in("primaryAction").left()) << "the message runs under the button";
        }
        // Measured from the title's top, not from its middle, so a title that wraps does not move
        // the target. With the title's top at 16, the icon's centre may lie between 22 and 30.
        EXPECT_NEAR(in("statusIcon").center().y(), in("statusTitle").top() + 10, 4) << "the icon is off its title";
        const QImage image = scene.keep(QString("update-") + test.name);
        // A blank picture would pass all the checks of texts and positions. This one asks for ink
        // on more than one percent of it.
        EXPECT_GT(UI::qmltest::inkCoverage(image, image.rect()), 0.01);
        // Diagnostic: the reveal buttons reach no file manager.
        model.revealTicket();
        // Both calls are made in each case. The list is looked at once after the loop and so
        // covers them all.
        model.revealRunningApp();
    }
    EXPECT_TRUE(revealed.empty());
    EXPECT_TRUE(background.jobs.empty());  // and no identity is computed
}

TEST_F(UpdateSection, VersionTapsCountDownInThePrivacyLine) {
    auto c = controller(true);
    auto services = sectionServices();
    UI::UpdateSectionModel model(*c, *services, queue, background, [] {});
    Scene scene(model);
    ASSERT_TRUE(scene.view) << scene.errors.toStdString();
    // Developer mode is not stored in this test, so the tools start out hidden.
    EXPECT_FALSE(scene.view->findChild<QQuickItem*>("developerTools")->isVisible());
    // Seven taps are needed in all: after five the line says that two remain, and the two further
    // down complete the count.
    for (int i = 0; i < 5; ++i)
        model.tapVersion();
    UI::qmltest::settle(250);
    EXPECT_EQ(scene.text("privacyLine"), "あと2回でデバッグ情報を表示します");
    model.tapVersion();
    model.tapVersion();
    UI::qmltest::settle(250);
    EXPECT_EQ(scene.text("privacyLine"), "デバッグ情報を表示しました");
    EXPECT_TRUE(scene.view->findChild<QQuickItem*>("developerTools")->isVisible());
    // The mode is stored as well as shown, so it holds for the next model too.
    EXPECT_EQ(defaults.boolean("pamuli.developerMode"), true);
    // The notice goes away by the manual queue's clock. Moving that clock forward brings back the
    // usual line without a real wait of 2.5 seconds.
    queue.advance(std::chrono::milliseconds(2500));
    UI::qmltest::settle(250);
    EXPECT_EQ(scene.text("privacyLine"), "音声も文章も、このコンピューターの中だけで処理します。");
}

TEST_F(UpdateSection, FollowsTheControllersCheck) {
    updates = std::make_shared<LocalCopyFound>();
    // This setting is about asking the server. The look for a local copy runs at the start even
    // with it off, as the spinner shows.
    defaults.setBoolean("pamuli.CheckUpdatesOnLaunch", false);
    auto c = controller(false);
    auto services = sectionServices();
    UI::UpdateSectionModel model(*c, *services, queue, background, [] {});
    Scene scene(model);
    ASSERT_TRUE(scene.view) << scene.errors.toStdString();
    EXPECT_EQ(model.statusIcon(), "spinner");  // the constructor's check is still out
    // Delivers the result of the check. The texts below would still be those of a running check
    // without it.
    queue.runReady();
    UI::qmltest::settle(60);
    EXPECT_EQ(scene.text("statusTitle"), "新しいバージョン v1.2 (3) があります");
    // The candidate's file URL without its scheme.
    EXPECT_EQ(scene.text("statusDetail"), "/opt/install/New.app");
    EXPECT_EQ(scene.text("primaryAction"), "この版で更新");
    EXPECT_EQ(scene.text("versionLine"), "バージョン 1.0（ビルド 1）");
    EXPECT_EQ(model.folderPath(), "/opt/install");
    scene.keep("update-local-candidate");

    // The folder picked in the panel becomes the controller's folder, and a check runs.
    model.chooseUpdateFolder(QUrl::fromLocalFile("/srv/updates"));
    // Stored as a plain path, although the panel hands over a URL.
    EXPECT_EQ(defaults.string("pamuli.updateFolder"), "/srv/updates");
    // The check has begun by the time the call returns, and its result waits in the queue.
    EXPECT_TRUE(c->updateChecking());
    queue.runReady();
    EXPECT_EQ(model.folderPath(), "/srv/updates");
    model.chooseUpdateFolder(QUrl());  // a cancelled panel
    // An empty URL is no choice, so the earlier folder must not be overwritten by an empty one.
    EXPECT_EQ(defaults.string("pamuli.updateFolder"), "/srv/updates");
}

// What each outcome of a start's check says: only the server's answer is
// "up to date", and the network's own English stays in developer mode.
TEST_F(UpdateSection, EachOutcomeOfTheCheckSaysWhatHappened) {
    const std::string noHost = "Couldn't resolve host name: Could not resolve host: updates.hushwright.invalid";
    // What the user may read: our opening sentence and our own reason. The library's text is added
    // on a line of its own in developer mode.
    const std::string failed = "更新サーバーを確認できませんでした。" + std::string(AppUpdateFetcher::noResponseMessage);
    // The detail is a prefix, and an empty one means that the line must be empty. An empty
    // developerMessage means that developer mode changes nothing. In the last row the network
    // would fail too, but with the check off nobody asks, so the row expects no error.
    const struct Case {
        const char* name;
        bool checkOnLaunch;
        std::optional<std::string> networkError;
        QString title, detail, message, icon, developerMessage;
    } cases[] = {
        {"the server answers", true, std::nullopt, "最新バージョンです", "最終確認: ", "", "checkmark.circle.fill", ""},
        {"no network", true, noHost, "アップデートを確認できませんでした", "", QString::fromStdString(failed),
         "exclamationmark.triangle.fill", QString::fromStdString(failed + "\n" + noHost)},
        {"no network, the check off", false, noHost, "まだ確認していません", "自動確認はオフです", "", "info.circle", ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // The settings outlive a row, and each row ends with developer mode on. Both values are
        // therefore set again before the next controller is made.
        defaults.setBoolean("pamuli.CheckUpdatesOnLaunch", t.checkOnLaunch);
        defaults.setBoolean("pamuli.developerMode", false);
        // Reachable and without an offer, so the rows differ by the network error and the setting
        // alone.
        auto server = std::make_shared<ServerAnswers>(std::nullopt, true);
        server->networkError = t.networkError;
        updates = server;
        auto c = controller(false);
        auto services = sectionServices();
        UI::UpdateSectionModel model(*c, *services, queue, background, [] {});
        Scene scene(model);
        ASSERT_TRUE(scene.view) << scene.errors.toStdString();
        queue.runReady();
        UI::qmltest::settle(60);
        EXPECT_EQ(scene.text("statusTitle"), t.title);
        const QString detail = scene.text("statusDetail");
        // "最終確認: " is followed by a time that changes from run to run, so its beginning is all
        // that can be compared.
        EXPECT_TRUE(t.detail.isEmpty() ? detail.isEmpty() : detail.startsWith(t.detail)) << detail.toStdString();
        EXPECT_EQ(scene.text("message"), t.message);
        EXPECT_EQ(model.statusIcon(), t.icon);
        // Switched on after the check is over: the message has to change on the scene already
        // shown, without a new check.
        model.setDeveloperMode(true);
        EXPECT_EQ(scene.text("message"), t.developerMessage.isEmpty() ? t.message : t.developerMessage);
    }
}

TEST_F(UpdateSection, TheServersTextsAreShownAsPlainText) {
    const std::string markup = "<b>太字</b><img src=\"file:///etc/hushwright.png\"><a href=\"https://x\">リンク</a>";
    // Markup stands in the version, which goes into the title, and in the notes, which become the
    // detail line. Both have to appear with their tags as typed.
    updates = std::make_shared<ServerAnswers>(AppUpdateFetcher::Manifest{
        "<font color=\"red\">9</font>", "9", "https://h/releases/a.zip", std::string(64, '0'), 10, markup}, true);
    // Nothing is stored about checking at launch in this test. The server is asked all the same,
    // so a missing value counts as on.
    auto c = controller(false);
    auto services = sectionServices();
    UI::UpdateSectionModel model(*c, *services, queue, background, [] {});
    Scene scene(model);
    ASSERT_TRUE(scene.view) << scene.errors.toStdString();
    queue.runReady();
    UI::qmltest::settle(60);
    EXPECT_EQ(scene.text("statusTitle"), "新しいバージョン v<font color=\"red\">9</font> (9) があります");
    // Rendered as rich text, the tags would vanish and the image would be loaded from its address.
    // The full string shows that neither happened.
    EXPECT_EQ(scene.text("statusDetail"), QString::fromStdString(markup));
    for (const char* name : {"statusTitle", "statusDetail", "message"}) {
        SCOPED_TRACE(name);
        auto* item = scene.view->findChild<QQuickItem*>(name);
        ASSERT_TRUE(item);
        // Left to its default, a QML Text guesses from the content whether it is markup. The
        // property is compared as well, so the result does not rest on this one sample.
        EXPECT_EQ(item->property("textFormat").toInt(), 0);  // Text.PlainText
    }
    scene.keep("update-plain-notes");
}

TEST_F(UpdateSection, AServerThatCannotBeAskedIsNotUpToDate) {
    // Kept under its own type beside `updates`, because the test changes `reachable` later and the
    // base class does not have it.
    auto server = std::make_shared<ServerAnswers>(std::nullopt, false);
    updates = server;
    auto c = controller(false);
    auto services = sectionServices();
    UI::UpdateSectionModel model(*c, *services, queue, background, [] {});
    Scene scene(model);
    ASSERT_TRUE(scene.view) << scene.errors.toStdString();
    queue.runReady();
    UI::qmltest::settle(60);
    EXPECT_EQ(scene.text("statusTitle"), "アップデートを確認できませんでした");
    // The same text as for a network failure outside developer mode: our opening sentence, then
    // the reason carried by our own failure.
    EXPECT_EQ(scene.text("message"), "更新サーバーを確認できませんでした。更新サーバーから応答がありません。");
    EXPECT_EQ(model.statusIcon(), "exclamationmark.triangle.fill");
    // Outside developer mode the host stays out of sight.
    EXPECT_EQ(model.serverLine().indexOf(QString::fromStdString(AppUpdateFetcher::updateBase()).mid(8)), -1);
    model.setDeveloperMode(true);
    EXPECT_NE(model.serverLine().indexOf(QString::fromStdString(AppUpdateFetcher::updateBase()).mid(8)), -1);
    scene.keep("update-check-failed");

    // The same server answering again: up to date, and the failure is gone.
    server->reachable = true;
    // This check is asked for directly, not by the start. It uses the same controller, which still
    // holds the failure of the first one.
    c->checkForUpdate();
    queue.runReady();
    UI::qmltest::settle(60);
    EXPECT_EQ(scene.text("statusTitle"), "最新バージョンです");
    // A success has to clear the old message too, or the section would say that it is up to date
    // and show an error below.
    EXPECT_EQ(scene.text("message"), "");
}

} // namespace
