// The Qt application's window-close and activation events reach the controller.
#include "Hushwright/UI/ApplicationObservers.h"

#include <gtest/gtest.h>

#include <QWindow>

#include "Hushwright/App/ControllerFakes.h"
#include "Platform/ManualMainQueue.h"
#include "QmlHarness.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeKeyEventSource.h"
#include "support/ModelFixtures.h"

namespace {

using Hushwright::AppController;

// Drives a real AppController, built over fake probes, keys and audio, with the Qt events that
// ApplicationObservers turns into controller calls. SetUp settles the controller before the
// observers are attached to it and to qApp. A test then closes a window or emits a state change,
// lets the Qt loop and the manual queue run, and only then looks at the controller.
class ApplicationObserversTest : public ::testing::Test {
protected:
    void SetUp() override {
        Hushwright::UI::qmltest::ensureApplication();
        Hushwright::ServiceFactory factory;
        factory.makeShortcutMonitor = [this] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys); };
        factory.makeMicrophoneCheckAudio = [this] {
            return std::make_unique<Hushwright::AudioCapture>(std::make_unique<TestSupport::FakeAudioEngine>(),
                                                              authorization);
        };
        Hushwright::ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        services.probes = &probes;
        services.defaults = &defaults;
        services.openStore = [this] { return std::make_unique<Hushwright::LocalStore>(folder.path()); };
        controller = std::make_unique<AppController>(std::move(services), false);
        // A permission check begun by the construction ends here, so probe counts taken later hold
        // only what a test causes.
        ASSERT_TRUE(queue.runUntil([&] { return !controller->permissionChecks().working(); }, std::chrono::seconds(10)));
        observers = std::make_unique<Hushwright::UI::ApplicationObservers>(*controller, *qApp);
    }

    void beginCheck() {
        controller->beginMicrophoneCheck();
        // Checked here so that a later false means the event ended the check, not that it had
        // never begun.
        ASSERT_TRUE(controller->microphoneCheckActive());
    }

    // The events of the Qt loop, then the controller's tasks.
    void deliver() {
        // Qt goes first: a task that its events put on the queue is then still run by the same
        // call.
        QCoreApplication::processEvents();
        queue.runReady();
    }

    // Members are destroyed in reverse order: the observers go first, then the controller, then
    // the queue and fakes they were built on. Keep the two pointers last.
    ModelFixtures::TemporaryFolder folder;
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    TestSupport::FakeMicrophoneAuthorization authorization;
    ControllerTesting::FakeProbes probes;
    Platform::MemoryUserDefaults defaults;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<Hushwright::UI::ApplicationObservers> observers;
};

TEST_F(ApplicationObserversTest, ClosingAnyWindowEndsTheMicrophoneCheck) {
    // A bare QWindow the controller was never told about, which stands for any window.
    QWindow window;
    window.resize(100, 100);
    window.show();
    // The events of showing the window are spent before the check begins, so only the close can
    // end it.
    deliver();
    beginCheck();
    window.close();
    deliver();
    EXPECT_FALSE(controller->microphoneCheckActive());
    EXPECT_EQ(controller->microphoneMessage(), "マイク確認を終了しました。音声は保存していません。");
}

TEST_F(ApplicationObserversTest, LeavingTheFrontEndsTheCheckAndComingBackChecksPermissions) {
    // Emitted by hand, so no desktop has to move the focus. Starting from active makes the later
    // inactive a real change.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(queue.runUntil([&] { return !controller->permissionChecks().working(); }, std::chrono::seconds(10)));
    beginCheck();
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    deliver();
    EXPECT_FALSE(controller->microphoneCheckActive());

    // Counted after the first activation has settled; the return to the front must then add
    // exactly one probe call.
    const int before = probes.calls.load();
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(queue.runUntil([&] { return !controller->permissionChecks().working(); }, std::chrono::seconds(10)));
    EXPECT_EQ(probes.calls.load(), before + 1);
    // Staying active is no new activation.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(queue.runUntil([&] { return !controller->permissionChecks().working(); }, std::chrono::seconds(10)));
    EXPECT_EQ(probes.calls.load(), before + 1);
}

} // namespace
