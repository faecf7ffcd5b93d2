// The real executables as a user starts them: the launch modes' exit
// statuses, the start without a display, and the running application on a
// private desktop with and without a status area, reached again by a second
// launch that opens its main window, and in a Wayland session whose user
// exports QT_QPA_PLATFORM=wayland.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "Hushwright/App/AppSettings.h"
#include "Hushwright/App/LocalStore.h"
#include "Platform/UserDefaults.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/SwaySession.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

// Last: Xlib's macros (None, Bool, Status) stay out of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#if defined(HUSHWRIGHT_APP) && defined(HUSHWRIGHT_DIAGNOSTIC_APP)

using namespace std::chrono_literals;

namespace {

// Runs `argv` to its end with both outputs collected; the exit status, or -1.
int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* output) {
    std::string line;
    for (const auto& a : argv)
        line += "'" + a + "' ";
    TestSupport::ChildProcess child({"/bin/sh", "-c", "exec " + line + "2>&1"}, env);
    if (!child.running())
        return -1;
    child.closeInput();
    *output = child.readAll(20s);
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (::waitpid(child.pid(), &status, WNOHANG) == child.pid())
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

// A user of its own: home, configuration, data and a private runtime folder.
struct UserFolders {
    UserFolders() {
        for (const char* name : {"home", "config", "data", "cache", "run"})
            std::filesystem::create_directories(folder.path() / name);
        ::chmod((folder.path() / "run").c_str(), 0700);
    }
    void applyTo(std::vector<std::string>& env) const {
        TestSupport::setVariable(env, "HOME", (folder.path() / "home").string());
        TestSupport::setVariable(env, "XDG_CONFIG_HOME", (folder.path() / "config").string());
        TestSupport::setVariable(env, "XDG_DATA_HOME", (folder.path() / "data").string());
        TestSupport::setVariable(env, "XDG_CACHE_HOME", (folder.path() / "cache").string());
        TestSupport::setVariable(env, "XDG_RUNTIME_DIR", (folder.path() / "run").string());
        // No sound server of the user's: the application must start without one.
        TestSupport::setVariable(env, "PULSE_SERVER", "unix:" + (folder.path() / "run" / "no-pulse").string());
    }
    // Onboarding finished and a model file chosen: the normal start opens no window.
    void finishSetup() const {
        const auto model = folder.path() / "data" / "ggml.bin";
        ModelFixtures::writeFile(model, "model");
        Platform::FileUserDefaults defaults(folder.path() / "config" / "Hushwright" / "user-defaults.json");
        Hushwright::AppSettings settings;
        settings.modelPaths = {{"whisperTurbo", model.string()}};
        settings.memoryPolicy = VoiceCore::MemoryPolicy::everySession;
        ASSERT_TRUE(settings.save([&](std::string_view bytes) { return Hushwright::AppSettings::persist(defaults, bytes); }));
        ASSERT_TRUE(defaults.setBoolean("pamuli.SetupCompleted.v4", true));
    }
    ModelFixtures::TemporaryFolder folder;
};

TEST(ApplicationProcess, LaunchModesEndWithTheirStatus) {
    UserFolders user;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    user.applyTo(env);
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        int status;
        std::string saying;  // part of the output, or empty for none at all
    };
    const std::vector<Case> cases = {
        {HUSHWRIGHT_DIAGNOSTIC_APP, {}, 2, ""},
        {HUSHWRIGHT_DIAGNOSTIC_APP, {"--diagnose"}, 2, ""},
        {HUSHWRIGHT_APP, {"--preview-ui"}, 2, ""},
        {HUSHWRIGHT_APP, {"--verify-menu-popover", "/tmp/out"}, 2, ""},
        {HUSHWRIGHT_APP, {"--diagnose"}, 2, "Usage: Hushwright --diagnose QWEN_DIRECTORY"},
        {HUSHWRIGHT_APP, {"--diagnose-preview"}, 2, ""},
        {HUSHWRIGHT_APP, {"--verify-fn-input"}, 2, ""},
        {HUSHWRIGHT_APP, {"--recording-key", "press"}, 1, "起動中のアプリが見つからないため"},
        {HUSHWRIGHT_APP, {"--recording-key", "hold"}, 2, "Usage: hushwright --recording-key press|release|toggle"},
        {HUSHWRIGHT_APP, {"--recording-key"}, 2, "Usage: hushwright --recording-key press|release|toggle"},
        {HUSHWRIGHT_DIAGNOSTIC_APP, {"--recording-key", "press"}, 2, ""},
        {HUSHWRIGHT_APP, {"--render-ui", (user.folder.path() / "out").string()}, 1,
         "UI rendering failed: UI診断は.diagnostic IDの隔離コピーから実行してください。"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{c.program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0]);
        std::string output;
        EXPECT_EQ(runToEnd(argv, env, &output), c.status);
        if (c.saying.empty())
            EXPECT_EQ(output, "");
        else
            EXPECT_NE(output.find(c.saying), std::string::npos) << output;
    }
}

