// The setup sheet rendered off screen from a diagnostic controller at each
// page, with and without reduced motion (ui-artifacts/setup-*.png), the
// footer's buttons per page, and the names assistive technologies read on
// every button and key cap.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QScreen>
#include <QQuickItem>
#include <QQuickView>

#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/SetupView.h"
#include "QmlHarness.h"
#include "SettingsFixture.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;

// Every item of the visual tree under `root` (repeater delegates are not QObject children).
void collect(QQuickItem* root, std::vector<QQuickItem*>& out) {
    // The root goes in before its children, so the list is in depth-first order with `root` itself
    // first, and hidden items are in it too.
    out.push_back(root);
    for (QQuickItem* child : root->childItems()) collect(child, out);
}

// The first match in that order wins, and `root` can match itself. Passing a smaller subtree, such
// as one key cap, keeps equal names elsewhere on the sheet out of the search.
QQuickItem* find(QQuickItem* root, const QString& name) {
    std::vector<QQuickItem*> all;
    collect(root, all);
    for (QQuickItem* item : all)
        if (item->objectName() == name) return item;
    return nullptr;
}

// isVisible() is already false when an ancestor is hidden, but opacity() is the item's own value
// alone. A null item counts as not shown, so a button that was never created and one that is
// hidden give the same answer.
bool shown(QQuickItem* item) { return item && item->isVisible() && item->opacity() > 0; }

// The members depend on each other in order: the model refers to the fixture's controller and
// queue, and the view to the model.
struct SheetScene {
    SettingsTesting::ControllerFixture fixture{true};
    std::unique_ptr<SetupViewModel> model;
    std::unique_ptr<QQuickView> view;

    SheetScene(int page, const std::function<void(AppController&)>& preset = {}) {
        setViewQueue(&fixture.queue);
        // The preset runs before the model exists, so the model and the page start from the preset
        // state instead of seeing it arrive as a change.
        if (preset) preset(*fixture.controller);
        model = std::make_unique<SetupViewModel>(*fixture.controller, SetupServices{.mainQueue = fixture.queue},
                                                 SetupOptions{.initialStep = page});
        view = makeSetupView(*model);
        view->show();
        model->appear();
        fixture.queue.runReady();
        qmltest::settle(50);
    }
    ~SheetScene() {
        // Taken down in reverse: the view goes while its model still lives, then the model, and
        // the global queue pointer is cleared before the fixture that owns the queue is destroyed.
        view.reset();
        model.reset();
        setViewQueue(nullptr);
    }
    QQuickItem* root() const { return view->rootObject(); }
    QQuickItem* item(const char* name) const { return find(root(), name); }
};

struct SetupQml : ::testing::Test {
    void SetUp() override { qmltest::ensureApplication(); }
    // The design object is shared by the whole process, and the rendering test ends its loop with
    // reduced motion on. Resetting here, also after a failed ASSERT, keeps that out of the next
    // test.
    void TearDown() override { PamuliDesign::instance().setDiagnosticReducedMotion(false); }
};

void presetGrants(AppController& c) {
    c.setMicrophoneAllowed(true);
    c.setShortcutAvailable(false);
    c.setAccessibilityAllowed(false);
    c.setPermissionMessage(std::string(keyListenerGuidance));
}

TEST_F(SetupQml, RendersEveryPageWithAndWithoutReducedMotion) {
    const struct {
        int page;
        const char* name;
        const char* primary;
        bool postpone, back;
    } pages[] = {{0, "welcome", "はじめる", false, false},
                 // X11: the microphone is the only required card.
                 {1, "permissions", "あとで許可して次へ", true, false},
                 {2, "model", "次へ", true, true},
                 {3, "try", "話すと進めます", true, true},
                 {4, "celebration", "使いはじめる", false, false}};
    for (bool reduced : {false, true}) {
        // Set before the scene is built, so the page is created under the motion setting it is
        // pictured with.
        PamuliDesign::instance().setDiagnosticReducedMotion(reduced);
        for (const auto& p : pages) {
            SCOPED_TRACE(testing::Message() << p.name << (reduced ? " reduced" : ""));
            SheetScene scene(p.page, presetGrants);
            // The root is null when the QML did not load, and item() would then walk a null tree,
            // so the test stops here.
            ASSERT_TRUE(scene.root()) << scene.view->errors().size();
            // Row 1 is one that presetGrants left ungranted, so the picture is taken after a
            // request for it.
            if (p.page == 1) scene.model->pressPermission(1);
            const QImage image = qmltest::keepWindow(*scene.view, QString("setup-%1%2").arg(p.name, reduced ? "-reduced" : ""), 1500);
            // As drawn, or smaller as a whole on the test's 800 x 600 screen.
            EXPECT_EQ(image.size(), setupWindowSize(QGuiApplication::primaryScreen()->availableGeometry().size()) *
                                        image.devicePixelRatio());
            // A page can load without errors and still draw nothing; this asks for ink on more
            // than 1 % of the content area.
            EXPECT_GT(qmltest::inkCoverage(image, QRect(240, 40, 560, 460)), 0.01);
            QQuickItem* primary = scene.item("setupPrimary");
            ASSERT_TRUE(primary);
            EXPECT_EQ(primary->property("text").toString(), p.primary);
            EXPECT_EQ(shown(scene.item("setupPostpone")), p.postpone);
            EXPECT_EQ(shown(scene.item("setupBack")), p.back);
        }
    }
}

