// Whole dictations while a real clipboard manager watches the clipboard, on an
// X11 desktop of the test's own (Xvfb, openbox, its own session and
// accessibility buses): the application's controller and desktop services in
// this process (InProcessDictation), the recording key pressed and released
// through XTEST, the speech played by a PulseAudio server of the test's,
// recognition by a loopback service that answers each dictation with a text of
// its own, and the Qt receiver's line edit as the field. Each dictation starts
// with a user text of its own on the clipboard; afterwards the field holds the
// transcript exactly, the clipboard the user's text, and the history of a
// manager that honours the transcript's markers no transcript. Then the exits:
// the controller's stop with the user's text held, and the whole application
// ended by each of its ways.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "Hushwright/App/AppSettings.h"
#include "Hushwright/App/InProcessDictation.h"
#include "Hushwright/UI/QmlHarness.h"
#include "support/ClipboardManagerPrograms.h"
#include "support/ClipboardOwners.h"
#include "support/DesktopSession.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/Speech.h"
#include "support/XTestKeySender.h"

// Last: Xlib's macros stay out of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#ifdef HUSHWRIGHT_INSERTION_RECEIVER

namespace {

using namespace std::chrono_literals;
using InProcess = DesktopTesting::InProcessDictation;
using State = InProcess::State;
using Kind = TestSupport::ClipboardManagerKind;
using TestSupport::RunningClipboardManager;

const std::string noManagerLine = "クリップボードマネージャーが動いていないため、終了後はクリップボードの内容が残りません";

std::string transcript(int n) { return "聞き取りの結果その" + std::to_string(n); }
std::string userText(int n) { return "ユーザーの文その" + std::to_string(n); }

bool holds(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::string listed(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& t : texts)
        all += "[" + t + "] ";
    return all;
}

class ClipboardManagers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ready()) << session.error();
        session.useInThisProcess();
        Hushwright::UI::qmltest::ensureApplication();
        speech = TestSupport::speak(folder.path(), "こんにちは、今日はいい天気です");
        ASSERT_GT(speech.samples.size(), 16'000u) << "espeak-ng made no speech";
        pulse = std::make_unique<TestSupport::PulseServer>(
            TestSupport::PulseServerOptions{.rate = speech.rate, .channels = 1, .format = "s16le"});
        ASSERT_TRUE(pulse->running()) << pulse->error();
        server.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"text":")" + transcript(++recognitions) + "\"}", "application/json");
        });
        server.start();
        ASSERT_TRUE(keys.connected());
        receiver = session.startReceiver(HUSHWRIGHT_INSERTION_RECEIVER);
        ASSERT_TRUE(receiver->waitForLine("ready", 30s)) << "the receiver did not start";
    }

    void TearDown() override {
        dictation.reset();
        if (receiver)
            receiver->stop();
    }

    // The controller with the exit's hand-off as the application wires it, its log kept.
    void startDictation() {
        dictation = std::make_unique<InProcess>(DesktopTesting::InProcessDictationOptions{
            .pulseServer = pulse->address(),
            .baseURL = server.url("/v1"),
            .caBundle = server.caBundle(),
            .folder = folder.path() / "controller",
            .adjust = [this](Hushwright::ControllerServices& s, Hushwright::DesktopServices& desktop) {
                s.handOffClipboard = [&desktop] { return desktop.board.handOffToManager(3.0); };
                s.log = [this](const std::string& line) {
                    std::lock_guard lock(logMutex);
                    logged.push_back(line);
                };
            }});
        ASSERT_TRUE(dictation->start()) << dictation->error();
    }

    // Dictation `n` into the line edit, emptied first, with the user's own text on the clipboard.
    void dictate(int n) {
        ASSERT_TRUE(session.setClipboard(userText(n)));
        receiver->send("select line 前の文");
        ASSERT_TRUE(receiver->waitForLine("selected:line", 10s));
        keys.press(XK_Alt_R);
        ASSERT_TRUE(InProcess::spin([&] { return dictation->controller().state() == State::recording; }, 10s))
            << "the recording key never started a recording: " << dictation->controller().statusMessage();
        ASSERT_TRUE(InProcess::play(*pulse, speech)) << "the server never read the speech";
        keys.release(XK_Alt_R);
        ASSERT_TRUE(dictation->waitForEnd()) << "the dictation never ended";
        EXPECT_EQ(dictation->controller().lastText(), transcript(n));
        EXPECT_TRUE(InProcess::spin([&] { return receiver->waitForLine("line:" + transcript(n), 10ms); }, 15s))
            << "the field never showed " << transcript(n) << "; " << dictation->controller().statusMessage();
    }

    // The clipboard holds `text` (a restore comes a moment after the end).
    void expectClipboard(const std::string& text) {
        std::optional<std::string> now;
        InProcess::spin(
            [&] {
                now = session.readClipboard();
                return now == text;
            },
            10s);
        EXPECT_EQ(now.value_or("(nothing)"), text) << "the clipboard";
    }

    std::vector<std::string> logLines() {
        std::lock_guard lock(logMutex);
        return logged;
    }

    TestSupport::DesktopSession session;
    ModelFixtures::TemporaryFolder folder;
    TestSupport::Speech speech;
    std::unique_ptr<TestSupport::PulseServer> pulse;
    TestSupport::LoopbackHttpsServer server;
    std::atomic<int> recognitions{0};
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    TestSupport::XTestKeySender keys{session.displayName()};
    std::unique_ptr<InProcess> dictation;
    std::mutex logMutex;
    std::vector<std::string> logged;
};