// Without an X display (none at all, a Wayland name nobody serves, or a
// Wayland compositor without XWayland) the start ends with our own message and
// status 1, never with Qt's abort.
TEST(ApplicationProcess, WithoutAnXDisplayItSaysSo) {
    UserFolders user;
    const auto run = user.folder.path() / "run";
    // A Wayland compositor's socket that listens but never answers.
    const int compositor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(compositor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (run / "wayland-test").string();
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(compositor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(compositor, 8), 0);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string saying;
    };
    const std::vector<Case> cases = {
        {"no display at all", {}, "画面がありません"},
        {"a stale X display", {{"DISPLAY", ":4711"}}, "画面がありません"},
        {"a Wayland name nobody serves", {{"WAYLAND_DISPLAY", "wayland-gone"}}, "画面がありません"},
        {"a Wayland compositor without XWayland",
         {{"WAYLAND_DISPLAY", "wayland-test"}, {"XDG_SESSION_TYPE", "wayland"}},
         "XWayland"},
        {"a Wayland compositor by its absolute path, beside a stale X display",
         {{"WAYLAND_DISPLAY", socketPath}, {"DISPLAY", ":4711"}},
         "XWayland"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("DISPLAY=", 0) != 0 && std::string_view(*e).rfind("WAYLAND_DISPLAY=", 0) != 0 &&
                std::string_view(*e).rfind("QT_QPA_PLATFORM=", 0) != 0 &&
                std::string_view(*e).rfind("XDG_SESSION_TYPE=", 0) != 0)
                env.emplace_back(*e);
        user.applyTo(env);
        for (const auto& [name, value] : c.variables)
            TestSupport::setVariable(env, name, value);
        std::string output;
        EXPECT_EQ(runToEnd({HUSHWRIGHT_APP}, env, &output), 1);
        EXPECT_NE(output.find(c.saying), std::string::npos) << output;
        EXPECT_EQ(output.find("qt.qpa"), std::string::npos) << "Qt was left to fail: " << output;
    }
    ::close(compositor);
}

class RunningApplication : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ready()) << session.error();
        ASSERT_TRUE(pulse.running()) << pulse.error();
        env = session.environment();
        user.applyTo(env);
        TestSupport::setVariable(env, "PULSE_SERVER", pulse.address());
        // An unlocked keyring on the session's bus, as a desktop session has one.
        keyring = std::make_unique<TestSupport::ChildProcess>(
            std::vector<std::string>{"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, env);
        keyring->send("hushwright-test\n");
        keyring->closeInput();
        ASSERT_TRUE(waitFor([&] {
            std::string reply;
            session.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                        "", &reply);
            return reply.find("boolean true") != std::string::npos;
        }, 10s)) << "the keyring did not appear on the bus";
    }

    std::unique_ptr<TestSupport::ChildProcess> start() {
        auto app = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{HUSHWRIGHT_APP}, env);
        EXPECT_TRUE(app->waitForLine("Hushwright: 起動しました", 30s)) << "the application did not start";
        return app;
    }

    // Whether a mapped top-level window of the main window's size and title is on the display.
    bool mainWindowShown() {
        std::string tree;
        if (session.run({"xwininfo", "-root", "-tree"}, "", &tree) != 0)
            return false;
        std::istringstream lines(tree);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"Hushwright\"") == std::string::npos)
                continue;
            int width = 0, height = 0;
            const auto at = line.find(": (");
            const auto size = line.find(')', at == std::string::npos ? 0 : at);
            if (size != std::string::npos && std::sscanf(line.c_str() + size + 1, " %dx%d", &width, &height) == 2 &&
                width >= 720 && height >= 600)
                return true;
        }
        return false;
    }

    static bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            if (done())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return done();
    }
    bool waitForMainWindow(std::chrono::seconds limit) {
        return waitFor([&] { return mainWindowShown(); }, limit);
    }

    // A status area (trayer), once it holds the tray selection; none when it did not start.
    std::unique_ptr<TestSupport::ChildProcess> startTray() {
        auto tray = std::make_unique<TestSupport::ChildProcess>(
            std::vector<std::string>{"trayer", "--expand", "false", "--widthtype", "pixel", "--width", "64"}, env);
        const auto hosted = [&] { return TestSupport::selectionOwned(session.displayName(), "_NET_SYSTEM_TRAY_S0"); };
        if (!tray->running() || !waitFor(hosted, 15s))
            return nullptr;
        return tray;
    }

    TestSupport::DesktopSession session;
    TestSupport::PulseServer pulse;
    std::unique_ptr<TestSupport::ChildProcess> keyring;
    UserFolders user;
    std::vector<std::string> env;
};

