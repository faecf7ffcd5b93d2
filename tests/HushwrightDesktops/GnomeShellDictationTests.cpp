// Whole dictations on GNOME Shell itself, headless: GNOME Shell 43 on Wayland
// with XWayland and the accessibility bus, gnome-settings-daemon's media-keys
// plugin running its custom shortcuts, dconf, and a private empty system bus.
// The main window's settings page runs in this process on the shell's XWayland,
// as the application shows it; its "GNOME のショートカットに追加" is pressed over
// AT-SPI, as a screen reader or a click would, and adds the shortcut where
// GNOME reads it. Control + Alt + Space then goes through mutter's remote
// desktop as a keyboard's keys: GNOME Shell runs the shortcut's command on
// each press, which starts and ends the recording, and the native GTK 3 and
// GTK 4 fields take the text through their editable text. The controller and
// its desktop services run in this process with the loopback rig.

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <linux/input-event-codes.h>

#include <csignal>

#include <chrono>
#include <iostream>
#include <thread>

#include "Hushwright/App/InProcessDictation.h"
#include "Hushwright/App/LineDictationChecks.h"
#include "Hushwright/App/LoopbackDictation.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/ApplicationWindows.h"
#include "Hushwright/UI/MainWindow.h"
#include "Platform/Linux/GnomeCustomShortcut.h"
#include "support/ModelFixtures.h"
#include "support/MutterSession.h"

#if defined(HUSHWRIGHT_GTK3_RECEIVER) && defined(HUSHWRIGHT_GTK4_RECEIVER)

namespace {

using namespace std::chrono_literals;
using InProcess = DesktopTesting::InProcessDictation;
using State = InProcess::State;

constexpr const char* recognised = "今日はいい天気です";

class GnomeShellDictation : public ::testing::Test {
protected:
    void SetUp() override {
        const TestSupport::MutterSessionOptions options{.xwayland = true, .accessibility = true, .shell = true};
        if (auto why = TestSupport::MutterSession::unavailableReason(options)) GTEST_SKIP() << *why;
        // A dconf reader learns of another's write through a file in its runtime folder: the settings
        // service the session's bus starts, gsd-media-keys and this process share the controller's.
        InProcess::useRuntimeFolder(folder.path());
        gnome = std::make_unique<TestSupport::MutterSession>(options);
        if (!gnome->notes().empty()) std::cout << gnome->notes();
        ASSERT_TRUE(gnome->running()) << gnome->error();
        gnome->exportToEnvironment();
        // The interface on the shell's XWayland with its accessible tree, as the application runs it;
        // the shortcut goes where GNOME reads it, the session's dconf.
        ASSERT_EQ(QGuiApplication::instance(), nullptr) << "this test makes the process's application itself";
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        ::setenv("QSG_RENDER_LOOP", "basic", 1);
        ::setenv("GSETTINGS_BACKEND", "dconf", 1);
        static int argc = 1;
        static char name[] = "hushwright";
        static char* argv[] = {name, nullptr};
        new QGuiApplication(argc, argv);
        Hushwright::UI::PamuliDesign::registerFonts();
        ASSERT_NO_FATAL_FAILURE(rig.start(folder.path(), recognised));
        auto dictationOptions = rig.options(folder.path());
        dictationOptions.shortcut = Hushwright::RecordingKey::controlOptionSpace;
        dictation = std::make_unique<InProcess>(dictationOptions);
        ASSERT_TRUE(dictation->start()) << dictation->error();
        const auto& session = dictation->desktop().session;
        ASSERT_TRUE(Platform::Linux::onWayland(session) && session.compositor == Platform::Linux::Compositor::gnome)
            << "the session was not seen as GNOME on Wayland";
        // After the rig's runtime folder is set: the commands GNOME runs reach its socket.
        ASSERT_TRUE(gnome->startMediaKeys()) << gnome->error();
    }

    void TearDown() override {
        dictation.reset();
        // Qt ends the process when its X display goes away: the application goes before the shell.
        delete QGuiApplication::instance();
        // dconf's connection to the session's bus raises SIGTERM in this process
        // when that bus ends, which it does here before the process: let it pass.
        struct sigaction ignore {}, previous {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTERM, &ignore, &previous);
        gnome.reset();
        std::this_thread::sleep_for(1s);
        ::sigaction(SIGTERM, &previous, nullptr);
    }

    // Control + Alt + Space as a keyboard sends it, through mutter's remote desktop.
    void pressShortcut() {
        ASSERT_TRUE(gnome->key(KEY_LEFTCTRL, true) && gnome->key(KEY_LEFTALT, true) && gnome->tap(KEY_SPACE) &&
                    gnome->key(KEY_LEFTALT, false) && gnome->key(KEY_LEFTCTRL, false))
            << gnome->error();
    }