// Beside the main window ("Hushwright") the sheet has a title of its own, and
// its steps are counted in Japanese.
TEST_F(SetupQml, TheSheetHasItsOwnTitleAndCountsItsStepsInJapanese) {
    SheetScene scene(1);
    ASSERT_TRUE(scene.root());
    EXPECT_EQ(scene.view->title(), "Hushwright のセットアップ");
    QQuickItem* step = scene.item("setupStep");
    ASSERT_TRUE(step);
    // Page 1 is step 1 of 3, so the numbering leaves out the welcome page at 0 and the celebration
    // at 4.
    EXPECT_EQ(step->property("text").toString(), "ステップ 1 / 3");
}

TEST_F(SetupQml, StatesOfTheModelAndTryPages) {
    {
        // A cloud engine with its key missing: the recommendation card, the chooser open at its bottom.
        SheetScene scene(2, [](AppController& c) {
            auto s = c.settings();
            s.engine = VoiceCore::EngineID::openAICompatible;
            c.setSettings(s);
        });
        scene.model->setShowOtherModels(true);
        qmltest::keepWindow(*scene.view, "setup-model-others", 600);
        EXPECT_TRUE(shown(scene.item("recommendationCard")));
        EXPECT_FALSE(shown(scene.item("readyCard")));
        EXPECT_TRUE(shown(scene.item("modelSettings")));
    }
    {
        SheetScene scene(3);
        // Set after the scene is up, so the text reaches the try page as a fresh result and the
        // typewriter starts on it.
        scene.fixture.controller->setLastText("今日はいい天気ですね");
        // Typing follows the fixture's queue, not the wall clock: four steps give the first four
        // of ten characters, "今日はい", and the 400 passed to keepWindow below adds none.
        scene.fixture.queue.advance(typewriterStep * 4);
        qmltest::keepWindow(*scene.view, "setup-try-typing", 400);
        QQuickItem* typed = scene.item("typedText");
        ASSERT_TRUE(typed);
        EXPECT_EQ(typed->property("text").toString(), "今日はい");
        // The status line and the footer react to the text having arrived, not to the end of the
        // typing: both have moved on with six characters still to come.
        EXPECT_EQ(qmltest::shownText(scene.item("tryStatus")), "もう一度試すこともできます");
        EXPECT_EQ(scene.item("setupPrimary")->property("text").toString(), "次へ");
        EXPECT_TRUE(scene.item("setupPrimary")->isEnabled());
        // The earlier text is still there, yet the running recording takes over the status line.
        scene.fixture.controller->setState(AppController::State::recording);
        qmltest::keepWindow(*scene.view, "setup-try-recording", 400);
        EXPECT_EQ(qmltest::shownText(scene.item("tryStatus")), "聞いています…");
    }
}

TEST_F(SetupQml, EveryButtonHasANameAndKeyCapsReadAsKeys) {
    for (int page : {1, 2, 3, 4}) {
        SCOPED_TRACE(page);
        SheetScene scene(page, presetGrants);
        if (page == 1) scene.model->pressPermission(1);
        qmltest::settle(400);
        std::vector<QQuickItem*> all;
        collect(scene.root(), all);
        int buttons = 0;
        for (QQuickItem* item : all) {
            // Buttons hidden on this page, such as back on page 1, must not count towards the
            // minimum below.
            if (!item->isVisible()) continue;
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
            if (!a || a->role() != QAccessible::Button) continue;
            ++buttons;
            // Trimmed first, so a name made only of spaces fails as well.
            EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty()) << item->objectName().toStdString();
        }
        EXPECT_GE(buttons, page == 4 ? 1 : 2);  // postpone and primary; back on pages 2 and 3
        const char* cap = page == 3 ? "tryKeyCap" : page == 4 ? "celebrationKeyCap" : nullptr;
        if (cap) {
            // A cap missing from the page yields no interface either, so both cases stop at the
            // ASSERT.
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(scene.item(cap));
            ASSERT_TRUE(a);
            EXPECT_EQ(a->text(QAccessible::Name), QString::fromStdString(scene.fixture.controller->shortcutLabel()) + " キー");
        }
    }
}

TEST_F(SetupQml, LongRecordingKeyLabelsWrapAndKeyCapsShrinkThenCut) {
    const std::string label = "Ctrl + Alt + Shift + とても長い名前のキーの組み合わせ";
    SheetScene scene(3);
    // The label shown is the controller's; a custom binding may carry a long one.
    QQuickItem* cap = scene.item("tryKeyCap");
    ASSERT_TRUE(cap);
    cap->setProperty("label", QString::fromStdString(label));
    qmltest::settle(100);
    // The cap has a widest size: a longer label must fit inside it and not stretch the page.
    EXPECT_LE(cap->width(), 166.0);
    QQuickItem* text = find(cap, "keyLabel");
    ASSERT_TRUE(text);
    // Text reports `truncated` only when some of it was left out, so this label did not fit even
    // after shrinking.
    EXPECT_TRUE(text->property("truncated").toBool());
    qmltest::keepWindow(*scene.view, "setup-try-long-key", 200);

    SheetScene welcome(0);
    QQuickItem* instruction = welcome.item("welcomeInstruction");
    ASSERT_TRUE(instruction);
    // Unlike the key cap, this sentence may grow downwards: with the label in it twice it must
    // take more than one line and lose nothing.
    instruction->setProperty("text", QString::fromStdString(label + label + " を押しながら話して、離す。いま使っているアプリに、そのまま文字が入ります。"));
    qmltest::settle(100);
    EXPECT_GT(instruction->property("lineCount").toInt(), 1);
    EXPECT_FALSE(instruction->property("truncated").toBool());
}

}  // namespace