TEST_F(RunningApplication, WithoutAStatusAreaTheMainWindowShowsThatItRuns) {
    user.finishSetup();
    auto app = start();
    EXPECT_TRUE(waitForMainWindow(15s));
    app->stop();
}

TEST_F(RunningApplication, ASecondLaunchOpensTheRunningOnesMainWindow) {
    user.finishSetup();
    auto tray = startTray();
    ASSERT_TRUE(tray) << "the tray host did not start";
    auto app = start();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(mainWindowShown()) << "with a status area and a finished setup no window opens at start";

    std::string output;
    EXPECT_EQ(runToEnd({HUSHWRIGHT_APP}, env, &output), 0);
    EXPECT_NE(output.find("起動中のアプリのウィンドウを開きます"), std::string::npos) << output;
    EXPECT_TRUE(waitForMainWindow(15s)) << "the running application did not open its window";
    EXPECT_TRUE(::kill(app->pid(), 0) == 0) << "the first process must keep running";
    app->stop();
    tray->stop();
}

// Whether the child `pid` ended within `limit`; its wait status in `status`.
bool waitForExit(pid_t pid, std::chrono::seconds limit, int& status) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Everything the shell said, for a failure's message.
std::string said(const TestSupport::ChildProcess& child) {
    std::string all;
    for (const auto& line : child.lines())
        all += line + "\n";
    return all;
}

#ifdef HUSHWRIGHT_APPLICATION_SHELL

// The status area's selection has an owner: a tray host is there to embed icons.

// The process of the window the window manager has in front, or 0.
long frontProcess(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x)
        return 0;
    auto cardinal = [x](Window w, const char* name, Atom type) -> long {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long value = 0;
        if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, 1, False, type, &actual, &format, &count,
                               &after, &data) == Success &&
            data && count == 1 && format == 32)
            value = *reinterpret_cast<long*>(data);
        if (data)
            XFree(data);
        return value;
    };
    const auto active = static_cast<Window>(cardinal(DefaultRootWindow(x), "_NET_ACTIVE_WINDOW", XA_WINDOW));
    const long pid = active ? cardinal(active, "_NET_WM_PID", XA_CARDINAL) : 0;
    XCloseDisplay(x);
    return pid;
}

struct Placed {
    int x = 0, y = 0, width = 0, height = 0;
};
// "<word> X Y W H …" → the four numbers after `word`.
std::optional<Placed> placedIn(const std::optional<std::string>& line, const std::string& word) {
    if (!line)
        return std::nullopt;
    Placed p;
    std::istringstream in(line->substr(word.size()));
    if (!(in >> p.x >> p.y >> p.width >> p.height))
        return std::nullopt;
    return p;
}

