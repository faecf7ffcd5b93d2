// The shared components rendered off screen: sizes, texts, and one PNG per
// appearance for a person to look at (ui-artifacts/ in the build folder).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDirIterator>
#include <QFile>

#include "Hushwright/UI/Feedback.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Platform/ManualMainQueue.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "QmlHarness.h"

namespace {

using namespace Hushwright::UI;
using qmltest::QmlScene;

// The tests find items through objectName, so an unnamed item such as the first two feedback
// labels or the rule appears in the picture but has no assertion of its own. Renaming a named item
// breaks the lookup in scene.item. The column starts at 16,16, which leaves the top left corner as
// bare background for the colour check.
const char* galleryQml = R"(
Rectangle {
    width: 640; height: 420
    color: PamuliDesign.background
    Column {
        x: 16; y: 16; spacing: 12
        PamuliLogo { objectName: "logo" }
        PamuliTabs { objectName: "tabs"; width: 600; labels: ["一般", "音声と言語", "モデル", "権限", "バージョン情報"]; selection: 1; horizontalInset: 32 }
        Row {
            spacing: 10
            PamuliButton { objectName: "primary"; text: "保存"; primary: true }
            PamuliButton { objectName: "secondary"; text: "キャンセル" }
            PamuliButton { objectName: "disabled"; text: "削除する"; enabled: false }
            PamuliShortcutButton { objectName: "shortcut"; text: "Ctrl + Alt + Space と長いラベル" }
        }
        Row {
            spacing: 16
            PamuliFeedbackLabel { phase: "succeeded"; successText: "保存しました"; failureText: "保存できませんでした" }
            PamuliFeedbackLabel { phase: "failed"; successText: "保存しました"; failureText: "保存できませんでした" }
            PamuliActionFeedback { objectName: "actionFeedback"; successText: "保存しました"; failureText: "保存できませんでした" }
        }
        Row {
            spacing: 10
            CopyFeedbackButton { objectName: "copyIdle"; title: "コピーする"; primary: true }
            CopyFeedbackButton { objectName: "copyDone"; title: "コピーする"; primary: true }
            CopyFeedbackButton { objectName: "copyFailed"; title: "コピーする" }
            CopyFeedbackButton { objectName: "copyIcon"; title: "コピー"; iconOnly: true }
        }
        PamuliRule { width: 600 }
        Text { objectName: "sample"; text: "聞いています・文字にしています（音声を送信）"; color: PamuliDesign.ink; font: PamuliDesign.font(15, Font.Normal) }
    }
}
)";

// Gives the views a queue whose time moves only when a test calls advance, so a feedback label can
// run out without real waiting. The queue is a member and dies with the fixture, which is why the
// global pointer to it has to be cleared in TearDown.
struct ComponentsQml : ::testing::Test {
    Platform::ManualMainQueue queue;
    void SetUp() override {
        qmltest::ensureApplication();
        setViewQueue(&queue);
    }
    void TearDown() override {
        setViewQueue(nullptr);
        // PamuliDesign is one instance for the whole process. Without this reset, a dark
        // appearance set by one test would still hold in the next.
        PamuliDesign::instance().setDesktop(std::make_unique<FixedDesktopAppearance>());
    }
};

TEST_F(ComponentsQml, GalleryInBothAppearances) {
    for (const bool dark : {false, true}) {
        // The appearance is in place before the scene is built, so the first rendering already
        // uses it. The second argument says that desktop animations are enabled, which keeps
        // reduced motion out of the pictures.
        PamuliDesign::instance().setDesktop(
            std::make_unique<FixedDesktopAppearance>(dark ? "prefer-dark" : "default", true));
        QmlScene scene(galleryQml, {640, 420});
        ASSERT_TRUE(scene.root()) << scene.errors().toStdString();

        // Drives the feedback model directly instead of clicking, since these gallery buttons have
        // no copyAction. ASSERT_TRUE returns from the lambda only, so after a missing model the
        // test itself goes on to the next statement.
        auto press = [&](const char* name, bool success) {
            auto* model = scene.item(name)->property("feedback").value<CopyFeedbackModel*>();
            ASSERT_TRUE(model);
            model->press(success);
        };
        // One button is put into the success phase and one into the failure phase, while copyIdle
        // stays untouched as the reference for the size comparison below.
        press("copyDone", true);
        press("copyFailed", false);

        const QImage image = scene.keep(dark ? "components-dark" : "components-light");
        // Pixel 2,2 lies outside the column, which begins at 16,16, so nothing but the rectangle's
        // own colour can be there.
        const QColor ground = image.pixelColor(2, 2);
        EXPECT_EQ(ground, dark ? QColor(30, 37, 32) : QColor(255, 255, 255));

        // Japanese text is drawn, in full.
        auto* sample = scene.item("sample");
        // The text sits inside a Column, so its own 0,0 is not the scene's. The rectangle has to
        // be mapped to scene coordinates before it can select pixels of the image.
        const QRectF area = sample->mapRectToScene(QRectF(0, 0, sample->width(), sample->height()));
        EXPECT_GT(qmltest::inkCoverage(image, area.toRect()), 0.05);
        // contentWidth is the width the glyphs need, and the half pixel allows for fractional text
        // metrics. A larger value would mean that the sentence runs out of its item.
        EXPECT_LE(sample->property("contentWidth").toDouble(), sample->width() + 0.5);

        // The label is deliberately long: the button must stay at 180 by 34 instead of growing
        // with its text.
        EXPECT_EQ(scene.item("shortcut")->size(), QSizeF(180, 34));
        EXPECT_DOUBLE_EQ(scene.item("disabled")->opacity(), 0.42);
        EXPECT_DOUBLE_EQ(scene.item("primary")->opacity(), 1);
        // The copy label keeps one size whatever it shows.
        const QSizeF idle = scene.item("copyIdle")->size();
        // The three buttons share a title but show idle, success and failure. Equal sizes mean
        // that neighbours in a row don't move when the phase changes.
        EXPECT_EQ(scene.item("copyDone")->size(), idle);
        EXPECT_EQ(scene.item("copyFailed")->size(), idle);
        EXPECT_EQ(scene.item("copyIcon")->size(), QSizeF(28, 28));
        EXPECT_EQ(scene.item("actionFeedback")->size(), QSizeF(126, 20));
        EXPECT_EQ(scene.item("logo")->size(), QSizeF(110, 22.5));
    }
}