    void dictate() {
        ASSERT_NO_FATAL_FAILURE(pressShortcut());
        ASSERT_TRUE(InProcess::spin([&] { return dictation->controller().state() == State::recording; }, 15s))
            << "the shortcut never started a recording: " << dictation->controller().statusMessage();
        ASSERT_TRUE(rig.play()) << "the server never read the speech";
        ASSERT_NO_FATAL_FAILURE(pressShortcut());
        ASSERT_TRUE(dictation->waitForEnd()) << "the dictation never ended";
    }

    ModelFixtures::TemporaryFolder folder;
    std::unique_ptr<TestSupport::MutterSession> gnome;
    DesktopTesting::LoopbackDictation rig;
    std::unique_ptr<InProcess> dictation;
};

TEST_F(GnomeShellDictation, TheSettingsButtonAddsTheShortcutAndItsKeysDictateIntoNativeGtkFields) {
    {
        auto& controller = dictation->controller();
        Hushwright::UI::MainWindow window(controller, Hushwright::UI::pageActionsOf(controller),
                                          Hushwright::UI::SettingsServices{.mainQueue = dictation->queue()});
        window.open();
        window.model().setPage("settings");
        auto* page = window.model().settings();
        ASSERT_TRUE(page && page->general()->gnomeShortcutOffered());
        // The press comes from another process over the accessibility bus: this loop answers it.
        const auto press = TestSupport::accessiblePressCommand("hushwright", "GNOME のショートカットに追加");
        const auto said = DesktopTesting::runWhileSpinning(press, gnome->environment(), "\n", 20s);
        ASSERT_EQ(said, "pressed\n");
        ASSERT_TRUE(InProcess::spin([&] { return !page->general()->gnomeShortcutStatus().isEmpty(); }, 10s))
            << "the press did nothing";
        EXPECT_EQ(page->general()->gnomeShortcutStatus().toStdString(),
                  "GNOME のショートカットに追加しました。キーを押すたびに録音を開始・停止します");
    }
    // What GNOME reads, asked as a user would (a fresh reader of the session's dconf).
    const auto gsettings = [&](const std::string& schema, const std::string& key) {
        TestSupport::ChildProcess child({"gsettings", "get", schema, key}, gnome->environment());
        child.closeInput();
        return child.readAll(10s);
    };
    const std::string path = Platform::Linux::GnomeCustomShortcut::entryPath;
    EXPECT_NE(gsettings("org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings").find(path),
              std::string::npos);
    const std::string entry = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:" + path;
    EXPECT_EQ(gsettings(entry, "binding"), "'<Control><Alt>space'\n");
    EXPECT_TRUE(gsettings(entry, "command").ends_with("hushwright-key toggle'\n")) << gsettings(entry, "command");

    std::size_t dictations = 0;
    for (const auto& [name, program] : {std::pair{"GTK 3", HUSHWRIGHT_GTK3_RECEIVER}, {"GTK 4", HUSHWRIGHT_GTK4_RECEIVER}}) {
        SCOPED_TRACE(name);
        auto env = gnome->environment();
        env.push_back("GDK_BACKEND=wayland");
        TestSupport::ChildProcess child({program}, env);
        ASSERT_TRUE(child.waitForLine("ready"));
        // GNOME Shell starts in the overview, and gives a new window the focus a moment after it maps:
        // Escape leaves the overview, and a key goes again until the field shows it.
        bool focused = false;
        for (int attempt = 0; attempt < 40 && !focused; ++attempt) {
            if (attempt % 4 == 0) {
                ASSERT_TRUE(gnome->tap(KEY_ESC)) << gnome->error();
            }
            ASSERT_TRUE(gnome->tap(KEY_H)) << gnome->error();
            focused = child.nextLineStartingWith("line:", 500ms) == "line:h";
        }
        ASSERT_TRUE(focused) << "the window never took a key";
        ASSERT_TRUE(gnome->tap(KEY_BACKSPACE)) << gnome->error();
        ASSERT_TRUE(child.waitForLine("line:"));
        child.send("focus line");
        ASSERT_TRUE(child.waitForLine("focused:line"));
        ASSERT_NO_FATAL_FAILURE(dictate());
        ++dictations;
        // Under GNOME Shell the field's read-back sometimes proves the write and sometimes
        // comes too late for it: either way the field must end with exactly the text.
        using VoiceCore::InsertionResult;
        const auto rows = dictation->storedRecords();
        ASSERT_FALSE(rows.empty());
        const auto result = rows[0].insertionResult;
        EXPECT_TRUE(result == InsertionResult::inserted || result == InsertionResult::pasteSentUnverified);
        ASSERT_NO_FATAL_FAILURE(
            DesktopTesting::expectLineDictation(*dictation, child, recognised, result, true, dictations));
        child.send("quit");
        child.stop();
    }
    Platform::Linux::GnomeCustomShortcut::remove();
}

} // namespace

#endif