TEST_F(RunningApplication, TheTrayIconOpensThePopoverWhichKeysAndRowsDrive) {
    user.finishSetup();
    {
        // A stored dictation and entry, so that the pages show rows with their buttons.
        Hushwright::LocalStore store(user.folder.path() / "data" / "Hushwright");
        VoiceCore::TranscriptRecord record;
        record.id = VoiceCore::UUID::random();
        record.startedAt = VoiceCore::Date::fromTimePoint(std::chrono::system_clock::now()).addingSeconds(-3600);
        record.finishedAt = record.startedAt.addingSeconds(2);
        record.finalText = "今日の会議の記録です";
        store.putRecord(record);
        VoiceCore::DictionaryEntry entry;
        entry.id = VoiceCore::UUID::random();
        entry.reading = "はっしゅらいと";
        entry.replacement = "Hushwright";
        store.putEntry(entry);
    }
    auto tray = startTray();
    ASSERT_TRUE(tray) << "the tray host did not start";
    TestSupport::ChildProcess app({HUSHWRIGHT_APPLICATION_SHELL}, env);
    ASSERT_TRUE(app.waitForLine("Hushwright: 起動しました", 30s)) << said(app);
    const auto icon = placedIn(app.nextLineStartingWith("tray ", 15s), "tray ");
    ASSERT_TRUE(icon) << "the icon was not embedded\n" << said(app);

    TestSupport::XTestKeySender keys(session.displayName());
    ASSERT_TRUE(keys.connected());
    auto clickIcon = [&] {
        keys.moveTo(icon->x + icon->width / 2, icon->y + icon->height / 2);
        keys.click(1);
        return app.nextLineStartingWith("popover shown ", 10s);
    };

    // Tab walks the rows until the one named has the focus; false when it never comes.
    auto tabTo = [&](const std::string& row) {
        for (int i = 0; i < 12; ++i) {
            keys.tap(XK_Tab);
            if (auto focus = app.nextLineStartingWith("focus ", 10s); focus && *focus == "focus " + row)
                return true;
        }
        return false;
    };
    auto expectAllNamed = [&](const char* where, const std::string& wanted) {
        EXPECT_EQ(session.unnamedControls("Hushwright", wanted), "") << where;
    };

    // A click opens it beside the icon, holding keyboard and pointer, the focus on the history row.
    auto shown = clickIcon();
    ASSERT_TRUE(shown) << said(app);
    const auto popover = placedIn(shown, "popover shown ");
    ASSERT_TRUE(popover) << *shown;
    EXPECT_EQ(popover->width, 320);
    EXPECT_LE(popover->x, icon->x + icon->width / 2);
    EXPECT_GE(popover->x + popover->width, icon->x + icon->width / 2);
    const bool iconBelowMiddle = icon->y > 400;  // the tray sits on the bottom edge: the popover opens above
    if (iconBelowMiddle) {
        EXPECT_LE(popover->y + popover->height, icon->y) << *shown;
    } else {
        EXPECT_GE(popover->y, icon->y + icon->height) << *shown;
    }
    EXPECT_NE(shown->find("grabbed=1"), std::string::npos) << *shown;
    // A permission the desktop does not grant makes the first row ask to prepare, and the focus starts there.
    const bool prepares = shown->find("focus=prepare") != std::string::npos;
    EXPECT_TRUE(prepares || shown->find("focus=history") != std::string::npos) << *shown;
    const std::string first = prepares ? "prepare" : "history";

    // Every control of the popover has a name for assistive technology.
    const std::string tree = session.accessibleTree("Hushwright", "設定…");
    for (const char* name : {"履歴", "辞書", "設定…", "バージョンと更新", "終了"})
        EXPECT_NE(tree.find("|" + std::string(name) + "\n"), std::string::npos) << name << "\n" << tree;
    expectAllNamed("popover", "設定…");

    // Tab and Shift+Tab walk the rows; Return opens the focused one's page in the main window.
    keys.tap(XK_Tab);
    const auto second = app.nextLineStartingWith("focus ", 10s);
    EXPECT_TRUE(second && *second != "focus " + first) << said(app);
    keys.press(XK_Shift_L);
    keys.tap(XK_Tab);
    keys.release(XK_Shift_L);
    EXPECT_TRUE(app.waitForLine("focus " + first, 10s)) << said(app);
    if (prepares) {
        EXPECT_TRUE(tabTo("history")) << said(app);
    }
    keys.tap(XK_Return);
    EXPECT_TRUE(app.waitForLine("popover closed", 10s)) << said(app);
    EXPECT_TRUE(app.waitForLine("window shown 履歴", 10s)) << said(app);
    const std::string windowTree = session.accessibleTree("Hushwright", "バージョン情報とアップデート");
    for (const char* name : {"履歴", "辞書", "設定", "履歴を検索", "バージョン情報とアップデート"})
        EXPECT_NE(windowTree.find("|" + std::string(name) + "\n"), std::string::npos) << name << "\n" << windowTree;
    expectAllNamed("history page", "履歴を検索");

    // Control+comma is the settings shortcut, as in other Linux programs; Alt+comma is not.
    ASSERT_TRUE(clickIcon()) << said(app);
    keys.press(XK_Alt_L);
    keys.tap(XK_comma);
    keys.release(XK_Alt_L);
    EXPECT_FALSE(app.nextLineStartingWith("popover closed", 800ms)) << said(app);
    keys.press(XK_Control_L);
    keys.tap(XK_comma);
    keys.release(XK_Control_L);
    EXPECT_TRUE(app.waitForLine("popover closed", 10s)) << said(app);
    EXPECT_TRUE(app.waitForLine("page 設定", 10s)) << said(app);
    expectAllNamed("settings page", "バージョン情報とアップデート");

    // Escape closes it, and so does a click outside it.
    ASSERT_TRUE(clickIcon()) << said(app);
    keys.tap(XK_Escape);
    EXPECT_TRUE(app.waitForLine("popover closed", 10s)) << said(app);
    ASSERT_TRUE(clickIcon()) << said(app);
    keys.moveTo(10, 10);
    keys.click(1);
    EXPECT_TRUE(app.waitForLine("popover closed", 10s)) << said(app);
    // The icon toggles it: a second click closes it.
    ASSERT_TRUE(clickIcon()) << said(app);
    keys.moveTo(icon->x + icon->width / 2, icon->y + icon->height / 2);
    keys.click(1);
    EXPECT_TRUE(app.waitForLine("popover closed", 10s)) << said(app);

    // A word selected in another application, in front when the popover opens:
    // its row opens the dictionary's editor filled with the word.
    TestSupport::ChildProcess receiver({HUSHWRIGHT_INSERTION_RECEIVER}, env);
    ASSERT_TRUE(receiver.waitForLine("ready", 30s));
    const std::string accepted = "editor 単語を追加|Next.js|選択した語句です。表記と読み方を確認してから保存してください。";
    // Each reading of the other application has a quarter of a second to answer; a busy
    // machine may let one lapse, and the capture then refuses, safely. Tried a few times.
    std::optional<std::string> editor;
    for (int attempt = 0; attempt < 3 && editor != accepted; ++attempt) {
        receiver.send("select line Next.js\n");  // in front again, its word selected
        ASSERT_TRUE(receiver.waitForLine("selected:line", 10s));
        // As after a user's switch: the receiver in front, and this application aware it lost the focus.
        ASSERT_TRUE(waitFor(
            [&] {
                return frontProcess(session.displayName()) == receiver.pid() &&
                       app.lastLineStartingWith("application ", 50ms) != "application active";
            },
            10s))
            << said(app);
        shown = clickIcon();
        ASSERT_TRUE(shown) << said(app);
        EXPECT_NE(shown->find("selection=1"), std::string::npos) << *shown;
        // A user reads the menu first; meanwhile a Qt receiver counts the popover's keyboard
        // grab as a loss of focus and stops reporting its focused field.
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(tabTo("registerSelection")) << said(app);
        keys.tap(XK_Return);
        editor = app.nextLineStartingWith("editor ", 10s);
        ASSERT_TRUE(editor) << said(app);
        EXPECT_TRUE(app.waitForLine("popover closed", 10s)) << said(app);
    }
    EXPECT_EQ(*editor, accepted) << said(app);
    const auto& lines = app.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "page 辞書"), lines.end()) << said(app);
    expectAllNamed("dictionary page with the editor", "単語を追加");
    receiver.send("quit\n");

    // A screen reader's press on a row does what its click does: 設定… opens the settings, 終了 ends it.
    ASSERT_TRUE(clickIcon()) << said(app);
    ASSERT_TRUE(session.pressAccessible("Hushwright", "設定…")) << said(app);
    EXPECT_TRUE(app.waitForLine("popover closed", 10s)) << said(app);
    EXPECT_TRUE(app.waitForLine("page 設定", 10s)) << said(app);
    ASSERT_TRUE(clickIcon()) << said(app);
    ASSERT_TRUE(session.pressAccessible("Hushwright", "終了")) << said(app);
    int status = 0;
    const bool ended = waitForExit(app.pid(), 20s, status);
    EXPECT_TRUE(ended) << "the application kept running; said:\n" << said(app);
    if (!ended)
        app.stop();
    tray->stop();
}