TEST_F(ClipboardManagers, TenDictationsLeaveTheFieldExactAndTheClipboardTheUsers) {
    const struct {
        Kind kind;
        // Whether it honours a marker the transcript carries: CopyQ hides items with
        // application/x-copyq-hidden; xfce4-clipman 1.6 honours none and lists every transcript.
        bool keepsTranscriptsOut;
    } managers[] = {{Kind::copyq, true}, {Kind::xfce4Clipman, false}};
    for (const auto [kind, keepsTranscriptsOut] : managers) {
        SCOPED_TRACE(TestSupport::nameOf(kind));
        if (!TestSupport::installed(kind)) {
            ADD_FAILURE() << TestSupport::nameOf(kind) << " is not installed (setup/debian/clipboard-managers.txt)";
            continue;
        }
        recognitions = 0;
        RunningClipboardManager manager(kind, session);
        ASSERT_TRUE(manager.ready()) << manager.error();
        // Beside the manager, an eye that asks every new owner at once: each offered a text.
        TestSupport::ClipboardWatcher watcher(session.displayName());
        ASSERT_TRUE(watcher.running());
        startDictation();
        for (int n = 1; n <= 10; ++n) {
            SCOPED_TRACE("dictation " + std::to_string(n));
            watcher.forget();
            dictate(n);
            expectClipboard(userText(n));
            InProcess::spin([] { return false; }, 300ms);  // the watcher's last read
            for (const auto& offered : watcher.seen())
                EXPECT_TRUE(holds(offered, "UTF8_STRING")) << "an owner of the clipboard offered no text: "
                                                           << listed(offered);
            if (kind == Kind::copyq) {
                std::optional<std::string> newest;
                InProcess::spin(
                    [&] {
                        newest = manager.newest();
                        return newest == userText(n);
                    },
                    5s);
                EXPECT_EQ(newest.value_or("(unread)"), userText(n)) << "CopyQ's newest item";
                const auto history = manager.history();
                ASSERT_TRUE(history);
                for (int k = 1; k <= n; ++k)
                    EXPECT_FALSE(holds(*history, transcript(k))) << transcript(k) << " in " << listed(*history);
            }
        }
        dictation.reset();
        const auto history = manager.history();
        ASSERT_TRUE(history) << "the history could not be read";
        // The history is read right: it holds what the user copied.
        for (int n = 1; n <= 10; ++n)
            EXPECT_TRUE(holds(*history, userText(n))) << userText(n) << " missing from " << listed(*history);
        for (int n = 1; n <= 10 && keepsTranscriptsOut; ++n)
            EXPECT_FALSE(holds(*history, transcript(n))) << transcript(n) << " in " << listed(*history);
    }
}

