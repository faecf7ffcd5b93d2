// The off-screen renderer in this process, as the rendering mode sets it up
// (offscreen platform, software scene graph, two pixels a point): the file
// name filter, the atomic replacement, the state captured after the settle,
// and the input-status assertion failing before its first image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <fstream>
#include <sstream>

#include <QGuiApplication>
#include <QImage>

#include "Hushwright/Diagnostics/VisualDiagnostics.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "support/ModelFixtures.h"

namespace {

namespace fs = std::filesystem;
namespace VD = Hushwright::VisualDiagnostics;

void ensureApplication() {
    if (QGuiApplication::instance()) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    static int argc = 1;
    static char name[] = "HushwrightRenderTests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    Hushwright::UI::PamuliDesign::registerFonts();
    Hushwright::UI::registerQmlModule();
}

// Sets PAMULI_RENDER_FILTER (none: unset) for one scope.
class Filter {
public:
    explicit Filter(std::optional<std::string> value) {
        if (value) ::setenv("PAMULI_RENDER_FILTER", value->c_str(), 1);
        else ::unsetenv("PAMULI_RENDER_FILTER");
    }
    ~Filter() { ::unsetenv("PAMULI_RENDER_FILTER"); }
};

// A view that turns from red to blue 200 ms after it was hosted.
VD::Scene changingScene() {
    VD::Scene scene;
    scene.qml = "Rectangle { id: box; anchors.fill: parent; color: \"red\"\n"
                "  Timer { interval: 200; running: true; onTriggered: box.color = \"blue\" } }";
    return scene;
}

struct Renderer : ::testing::Test {
    ModelFixtures::TemporaryFolder folder;
    void SetUp() override { ensureApplication(); }
};

TEST_F(Renderer, TheFilterLooksAtTheFileNameOnly) {
    const struct {
        const char* name;
        std::optional<std::string> filter;
        const char* folder;
        const char* file;
        bool written;
    } cases[] = {
        {"unset", std::nullopt, "a", "x-light.png", true},
        {"empty", std::string(), "a", "x-light.png", true},
        {"dark skips light", std::string("dark"), "a", "x-light.png", false},
        {"dark writes dark", std::string("dark"), "a", "x-dark.png", true},
        {"only the folder matches", std::string("pics"), "pics", "x-dark.png", false},
        {"case-sensitive", std::string("Dark"), "a", "x-dark.png", false},
        {"Japanese text", std::string("履歴"), "a", "履歴-dark.png", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = folder.path() / c.name / c.folder;
        fs::create_directories(out);
        Filter filter(c.filter);
        VD::render(changingScene(), {40, 30}, false, out / c.file);
        EXPECT_EQ(fs::exists(out / c.file), c.written);
    }
}

TEST_F(Renderer, PicturesAreTwoPixelsAPointAndShowTheSettledState) {
    Filter none(std::nullopt);
    const fs::path file = folder.path() / "box.png";
    ModelFixtures::writeFile(file, "an older file of the same name");
    VD::render(changingScene(), {120, 45}, false, file);
    const QImage image(QString::fromStdString(file.string()));
    ASSERT_FALSE(image.isNull()) << "the old file was replaced as a whole";
    EXPECT_EQ(image.size(), QSize(240, 90));
    EXPECT_EQ(QColor(image.pixel(120, 45)), QColor(Qt::blue)) << "captured 500 ms after hosting";
    for (const auto& e : fs::directory_iterator(folder.path())) EXPECT_EQ(e.path().filename(), "box.png");
}

TEST_F(Renderer, TheAppearanceIsChosenPerRender) {
    Filter none(std::nullopt);
    VD::Scene light, dark;
    light.qml = dark.qml = "Item { anchors.fill: parent }";
    light.background = dark.background = true;
    VD::render(std::move(light), {20, 20}, false, folder.path() / "light.png");
    VD::render(std::move(dark), {20, 20}, true, folder.path() / "dark.png");
    const QImage l(QString::fromStdString((folder.path() / "light.png").string()));
    const QImage d(QString::fromStdString((folder.path() / "dark.png").string()));
    EXPECT_GT(qGray(l.pixel(5, 5)), 200);
    EXPECT_LT(qGray(d.pixel(5, 5)), 80);
    EXPECT_FALSE(Hushwright::UI::PamuliDesign::instance().dark()) << "the palette returns to light";
}

// The plain controls the windows use, drawn in the dark palette: each part
// must come out in its design token (dark values: background 30,37,32;
// line 51,63,55; secondary 172,186,176), never in the light palette's white.
TEST_F(Renderer, PlainControlsDrawInTheDarkTokens) {
    Filter none(std::nullopt);
    VD::Scene scene;
    scene.background = true;
    scene.qml = R"(Item {
        anchors.fill: parent
        PamuliTextField { x: 10; y: 10; width: 160; placeholderText: "検索語を入力" }
        PamuliPicker { x: 10; y: 60; width: 160; model: ["標準", "大"] }
        PamuliMenu {
            id: menu
            x: 200; y: 10
            PamuliMenuItem { text: "編集" }
            PamuliMenuItem { text: "削除"; destructive: true }
        }
        // A popup opens once its item is in the window.
        Timer { interval: 50; running: true; onTriggered: menu.open() }
    })";
    const fs::path file = folder.path() / "controls-dark.png";
    VD::render(std::move(scene), {400, 120}, true, file);
    const QImage image(QString::fromStdString(file.string()));
    ASSERT_FALSE(image.isNull());
    const QColor background(30, 37, 32), secondary(172, 186, 176), line(51, 63, 55);
    auto near = [](QColor a, QColor b, int tolerance) {
        return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    };
    // Some pixel of the area (in points) within `tolerance` of `colour`.
    auto holds = [&](QRect points, QColor colour, int tolerance) {
        const QRect px(points.topLeft() * 2, points.size() * 2);
        for (int y = px.top(); y <= px.bottom(); ++y)
            for (int x = px.left(); x <= px.right(); ++x)
                if (near(QColor(image.pixel(x, y)), colour, tolerance)) return true;
        return false;
    };
    auto at = [&](int x, int y) { return QColor(image.pixel(x * 2, y * 2)); };
    struct Case {
        const char* part;
        bool drawn;
    } cases[] = {
        {"field fill", near(at(160, 25), background, 2)},
        {"field border", holds({10, 10, 160, 2}, line, 6)},
        {"placeholder", holds({16, 14, 100, 22}, secondary, 24)},
        {"chevron", holds({150, 62, 18, 24}, secondary, 24)},
        {"menu fill", near(at(300, 16), background, 2)},
        {"menu border", holds({200, 10, 4, 40}, line, 6)},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.drawn) << c.part;
    // No part of the field or the menu is the light palette's white.
    EXPECT_FALSE(holds({12, 12, 150, 26}, QColor(255, 255, 255), 10)) << "a white field";
    EXPECT_FALSE(holds({205, 15, 150, 20}, QColor(255, 255, 255), 10)) << "a white menu";
}