// The right button opens the menu Linux trays have, whose entries the
// keyboard reaches: 設定 opens the settings, 終了 ends the application. Its
// windows carry the application's icon.
TEST_F(RunningApplication, TheTrayIconsRightButtonOpensAMenuWithSettingsAndQuit) {
    user.finishSetup();
    auto tray = startTray();
    ASSERT_TRUE(tray) << "the tray host did not start";
    TestSupport::ChildProcess app({HUSHWRIGHT_APPLICATION_SHELL}, env);
    ASSERT_TRUE(app.waitForLine("Hushwright: 起動しました", 30s)) << said(app);
    const auto icon = placedIn(app.nextLineStartingWith("tray ", 15s), "tray ");
    ASSERT_TRUE(icon) << "the icon was not embedded\n" << said(app);
    TestSupport::XTestKeySender keys(session.displayName());
    ASSERT_TRUE(keys.connected());
    // Down from the menu's top to its `n`th entry (separators are skipped), then Return.
    auto openMenuAndChoose = [&](int n) {
        keys.moveTo(icon->x + icon->width / 2, icon->y + icon->height / 2);
        keys.click(3);
        // Qt shows the tray's menu as a popup of its own, which its accessibility bridge does
        // not list under the application: the walk only gives the menu time to open.
        (void)session.accessibleTree("Hushwright", "終了");
        for (int i = 0; i < n; ++i)
            keys.tap(XK_Down);
        keys.tap(XK_Return);
    };

    openMenuAndChoose(3);  // 履歴, 辞書, 設定
    EXPECT_TRUE(app.waitForLine("window shown 設定", 15s)) << said(app);
    for (const auto& line : app.lines())
        EXPECT_EQ(line.rfind("popover shown", 0), std::string::npos) << "the right button is not the popover's";
    std::string properties;
    session.run({"xprop", "-name", "Hushwright", "_NET_WM_ICON", "WM_CLASS"}, "", &properties);
    EXPECT_NE(properties.find("_NET_WM_ICON(CARDINAL) = "), std::string::npos) << properties;

    openMenuAndChoose(4);  // … 終了
    int status = -1;
    const bool ended = waitForExit(app.pid(), 20s, status);
    EXPECT_TRUE(ended) << "終了 did not end the application\n" << said(app);
    if (ended) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        app.stop();
    }
    tray->stop();
}

