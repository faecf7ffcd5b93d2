// The menu-popover check on a private X display with a real tray host
// (trayer): the real status icon, popover window and coordinator, driven by
// the check's own script; the receipt as written.
#include <gtest/gtest.h>

#include <QApplication>

#include <fstream>
#include <map>
#include <vector>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <sys/wait.h>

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

bool trayHosted(const TestSupport::DesktopSession& session) {
    return TestSupport::selectionOwned(session.displayName(), "_NET_SYSTEM_TRAY_S0");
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

    void startDesktop(bool withTrayHost) {
        session = std::make_unique<TestSupport::DesktopSession>();
        ASSERT_TRUE(session->ready()) << session->error();
        session->useInThisProcess();
        if (withTrayHost) {
            tray = std::make_unique<TestSupport::ChildProcess>(
                std::vector<std::string>{"trayer", "--expand", "false", "--widthtype", "pixel", "--width", "64"},
                session->environment());
            for (auto deadline = std::chrono::steady_clock::now() + 30s;
                 !trayHosted(*session) && std::chrono::steady_clock::now() < deadline;)
                std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(trayHosted(*session)) << "the tray host did not start";
        }
    }
    void start(bool withTrayHost) {
        startDesktop(withTrayHost);
        if (HasFatalFailure()) return;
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
    // The fixture controller, as the mode builds it (its sample history holds the long entry), then `adjust`.
    Check::ControllerMaker maker(std::function<void(AppController&)> adjust = {}) {
        return [adjust](Platform::MainQueue& q) {
            auto controller = Hushwright::VisualDiagnostics::makeController(
                {.queue = q, .modelLocations = Hushwright::VisualDiagnostics::bundledModelLocations()});
            if (adjust) adjust(*controller);
            return controller;
        };
    }
    int check(const fs::path& folder, std::string_view identity = "local.personal.Hushwright.diagnostic",
              std::function<void(AppController&)> adjust = {}) {
        std::ostringstream said;
        const int status = Check::run(folder.string(), identity, *queue, maker(std::move(adjust)), &said);
        out = said.str();
        return status;
    }
};

// The script's long text, 11,200 characters.
std::string longText() {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "pamuli long synthetic text. ";
    return text;
}

nlohmann::json readReceipt(const fs::path& folder) {
    std::ifstream in(folder / "native-receipt.json");
    return nlohmann::json::parse(in, nullptr, false);
}

void expectFixedFactsFalse(const nlohmann::json& receipt) {
    for (const char* fact : {"realKeyboardEventsGenerated", "generalClipboardAccessed", "selectedUserTextRead",
                             "microphoneUsed", "outsideClickPhysicallyTested", "VoiceOverAudiblyTested"})
        EXPECT_EQ(receipt[fact], false) << fact;
}

std::map<std::string, bool> checksOf(const nlohmann::json& receipt) {
    std::map<std::string, bool> checks;
    for (const auto& [name, value] : receipt["checks"].items())
        if (!value.is_null()) checks[name] = value.get<bool>();
    return checks;
}

// The steps the popover's actions leave without a verdict: null in "checks", named in "notApplicable".
std::vector<std::string> notApplicableIn(const nlohmann::json& receipt) {
    std::vector<std::string> names;
    for (const auto& [name, value] : receipt["checks"].items())
        if (value.is_null()) names.push_back(name);
    return names;
}

// The expansion steps: the popover offers no `expand` row, so they are not applicable.
const std::vector<std::string> expansionSteps = {"expanded",       "expansionFocused", "returnHandled",
                                                 "shiftTabHandled", "spaceCollapsed",   "spaceHandled"};

TEST_F(PopoverCheck, TheScriptRunsOnTheRealPopoverAndPassesWhereItsStepsApply) {
    start(true);
    const auto folder = dir.path() / "missing-parent" / "receipt";
    const auto started = std::chrono::steady_clock::now();
    const int status = check(folder);
    // For the desktop benchmark (bench/desktop_checks.py); nothing here depends on it.
    RecordProperty("checkMilliseconds",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                           .count()));
    const auto receipt = readReceipt(folder);
    ASSERT_TRUE(receipt.is_object()) << out;

    // The popover never offers `expand`: its steps are skipped (no Shift-Tab onto the quit row, no
    // Return that would quit), and every other step holds on the open popover.
    const std::map<std::string, bool> expected = {
        {"statusItemAnchorReady", true},      {"manualOpen", true},
        {"transientOutsideClickPolicy", true}, {"actualVersion", true},
        {"longTextKeepsGeometry", true},      {"escapeHandled", true},
        {"escapeClosed", true},               {"completionDoesNotAutoOpen", true},
        {"recordingClosesPopover", true},     {"commandCommaHandled", true},
        {"settingsActionClosedPopover", true},
    };
    EXPECT_EQ(checksOf(receipt), expected);
    EXPECT_EQ(notApplicableIn(receipt), expansionSteps);
    // In the script's order.
    EXPECT_EQ(receipt["notApplicable"], nlohmann::json({"shiftTabHandled", "expansionFocused", "returnHandled",
                                                        "expanded", "spaceHandled", "spaceCollapsed"}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "PASS: own native popover geometry and shared keyboard handler\n");
    expectFixedFactsFalse(receipt);
    // Both snapshots hold the open popover's geometry: the long history text never changes it.
    ASSERT_EQ(receipt["geometries"].size(), 2u);
    for (const auto& geometry : receipt["geometries"]) {
        EXPECT_EQ(geometry["shown"], true);
        EXPECT_EQ(geometry["width"], 320);
        EXPECT_LE(geometry["height"].get<double>(), 400);
        EXPECT_GT(geometry["height"].get<double>(), 200) << "the whole card, not an empty window";
        EXPECT_EQ(geometry["transient"], true);
        EXPECT_EQ(geometry["selectedTextRead"], false);
    }
    EXPECT_EQ(receipt.size(), 9u);
}

// The only text the popover shows unbounded is the status line while busy: a recording's live text.
// The popover grows with it instead of clipping or scrolling, and the check catches that.
TEST_F(PopoverCheck, APopoverGrownPastItsHeightFailsTheGeometryAndStillWritesTheReceipt) {
    start(true);
    const auto folder = dir.path() / "receipt";
    const int status = check(folder, "local.personal.Hushwright.diagnostic", [](AppController& controller) {
        controller.setState(AppController::State::recording);
        controller.setLiveText(longText());
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "FAIL: own native popover checks\n");
    const auto receipt = readReceipt(folder);
    ASSERT_TRUE(receipt.is_object()) << out;
    EXPECT_EQ(receipt["checks"].size(), 17u);
    const auto checks = checksOf(receipt);
    EXPECT_EQ(checks.at("manualOpen"), true);
    EXPECT_EQ(checks.at("longTextKeepsGeometry"), false);
    EXPECT_EQ(checks.at("escapeClosed"), true);
    ASSERT_EQ(receipt["geometries"].size(), 2u);
    const auto& open = receipt["geometries"][0];
    EXPECT_EQ(open["shown"], true);
    EXPECT_EQ(open["width"], 320) << "the text wraps within the card's width";
    EXPECT_GT(open["height"].get<double>(), 400);
    expectFixedFactsFalse(receipt);
}

#if defined(HUSHWRIGHT_DIAGNOSTIC_APP)
// The mode as the diagnostic copy runs it: its own application object, fonts and views.
TEST_F(PopoverCheck, TheDiagnosticCopyRunsTheCheckAsItsOwnProcess) {
    startDesktop(true);
    const auto folder = dir.path() / "receipt";
    const auto started = std::chrono::steady_clock::now();
    TestSupport::ChildProcess child({HUSHWRIGHT_DIAGNOSTIC_APP, "--verify-menu-popover", folder.string()},
                                    session->environment());
    const std::string said = child.readAll(3min);
    int raw = 0;
    bool ended = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 1min;
         !(ended = ::waitpid(child.pid(), &raw, WNOHANG) == child.pid()) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    // For the desktop benchmark (bench/desktop_checks.py): process start to exit; nothing here depends on it.
    RecordProperty("processMilliseconds",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                           .count()));
    ASSERT_TRUE(ended && WIFEXITED(raw)) << said;
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_EQ(said, "PASS: own native popover geometry and shared keyboard handler\n");
    const auto receipt = readReceipt(folder);
    ASSERT_TRUE(receipt.is_object());
    EXPECT_EQ(receipt["checks"].size(), 17u);
    EXPECT_EQ(notApplicableIn(receipt), expansionSteps);
    const auto checks = checksOf(receipt);
    EXPECT_EQ(checks.at("manualOpen"), true);
    EXPECT_EQ(checks.at("settingsActionClosedPopover"), true);
}
#endif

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
