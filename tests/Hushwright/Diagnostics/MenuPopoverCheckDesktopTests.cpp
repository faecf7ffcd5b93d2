// The menu-popover check on a private X display with a real tray host
// (trayer): the real status icon, popover window and coordinator, driven by
// the check's own script; the receipt as written.
#include <gtest/gtest.h>

#include <QApplication>

#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Hushwright/Diagnostics/MenuPopoverDiagnostics.h"
#include "Hushwright/Diagnostics/VisualDiagnostics.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/WindowFixture.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"

// Last: Xlib's macros stay out of the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace Check = Hushwright::MenuPopoverDiagnostics;
using Hushwright::AppController;

bool trayHostReady(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    const bool owned = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != 0;
    XCloseDisplay(x);
    return owned;
}

struct PopoverCheck : ::testing::Test {
    std::unique_ptr<TestSupport::DesktopSession> session;
    std::unique_ptr<TestSupport::ChildProcess> tray;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<Hushwright::UI::QtMainQueue> queue;
    TestSupport::FakeKeyEventSource keys;
    Hushwright::UI::windowtest::ShellRecorder shell;
    ModelFixtures::TemporaryFolder dir;
    std::string out;

    void start(bool withTrayHost) {
        session = std::make_unique<TestSupport::DesktopSession>();
        ASSERT_TRUE(session->ready()) << session->error();
        session->useInThisProcess();
        if (withTrayHost) {
            tray = std::make_unique<TestSupport::ChildProcess>(
                std::vector<std::string>{"trayer", "--expand", "false", "--widthtype", "pixel", "--width", "64"},
                session->environment());
            for (auto deadline = std::chrono::steady_clock::now() + 30s;
                 !trayHostReady(session->displayName()) && std::chrono::steady_clock::now() < deadline;)
                std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(trayHostReady(session->displayName())) << "the tray host did not start";
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
        // dconf would hold the private session bus, and GIO ends the process when that bus goes at teardown.
        qputenv("GSETTINGS_BACKEND", "memory");
        static int argc = 1;
        static char name[] = "hushwright-diagnostic";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        app->setQuitOnLastWindowClosed(false);
        Hushwright::UI::PamuliDesign::registerFonts();
        Hushwright::UI::registerQmlModule();
        queue = std::make_unique<Hushwright::UI::QtMainQueue>();
        Hushwright::UI::setViewQueue(queue.get());
    }
    void TearDown() override {
        Hushwright::UI::setViewQueue(nullptr);
        queue.reset();
        app.reset();
        if (tray) tray->stop();
    }
    // The fixture controller, as the mode builds it: its sample history holds the long entry.
    Check::ControllerMaker maker() {
        return [](Platform::MainQueue& q) {
            return Hushwright::VisualDiagnostics::makeController(
                {.queue = q, .modelLocations = Hushwright::VisualDiagnostics::bundledModelLocations()});
        };
    }
    int check(const fs::path& folder, std::string_view identity = "local.personal.Hushwright.diagnostic") {
        std::ostringstream said;
        const int status = Check::run(folder.string(), identity, *queue, maker(), &said);
        out = said.str();
        return status;
    }
};

TEST_F(PopoverCheck, TheScriptRunsOnTheRealPopoverAndWritesEveryCheck) {
    start(true);
    const auto folder = dir.path() / "missing-parent" / "receipt";
    const auto started = std::chrono::steady_clock::now();
    const int status = check(folder);
    // For the desktop benchmark (bench/desktop_checks.py); nothing here depends on it.
    RecordProperty("checkMilliseconds",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                           .count()));
    const auto receiptFile = folder / "native-receipt.json";
    ASSERT_TRUE(fs::exists(receiptFile)) << out;
    std::ifstream in(receiptFile);
    const auto receipt = nlohmann::json::parse(in);

    // The popover never offers `expand`: Shift-Tab lands on its last row, Return runs that row (which
    // closes the popover), so the expansion steps and those that need it open fail, and the check says so.
    const std::map<std::string, bool> expected = {
        {"statusItemAnchorReady", true},       {"manualOpen", true},
        {"transientOutsideClickPolicy", true}, {"actualVersion", true},
        {"shiftTabHandled", true},             {"expansionFocused", false},
        {"returnHandled", true},               {"expanded", false},
        {"spaceHandled", false},               {"spaceCollapsed", true},
        {"longTextKeepsGeometry", false},      {"escapeHandled", false},
        {"escapeClosed", true},                {"completionDoesNotAutoOpen", true},
        {"recordingClosesPopover", true},      {"commandCommaHandled", true},
        {"settingsActionClosedPopover", true},
    };
    std::map<std::string, bool> checks;
    for (const auto& [name, value] : receipt["checks"].items()) checks[name] = value.get<bool>();
    EXPECT_EQ(checks, expected);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "FAIL: own native popover checks\n");
    for (const char* fact : {"realKeyboardEventsGenerated", "generalClipboardAccessed", "selectedUserTextRead",
                             "microphoneUsed", "outsideClickPhysicallyTested", "VoiceOverAudiblyTested"})
        EXPECT_EQ(receipt[fact], false) << fact;
    // The first snapshot holds the open popover's geometry, the second the closed one's.
    ASSERT_EQ(receipt["geometries"].size(), 2u);
    const auto& open = receipt["geometries"][0];
    EXPECT_EQ(open["shown"], true);
    EXPECT_EQ(open["width"], 320);
    EXPECT_LE(open["height"].get<double>(), 400);
    EXPECT_EQ(open["transient"], true);
    EXPECT_EQ(receipt["geometries"][1]["shown"], false);
    for (const auto& geometry : receipt["geometries"]) EXPECT_EQ(geometry["selectedTextRead"], false);
    EXPECT_EQ(receipt.size(), 8u);
}

TEST_F(PopoverCheck, ARefusedCopyOrNoTrayHostEndsWithTwoAndNoFile) {
    start(false);
    EXPECT_EQ(check(dir.path() / "a", "local.personal.Hushwright"), 2);
    EXPECT_EQ(check(dir.path() / "b"), 2);  // no status area to hold the icon
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(PopoverCheck, AReceiptThatCannotBeWrittenIsItsOwnFailure) {
    start(true);
    ModelFixtures::writeFile(dir.path() / "file", "not a folder");
    EXPECT_EQ(check(dir.path() / "file" / "receipt"), 1);
    EXPECT_EQ(out, "FAIL: own popover receipt write\n");
}

} // namespace