#endif

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The diagnostic copy's normal start (a test switch without its folder) keeps
// settings and history of its own: the user's finished setup is not its own,
// so it shows the onboarding, and the user's files stay as they were.
TEST_F(RunningApplication, TheDiagnosticCopyKeepsSettingsAndHistoryOfItsOwn) {
    user.finishSetup();
    const auto config = user.folder.path() / "config";
    const auto data = user.folder.path() / "data";
    const std::string settings = fileText(config / "Hushwright" / "user-defaults.json");
    // With a status area only the onboarding opens a window at start.
    auto tray = startTray();
    ASSERT_TRUE(tray) << "the tray host did not start";
    TestSupport::ChildProcess diagnostic({HUSHWRIGHT_DIAGNOSTIC_APP, "--verify-menu-popover"}, env);
    ASSERT_TRUE(diagnostic.waitForLine("Hushwright: 起動しました", 30s));
    EXPECT_TRUE(waitForMainWindow(15s)) << "its own settings have no finished setup, so the onboarding opens";
    EXPECT_TRUE(std::filesystem::exists(config / "Hushwright.diagnostic" / "user-defaults.json"));
    EXPECT_TRUE(std::filesystem::exists(data / "Hushwright.diagnostic" / "history.sqlite3"));
    EXPECT_EQ(fileText(config / "Hushwright" / "user-defaults.json"), settings);
    EXPECT_FALSE(std::filesystem::exists(data / "Hushwright")) << "the normal copy's history is not opened";
    diagnostic.stop();
    tray->stop();
}

// Beside a running normal copy it would watch the same recording key: it says so and ends.
TEST_F(RunningApplication, TheDiagnosticCopyDoesNotStartBesideTheNormalOne) {
    user.finishSetup();
    auto tray = startTray();
    ASSERT_TRUE(tray) << "the tray host did not start";
    auto app = start();
    for (const char* mode : {"--render-ui", "--verify-menu-popover"}) {
        SCOPED_TRACE(mode);
        std::string output;
        EXPECT_EQ(runToEnd({HUSHWRIGHT_DIAGNOSTIC_APP, mode}, env, &output), 2);
        EXPECT_NE(output.find("診断用のコピーは起動しません"), std::string::npos) << output;
    }
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(mainWindowShown()) << "asking whether it runs opens no window of the normal copy";
    EXPECT_TRUE(::kill(app->pid(), 0) == 0);
    app->stop();
    tray->stop();
}