// After a dictation this process serves the user's text again; the controller's stop
// hands it to the manager as the application's exit does. What each kind of manager
// keeps of it, and what the log says.
TEST_F(ClipboardManagers, AnExitWithTheUsersTextHeldLeavesItWithTheManager) {
    const std::string& noManager = noManagerLine;
    const struct {
        Kind kind;
        std::vector<std::string> log;  // what the exit writes
        bool clipboardKept;            // the clipboard still holds the user's text afterwards
    } cases[] = {
        // Takes the clipboard over on request: nothing to say.
        {Kind::xfce4Clipman, {}, true},
        // Owns no CLIPBOARD_MANAGER: the clipboard ends with us; the text stays in its list.
        {Kind::copyq, {noManager}, false},
        // Owns none either, but polls and takes an empty clipboard with the last text it read.
        {Kind::parcellite, {noManager}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(TestSupport::nameOf(c.kind));
        if (!TestSupport::installed(c.kind)) {
            ADD_FAILURE() << TestSupport::nameOf(c.kind) << " is not installed (setup/debian/clipboard-managers.txt)";
            continue;
        }
        recognitions = 0;
        RunningClipboardManager manager(c.kind, session);
        ASSERT_TRUE(manager.ready()) << manager.error();
        startDictation();
        dictate(1);
        expectClipboard(userText(1));
        InProcess::spin([] { return false; }, 1s);  // the manager reads the restored text
        {
            std::lock_guard lock(logMutex);
            logged.clear();
        }
        const auto started = std::chrono::steady_clock::now();
        dictation->controller().shutdown();
        const auto took = std::chrono::steady_clock::now() - started;
        dictation->controller().shutdown();  // once more as the loop ends: nothing more
        EXPECT_EQ(logLines(), c.log) << "the stop took "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        dictation.reset();  // the process's clipboard ends here
        InProcess::spin([] { return false; }, 1500ms);  // a polling manager's turn
        const auto after = session.readClipboard();
        if (c.clipboardKept) {
            EXPECT_EQ(after.value_or("(nothing)"), userText(1));
        } else {
            EXPECT_NE(after.value_or("(nothing)"), transcript(1));
            std::cout << TestSupport::nameOf(c.kind) << ": the clipboard after the exit holds "
                      << after.value_or("nothing") << "\n";
        }
        const auto history = manager.history();
        ASSERT_TRUE(history);
        EXPECT_TRUE(holds(*history, userText(1))) << listed(*history);
    }
}

#ifdef HUSHWRIGHT_APPLICATION_SHELL

std::string said(const TestSupport::ChildProcess& child) {
    std::string all;
    for (const auto& line : child.lines())
        all += line + "\n";
    return all;
}

enum class Ending { quitItem, sigterm, sigint, sighup };

const char* nameOf(Ending e) {
    switch (e) {
    case Ending::quitItem: return "the quit item";
    case Ending::sigterm: return "SIGTERM";
    case Ending::sigint: return "SIGINT";
    case Ending::sighup: return "SIGHUP";
    }
    return "?";
}

// The whole application, as a user starts it beside a status area, ended by each of its
// ways while a manager watches and the user's own text is on the clipboard: it ends at
// once, says nothing of the clipboard manager (nothing of ours to hand off), and the
// user's text stays.
TEST_F(ClipboardManagers, EveryExitOfTheApplicationLeavesTheUsersClipboardAlone) {
    auto tray = std::make_unique<TestSupport::ChildProcess>(
        std::vector<std::string>{"trayer", "--expand", "false", "--widthtype", "pixel", "--width", "64"},
        session.environment());
    const auto hosted = [&] { return TestSupport::selectionOwned(session.displayName(), "_NET_SYSTEM_TRAY_S0"); };
    ASSERT_TRUE(InProcess::spin(hosted, 15s)) << "no status area";
    int runs = 0;
    for (Kind kind : {Kind::xfce4Clipman, Kind::copyq}) {
        for (Ending ending : {Ending::quitItem, Ending::sigterm, Ending::sigint, Ending::sighup}) {
            SCOPED_TRACE(std::string(TestSupport::nameOf(kind)) + ", " + nameOf(ending));
            if (!TestSupport::installed(kind)) {
                ADD_FAILURE() << TestSupport::nameOf(kind) << " is not installed";
                break;
            }
            // A user of its own with a finished setup.
            const auto user = folder.path() / ("user" + std::to_string(++runs));
            for (const char* name : {"home", "config", "data", "cache", "run"})
                std::filesystem::create_directories(user / name);
            ::chmod((user / "run").c_str(), 0700);
            const auto model = user / "data" / "ggml.bin";
            ModelFixtures::writeFile(model, "model");
            Platform::FileUserDefaults defaults(user / "config" / "Hushwright" / "user-defaults.json");
            Hushwright::AppSettings settings;
            settings.modelPaths = {{"whisperTurbo", model.string()}};
            settings.memoryPolicy = VoiceCore::MemoryPolicy::everySession;
            ASSERT_TRUE(settings.save(
                [&](std::string_view bytes) { return Hushwright::AppSettings::persist(defaults, bytes); }));
            ASSERT_TRUE(defaults.setBoolean("pamuli.SetupCompleted.v4", true));
            auto env = session.environment();
            TestSupport::setVariable(env, "HOME", (user / "home").string());
            TestSupport::setVariable(env, "XDG_CONFIG_HOME", (user / "config").string());
            TestSupport::setVariable(env, "XDG_DATA_HOME", (user / "data").string());
            TestSupport::setVariable(env, "XDG_CACHE_HOME", (user / "cache").string());
            TestSupport::setVariable(env, "XDG_RUNTIME_DIR", (user / "run").string());
            TestSupport::setVariable(env, "PULSE_SERVER", pulse->address());

            RunningClipboardManager manager(kind, session);
            ASSERT_TRUE(manager.ready()) << manager.error();
            ASSERT_TRUE(session.setClipboard(userText(runs)));
            // Its log on standard error is read with the rest.
            TestSupport::ChildProcess app(
                {"/bin/sh", "-c", std::string("exec '") + HUSHWRIGHT_APPLICATION_SHELL + "' 2>&1"}, env);
            ASSERT_TRUE(app.waitForLine("Hushwright: 起動しました", 30s)) << said(app);
            const auto trayLine = app.nextLineStartingWith("tray ", 15s);
            int x = 0, y = 0, w = 0, h = 0;
            ASSERT_TRUE(trayLine && std::sscanf(trayLine->c_str(), "tray %d %d %d %d", &x, &y, &w, &h) == 4)
                << said(app);
            const std::size_t before = app.lines().size();
            switch (ending) {
            case Ending::quitItem:
                // The popover's row, pressed as a screen reader does.
                keys.moveTo(x + w / 2, y + h / 2);
                keys.click(1);
                ASSERT_TRUE(app.nextLineStartingWith("popover shown", 15s)) << said(app);
                ASSERT_TRUE(session.pressAccessible("Hushwright", "終了")) << said(app);
                break;
            case Ending::sigterm: ::kill(app.pid(), SIGTERM); break;
            case Ending::sigint: ::kill(app.pid(), SIGINT); break;
            case Ending::sighup: ::kill(app.pid(), SIGHUP); break;
            }
            app.readAll(20s);  // to its end
            int status = -1;
            const bool ended =
                InProcess::spin([&] { return ::waitpid(app.pid(), &status, WNOHANG) == app.pid(); }, 20s);
            ASSERT_TRUE(ended) << "the application did not end\n" << said(app);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            for (std::size_t i = before; i < app.lines().size(); ++i)
                EXPECT_EQ(app.lines()[i].find("クリップボードマネージャー"), std::string::npos) << app.lines()[i];
            EXPECT_EQ(session.readClipboard().value_or("(nothing)"), userText(runs));
        }
    }
    tray->stop();
}

#endif

} // namespace

#endif
