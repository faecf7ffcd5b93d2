// The recording indicator rendered off screen with a diagnostic controller:
// one PNG per state (ui-artifacts/hud-*.png) for a person to look at.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include "FakeIndicatorSource.h"
#include "Hushwright/UI/Feedback.h"
#include "Hushwright/UI/HudViewModel.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Platform/ManualMainQueue.h"
#include "QmlHarness.h"

namespace {

using namespace Hushwright::UI;
using namespace std::chrono_literals;
using S = DictationState;

// One indicator view in its own window, with its own engine, model and haptics. The queue and
// source are borrowed and must outlive the scene. Check view before calling find() or pill(),
// which dereference it.
struct HudScene {
    Platform::ManualMainQueue& queue;
    qmltest::FakeIndicatorSource& source;
    qmltest::CountingHaptics haptics;
    QQmlEngine engine;
    QQuickWindow window;
    // Declared after the engine and window, so it is destroyed before them, but after the
    // destructor body has deleted the view that uses it.
    std::unique_ptr<HudViewModel> model;
    QQuickItem* view = nullptr;
    // Filled when loading or creating the view fails, in which case view stays null.
    QString errors;

    HudScene(Platform::ManualMainQueue& q, qmltest::FakeIndicatorSource& s, bool reduced)
        : queue(q), source(s) {
        prepareEngine(engine);
        // The positions checked in the tests are worked out from this 400 × 220 size.
        window.resize(400, 220);
        // A light ground, its channels adding up to 712, so that a dark pill can be told from it
        // by brightness.
        window.setColor(QColor(236, 239, 237));
        model = std::make_unique<HudViewModel>(source, queue, haptics, reduced);
        QQmlComponent component(&engine, moduleUrl("HUDView.qml"));
        if (!component.isReady()) {
            errors = component.errorString();
            return;
        }
        // Passing the model as an initial property sets it before creation completes, rather than
        // after bindings have run without it.
        QObject* object = component.createWithInitialProperties({{"model", QVariant::fromValue(model.get())}});
        view = qobject_cast<QQuickItem*>(object);
        if (!view) {
            errors = component.errorString();
            return;
        }
        // This sets the visual parent and not the owner, so the scene still has to delete the
        // view.
        view->setParentItem(window.contentItem());
        window.show();
        // Full motion gets a much longer wait than reduced motion, so that animations have come to
        // rest before sizes and pixels are read.
        qmltest::settle(reduced ? 40 : 700);
    }
    // Runs before the members are destroyed, so the view goes while its model, window and engine
    // are still alive.
    ~HudScene() { delete view; }
    // Searches the whole object tree by objectName and gives null when nothing matches, which the
    // tests use to check that a control is absent.
    QQuickItem* find(const char* name) const { return view->findChild<QQuickItem*>(name); }
    QImage keep(const QString& name) { return qmltest::keepWindow(window, name); }
    QQuickItem* pill() const { return find("pill"); }
};

struct HudViewQml : ::testing::Test {
    Platform::ManualMainQueue queue{Platform::TimePoint{} + 100s};
    qmltest::FakeIndicatorSource source;
    void SetUp() override {
        qmltest::ensureApplication();
        // Objects created from QML are not handed a queue by the test, so they get the virtual one
        // here; the copy feedback later runs on it.
        setViewQueue(&queue);
    }
    // The queue dies with the fixture, so the shared pointer to it is cleared first.
    void TearDown() override { setViewQueue(nullptr); }
};

struct StateCase {
    const char* name;
    // Applied to a fresh fake before the scene is built, so the view starts in this state instead
    // of changing into it.
    std::function<void(qmltest::FakeIndicatorSource&)> set;
    // Width is always compared; a height of 0 means that the text decides it and that only the
    // panel's 220 limits it.
    QSizeF pill;
    const char* trailing;  // objectName of the trailing control, or ""
};

TEST_F(HudViewQml, EveryStateRendersItsTextsAndControls) {
    const QString longFailure = QString("マイクを使用できませんでした。入力デバイスや他のアプリの使用状況を確認してください。").repeated(30);
    const StateCase cases[] = {
        {"idle", [](auto& s) { s.state_ = S::idle; s.hudText_ = "待機中"; }, {320, 56}, ""},
        {"warming", [](auto& s) { s.warmingUp_ = true; s.hudText_ = "モデルを読み込み中…"; }, {320, 56}, ""},
        {"recording-hold", [](auto& s) {
             s.state_ = S::recording; s.busy_ = true; s.hudText_ = "聞いています";
             s.levels_ = {0.05f, 0.1f, 0.3f, 0.5f, 0.2f, 0.7f, 1.f}; }, {320, 56}, ""},
        {"recording-toggle", [](auto& s) {
             // Toggle mode is what brings the stop button; the held recording above has no
             // trailing control.
             s.state_ = S::recording; s.busy_ = true; s.toggleMode_ = true; s.hudText_ = "聞いています"; }, {320, 56}, "stop"},
        {"recording-partial", [](auto& s) {
             s.state_ = S::recording; s.busy_ = true; s.hudText_ = "聞いています";
             // The preview row raises the pill from 56 to 80.
             s.recordingPartial_ = "今日は会議の議事録をまとめて、明日の朝までに関係者へ送る予定です"; }, {320, 80}, ""},
        {"recording-live", [](auto& s) {
             s.state_ = S::recording; s.busy_ = true;
             // Both fields get the same text: a filled liveText_ selects the streaming checks
             // below, and hudText_ is what they compare with.
             s.liveText_ = s.hudText_ = "ストリーミングの途中結果がここに表示されます。長い場合は先頭が省略されて新しい言葉が見えます"; }, {320, 0}, ""},
        {"loading-cloud", [](auto& s) { s.state_ = S::loading; s.busy_ = true; s.hudText_ = "Soniox に接続中"; }, {320, 56}, ""},
        {"transcribing", [](auto& s) { s.state_ = S::transcribing; s.busy_ = true; s.hudText_ = "文字にしています"; }, {320, 56}, ""},
        {"completed-typed", [](auto& s) {
             // Input was requested, so the result keeps the normal width and a small copy control.
             // The next case leaves the request unset and gets the wide pill with copyAll.
             s.state_ = S::completed; s.lastInputRequested_ = true; s.lastText_ = "入力しました";
             s.hudText_ = "入力を確認しました"; }, {320, 56}, "copy"},
        {"completed-copy-only", [](auto& s) {
             s.state_ = S::completed; s.lastText_ = "明日の打ち合わせは午後三時からに変更になりました。資料は前日までに共有します。";
             s.hudText_ = "自動入力していません"; s.blockedReason_ = "入力先が変わったため、自動入力しませんでした"; }, {380, 0}, "copyAll"},
        {"completed-empty", [](auto& s) { s.state_ = S::completed; s.hudText_ = "自動入力していません"; }, {320, 56}, ""},
        {"failed-settings", [](auto& s) {
             s.state_ = S::failed; s.failureSettingsTab_ = 2; s.hudText_ = "モデルが見つかりません"; }, {320, 56}, "settings"},
        {"failed-long", [longFailure](auto& s) { s.state_ = S::failed; s.hudText_ = longFailure; s.lastText_ = "前回の結果"; }, {320, 0}, "copy"},
        {"cancelling", [](auto& s) { s.state_ = S::cancelling; s.busy_ = true; s.hudText_ = "停止しています…"; }, {320, 56}, ""},
    };
    // Fourteen states in two motion modes give 28 pictures; the suffix keeps the names apart.
    for (const bool reduced : {false, true}) {
        for (const auto& c : cases) {
            // Shadows the fixture's source on purpose: fields set by one case must not carry over
            // into the next.
            qmltest::FakeIndicatorSource source;
            // The virtual clock is not advanced in this test, so the elapsed text is exactly 01:01
            // however long rendering takes.
            source.sessionStartedAt_ = queue.now() - 61s;
            c.set(source);
            HudScene scene(queue, source, reduced);
            ASSERT_TRUE(scene.view) << scene.errors.toStdString();
            const QString name = QString("hud-%1%2").arg(c.name, reduced ? "-reduced" : "");
            const QImage image = scene.keep(name);
            auto* pill = scene.pill();
            ASSERT_TRUE(pill) << c.name;
            EXPECT_EQ(pill->width(), c.pill.width()) << c.name;
            if (c.pill.height() > 0) {
                EXPECT_EQ(pill->height(), c.pill.height()) << c.name;
            }
            EXPECT_LE(pill->height(), 220) << c.name;
            // Centred at the bottom of the panel, fully drawn.
            EXPECT_EQ(pill->x(), (400 - pill->width()) / 2) << c.name;
            EXPECT_EQ(pill->y() + pill->height(), 220) << c.name;
            // A point on the centre line, two pixels above the bottom edge. A dark fill adds up to
            // less than 330, while the bare window would give 712.
            const QColor fill = image.pixelColor(200, 218);
            EXPECT_LT(fill.red() + fill.green() + fill.blue(), 3 * 110) << c.name << " pill drawn";
            // Checks presence and absence together: the expected control must exist and the other
            // three must not. An empty trailing name matches none of them.
            for (const char* control : {"stop", "settings", "copy", "copyAll"})
                EXPECT_EQ(scene.find(control) != nullptr, std::string(control) == c.trailing) << c.name << " " << control;

            auto* status = scene.find("status");
            // A layout without a status item skips the text checks; the accessible name is still
            // compared.
            if (status) {
                const QString shown = qmltest::shownText(status);
                if (source.liveText_.isEmpty()) {
                    EXPECT_EQ(shown, source.hudText_) << c.name;
                } else {
                    // Streaming text: the newest words stay, the head goes, in two lines.
                    EXPECT_TRUE(shown.startsWith("…")) << shown.toStdString();
                    // mid(1) drops the leading ellipsis; what remains must be an unbroken tail of
                    // the full text.
                    EXPECT_TRUE(source.hudText_.endsWith(shown.mid(1))) << shown.toStdString();
                    EXPECT_EQ(status->property("lineCount").toInt(), 2) << shown.toStdString();
                    // The head was shortened in the string itself, so the text element has nothing
                    // left to elide and the newest words stay visible.
                    EXPECT_FALSE(status->property("truncated").toBool()) << shown.toStdString();
                }
                EXPECT_GT(status->width(), 60) << c.name;
            }
            auto* elapsed = scene.find("elapsed");
            if (source.state_ == S::recording) {
                ASSERT_TRUE(elapsed);
                EXPECT_EQ(elapsed->property("text").toString(), "01:01") << c.name;
            }
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(pill);
            ASSERT_TRUE(accessible);
            // The accessible name carries the full text, even where the visible status has lost
            // its head.
            EXPECT_EQ(accessible->text(QAccessible::Name), source.hudText_) << c.name;
        }
    }
}

TEST_F(HudViewQml, LongFailureWrapsToFiveLines) {
    source.state_ = S::failed;
    source.hudText_ = QString("入力デバイスを確認してください。").repeated(125);  // 2,000 characters
    HudScene scene(queue, source, true);
    ASSERT_TRUE(scene.view) << scene.errors.toStdString();
    auto* status = scene.find("status");
    ASSERT_TRUE(status);
    // Wrapping stops at five lines and the rest is elided, which keeps a very long message from
    // outgrowing the panel.
    EXPECT_EQ(status->property("lineCount").toInt(), 5);
    EXPECT_TRUE(status->property("truncated").toBool());
    EXPECT_GT(scene.pill()->height(), 80);
}

TEST_F(HudViewQml, AWrappedFailureSharesItsTextOverTheLines) {
    source.state_ = S::failed;
    source.hudText_ = "x";
    double width = 0;
    {
        HudScene probe(queue, source, true);
        ASSERT_TRUE(probe.view) << probe.errors.toStdString();
        // The item's width, not its contentWidth: a single "x" still tells how much room a line
        // has. The probe scene is gone before the next one uses the same source.
        width = probe.find("status")->width();
    }
    // Two characters more than one line holds (full-width characters are 12 pt at 12 pt).
    source.hudText_ = QString("録").repeated(int(width / 12)) + "です";
    HudScene scene(queue, source, true);
    auto* status = scene.find("status");
    ASSERT_TRUE(status);
    // contentWidth is that of the widest line. With room for 20 characters, the 22 here would
    // measure 240 of 240 unbalanced, but about 132 when split 11 and 11, well below the 75% limit.
    ASSERT_EQ(status->property("lineCount").toInt(), 2);
    // Unbalanced, the first line is full and "です" stands alone on the second.
    EXPECT_LT(status->property("contentWidth").toDouble(), width * 0.75);
    scene.keep("hud-failure-balanced");
}

TEST_F(HudViewQml, ControlsCallTheController) {
    source.state_ = S::recording;
    source.toggleMode_ = true;
    source.busy_ = true;
    HudScene scene(queue, source, true);
    ASSERT_TRUE(scene.view) << scene.errors.toStdString();
    auto* stop = scene.find("stop");
    ASSERT_TRUE(stop);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(stop);
    EXPECT_EQ(accessible->text(QAccessible::Name), "録音を停止");
    // Emits the signal directly, so the handler has run by the next line and no pointer position
    // is involved.
    QMetaObject::invokeMethod(stop, "clicked");
    EXPECT_EQ(source.stops, 1);

    source.state_ = S::completed;
    source.busy_ = false;
    // A result without requested input is the copy-only state, so the stop button gives way to
    // copyAll.
    source.lastText_ = "結果の文章";
    source.publish();
    // Lets the view build the controls of the new state. Look them up again after a publish
    // instead of keeping earlier pointers.
    qmltest::settle(30);
    auto* copyAll = scene.find("copyAll");
    ASSERT_TRUE(copyAll);
    QMetaObject::invokeMethod(copyAll, "clicked");
    EXPECT_EQ(source.copies, 1);
    scene.keep("hud-copy-only-copied");
    // The feedback waits on the virtual queue, so it still reads copied after the picture is
    // taken, however long that took.
    EXPECT_EQ(copyAll->property("feedback").value<CopyFeedbackModel*>()->phaseName(), "copied");
    // Only this step moves the clock, so the return to idle is tested without a real wait.
    queue.advance(1200ms);
    EXPECT_EQ(copyAll->property("feedback").value<CopyFeedbackModel*>()->phaseName(), "idle");

    source.state_ = S::failed;
    source.failureSettingsTab_ = 3;
    source.publish();
    qmltest::settle(30);
    auto* settings = scene.find("settings");
    ASSERT_TRUE(settings);
    QMetaObject::invokeMethod(settings, "clicked");
    EXPECT_EQ(source.settingsOpened, 1);
    // The scene began in recording, which brought no tap of its own.
    EXPECT_EQ(scene.haptics.taps.size(), 2u) << "one tap for the result, one for the failure";
}

}  // namespace