// Nor the other way round: a normal copy started while the diagnostic copy's
// normal start runs says so and ends, and the diagnostic copy keeps running.
TEST_F(RunningApplication, TheNormalCopyDoesNotStartBesideTheDiagnosticOne) {
    user.finishSetup();
    auto tray = startTray();
    ASSERT_TRUE(tray) << "the tray host did not start";
    TestSupport::ChildProcess diagnostic({HUSHWRIGHT_DIAGNOSTIC_APP, "--verify-menu-popover"}, env);
    ASSERT_TRUE(diagnostic.waitForLine("Hushwright: 起動しました", 30s));
    std::string output;
    EXPECT_EQ(runToEnd({HUSHWRIGHT_APP}, env, &output), 2);
    EXPECT_NE(output.find("診断用のコピーが起動中です"), std::string::npos) << output;
    EXPECT_EQ(output.find("起動しました"), std::string::npos) << output;
    EXPECT_TRUE(::kill(diagnostic.pid(), 0) == 0);
    diagnostic.stop();
    tray->stop();
}

// The X server ends first (Xvfb stopped, XWayland gone with its session): the
// application says why it ends, stops in order and ends with status 1, not by
// a signal from destructors run beside its threads, and its history stays.
TEST_F(RunningApplication, WhenItsDisplayEndsFirstItEndsAndKeepsItsHistory) {
    user.finishSetup();
    const auto data = user.folder.path() / "data" / "Hushwright";
    VoiceCore::TranscriptRecord record;
    record.id = VoiceCore::UUID::random();
    record.startedAt = VoiceCore::Date::fromTimePoint(std::chrono::system_clock::now()).addingSeconds(-60);
    record.finishedAt = record.startedAt.addingSeconds(2);
    record.finalText = "画面が消える前の記録";
    Hushwright::LocalStore(data).putRecord(record);
    auto tray = startTray();
    ASSERT_TRUE(tray) << "the tray host did not start";
    auto app = start();
    std::this_thread::sleep_for(1s);
    session.stopDisplay();
    EXPECT_TRUE(app->waitForLine("Hushwright: 画面との接続が切れたため終了します", 15s)) << said(*app);
    int status = 0;
    ASSERT_TRUE(waitForExit(app->pid(), 15s, status)) << "the application did not end; said:\n" << said(*app);
    ASSERT_TRUE(WIFEXITED(status)) << "it ended by signal " << WTERMSIG(status) << "; said:\n" << said(*app);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const auto kept = Hushwright::LocalStore(data).records();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front().finalText, record.finalText);
}

// At scale 2 a 1920 x 1080 screen has 960 x 540 points: the first launch's
// main window and onboarding both fit on it, their title bars on the screen.
TEST_F(RunningApplication, AtScaleTwoOnA1080PixelScreenTheFirstWindowsFit) {
    TestSupport::VirtualDisplay large({.windowManager = true, .screen = "1920x1080x24", .serverArguments = {}});
    ASSERT_TRUE(large.running()) << large.error();
    auto scaled = env;
    TestSupport::setVariable(scaled, "DISPLAY", large.name());
    TestSupport::setVariable(scaled, "QT_SCALE_FACTOR", "2");
    TestSupport::ChildProcess app({HUSHWRIGHT_APP}, scaled);
    ASSERT_TRUE(app.waitForLine("Hushwright: 起動しました", 30s)) << said(app);

    struct Window {
        std::string name;
        int x, y, width, height;
    };
    // Our large top-level windows as xwininfo sees them, with their places on the root window.
    auto windows = [&] {
        std::vector<Window> found;
        TestSupport::ChildProcess info({"xwininfo", "-root", "-tree"}, scaled);
        info.closeInput();
        std::istringstream lines(info.readAll(10s));
        for (std::string line; std::getline(lines, line);) {
            const auto open = line.find(" \"Hushwright");
            const auto close = open == std::string::npos ? open : line.find("\": (", open + 2);
            const auto classes = close == std::string::npos ? close : line.find(')', close);
            if (classes == std::string::npos)
                continue;
            Window w{line.substr(open + 2, close - open - 2), 0, 0, 0, 0};
            int relativeX = 0, relativeY = 0;
            if (std::sscanf(line.c_str() + classes + 1, " %dx%d%d%d %d%d", &w.width, &w.height, &relativeX, &relativeY,
                            &w.x, &w.y) == 6 &&
                w.width >= 600 && w.height >= 400)
                found.push_back(w);
        }
        return found;
    };
    std::vector<Window> shown;
    EXPECT_TRUE(waitFor([&] {
        shown = windows();
        return shown.size() >= 2;
    }, 20s)) << "the main window and the onboarding did not both open";
    for (const auto& w : shown) {
        SCOPED_TRACE(w.name + " at " + std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) +
                     "x" + std::to_string(w.height));
        EXPECT_GE(w.x, 0);
        EXPECT_GE(w.y, 16) << "room for the title bar above it";
        EXPECT_LE(w.x + w.width, 1920);
        EXPECT_LE(w.y + w.height, 1080);
    }
    app.stop();
}