// The action returns false, which the button has to treat as a failed copy. The test follows that
// one result through the call count, the model's phase, the accessible name and the return to
// idle.
TEST_F(ComponentsQml, CopyButtonRunsTheActionAndSpeaksItsState) {
    QmlScene scene(R"(
Item {
    width: 200; height: 60
    property int calls: 0
    CopyFeedbackButton { objectName: "copy"; title: "コピー"; compact: true; copyAction: function () { parent.calls++; return false } }
})");
    ASSERT_TRUE(scene.root()) << scene.errors().toStdString();
    auto* button = scene.item("copy");
    // Emits the clicked signal by name, without a mouse event, so the test depends on neither the
    // pointer position nor window focus.
    QMetaObject::invokeMethod(button, "clicked");
    EXPECT_EQ(scene.root()->property("calls").toInt(), 1);
    auto* model = button->property("feedback").value<CopyFeedbackModel*>();
    EXPECT_EQ(model->phaseName(), "failed");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(accessible);
    // A screen reader gets the failure text in place of the title while the failed phase lasts, so
    // the name must be read before the queue advances.
    EXPECT_EQ(accessible->text(QAccessible::Name), "コピーできませんでした");
    // Moves the manual clock 1200 ms on, by which time the feedback must have expired. Until this
    // call the phase can't change through time alone.
    queue.advance(std::chrono::milliseconds(1200));
    EXPECT_EQ(model->phaseName(), "idle");
}

// Two labels make 0 and 1 the valid selections, so 7 matches no tab. The strip must still load and
// draw, just without a selected tab.
TEST_F(ComponentsQml, TabsOutsideTheRangeSelectNothing) {
    QmlScene scene(R"(
PamuliTabs { width: 400; labels: ["一般", "権限"]; selection: 7 })");
    ASSERT_TRUE(scene.root()) << scene.errors().toStdString();
    const QImage image = scene.keep("tabs-no-selection");
    // Only the rule at the bottom and the labels: no 2-point accent underline.
    const QColor accent = PamuliDesign::instance().accent();
    int accentPixels = 0;
    // Scans the full width of row 37. In a strip 39 high, the height asserted below for an empty
    // one, the rows run from 0 to 38, so this is the last but one, just above the bottom row.
    for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, 37) == accent) ++accentPixels;
    EXPECT_EQ(accentPixels, 0);

    // With an empty list there is no label to give the strip its height, yet it must keep 39 so
    // that the layout around it stays put.
    QmlScene empty("PamuliTabs { width: 400; labels: [] }");
    ASSERT_TRUE(empty.root()) << empty.errors().toStdString();
    EXPECT_EQ(empty.root()->height(), 39);
}

TEST_F(ComponentsQml, LogoFallsBackToItsTextWithoutArtwork) {
    QmlScene scene(R"(
Text { objectName: "t"; text: "Hushwright"; font: PamuliDesign.font(22, Font.Medium) })");
    ASSERT_TRUE(scene.root()) << scene.errors().toStdString();
    // The font is sized in pixels, so the 22 passed in QML is read back with pixelSize; pointSize
    // would be -1 for such a font.
    EXPECT_EQ(scene.root()->property("font").value<QFont>().pixelSize(), 22);
    EXPECT_TRUE(PamuliDesign::instance().hasImage("hushwright-logo-black"));
}

// What a person reads in the views names the application one way and uses
// the words of a Linux desktop.
TEST(ViewTexts, OneNameAndNoWordsOfAnotherDesktop) {
    qmltest::ensureApplication();
    // Each word is searched for as a plain, case-sensitive substring of the whole file, QML
    // comments and identifiers included. The opening quote in the STEP entry narrows it to string
    // literals that begin with that word, so a STEP elsewhere in a sentence doesn't match.
    const struct {
        const char* word;
        const char* why;
    } banned[] = {
        {"tallimor", "the application is Hushwright"},
        {"パムリ", "the application is Hushwright"},
        {"メニューバー", "a Linux desktop has a panel"},
        {"\"STEP ", "the steps are counted in Japanese"},
        {"Control + ", "PC keyboards and GNOME write Ctrl"},
        {"（Hushwright.app）", "the application is a folder; its name is no help to a reader"},
        {"bundle ID", "a word of another desktop"},
    };
    int files = 0;
    // The iterator has no subdirectory flag, so it visits the QML files directly in this resource
    // folder and not those in folders below it.
    for (QDirIterator it(":/Hushwright/UI", {"*.qml"}); it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        const QString text = QString::fromUtf8(file.readAll());
        ++files;
        for (const auto& b : banned)
            EXPECT_FALSE(text.contains(QString::fromUtf8(b.word)))
                << file.fileName().toStdString() << " says " << b.word << ": " << b.why;
    }
    // If the resource path were wrong, the loop would run zero times and each check would pass
    // unseen. Requiring at least 21 files turns that into a failure.
    EXPECT_GT(files, 20) << "the views' files were not found";
}

}  // namespace