TEST_F(Renderer, AFailedWriteLeavesNothing) {
    Filter none(std::nullopt);
    const fs::path file = folder.path() / "missing" / "box.png";
    try {
        VD::render(changingScene(), {40, 30}, false, file);
        FAIL() << "no error";
    } catch (const VD::Error& e) {
        EXPECT_EQ(e.domain, VD::fileDomain);
        EXPECT_FALSE(e.description.empty());
    }
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
}

TEST_F(Renderer, AWrongSymbolForCopyOnlyFailsBeforeAnyInputStatusImage) {
    Hushwright::UI::QtMainQueue queue;
    Hushwright::UI::setViewQueue(&queue);
    Filter group(std::string("input-status-"));
    const fs::path out = folder.path() / "out";
    VD::RunHooks hooks;
    hooks.inputCompletionSymbol = [](const Hushwright::AppController&) { return std::string("checkmark.circle"); };
    try {
        VD::run("local.personal.Hushwright.diagnostic", out.string(), hooks);
        FAIL() << "no error";
    } catch (const VD::Error& e) {
        EXPECT_EQ(e.domain, "pamuli.InputStatus");
        EXPECT_EQ(e.code, 1);
    }
    Hushwright::UI::setViewQueue(nullptr);
    EXPECT_TRUE(fs::is_empty(out)) << "no image and no check file";
}

}  // namespace