TEST_F(RunningApplication, FirstLaunchShowsTheOnboardingWindow) {
    auto app = start();
    EXPECT_TRUE(waitForMainWindow(15s));
    app->stop();
}

#if defined(HUSHWRIGHT_KEY_SENDER) && defined(HUSHWRIGHT_GTK3_RECEIVER)

// Whether X's window named `name` is mapped and viewable on `display`.
bool viewable(const TestSupport::SwaySession& sway, const std::string& name) {
    std::string output;
    runToEnd({"xwininfo", "-display", sway.x11Display(), "-name", name}, sway.environment(), &output);
    return output.find("IsViewable") != std::string::npos;
}

// Many users of sway and Plasma export QT_QPA_PLATFORM=wayland for every
// program. The interface stays on XWayland all the same: its windows are X
// windows, and the indicator a recording shows never takes the keyboard from
// the native window being dictated into (natively, sway tiled it and focused it).
TEST(ApplicationInWayland, WithTheUsersWaylandPlatformTheIndicatorIsAnXWindowThatTakesNoFocus) {
    if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
    TestSupport::SwaySession sway;
    ASSERT_TRUE(sway.running()) << sway.error();
    TestSupport::PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.error();
    UserFolders user;
    user.finishSetup();
    auto env = sway.environment();
    user.applyTo(env);
    TestSupport::setVariable(env, "PULSE_SERVER", pulse.address());
    TestSupport::setVariable(env, "QT_QPA_PLATFORM", "wayland");

    TestSupport::ChildProcess receiver({HUSHWRIGHT_GTK3_RECEIVER}, sway.receiverEnvironment(false));
    ASSERT_TRUE(receiver.waitForLine("ready", 20s)) << "the receiver did not start";
    TestSupport::ChildProcess app({HUSHWRIGHT_APP}, env);
    ASSERT_TRUE(app.waitForLine("Hushwright: 起動しました", 30s)) << said(app);
    // Without a status area the main window opens: on XWayland.
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         sway.windowShell(app.pid()).empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sway.windowShell(app.pid()), "xwayland");
    ASSERT_TRUE(sway.focusWindowOf(receiver.pid())) << "the receiver never held the focus";

    // A key edge as a compositor binding sends it; its status is said.
    auto edge = [&](const char* which) {
        TestSupport::ChildProcess sender(
            {"/bin/sh", "-c", std::string(HUSHWRIGHT_KEY_SENDER) + " " + which + " 2>&1; echo \"exit $?\""}, env);
        sender.closeInput();
        return sender.readAll(10s);
    };
    // A press while the start's first checks still run is passed over: pressed again, as a user would.
    bool shown = false;
    std::string sent;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        if (attempt > 0)
            sent += edge("release");
        sent += edge("press");
        for (auto deadline = std::chrono::steady_clock::now() + 15s;
             !shown && std::chrono::steady_clock::now() < deadline;) {
            shown = viewable(sway, "Hushwright indicator");
            if (!shown)
                std::this_thread::sleep_for(100ms);
        }
    }
    std::string windows;
    runToEnd({"xwininfo", "-display", sway.x11Display(), "-root", "-tree"}, sway.environment(), &windows);
    ASSERT_TRUE(shown) << "no indicator on XWayland: " << said(app) << sent << windows;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(sway.focusedPid(), receiver.pid()) << "the indicator took the focus";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(sway.windowShell(app.pid()), "xwayland") << "a window of ours is native";
    edge("release");
    app.stop();
    receiver.stop();
}

#endif

} // namespace

#endif
