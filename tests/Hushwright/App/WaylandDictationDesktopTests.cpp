// Whole dictations in a headless sway session: the recording key is a sway
// binding pair running `hushwright-key press` and `release` (as a
// user's sway configuration would), or the settings' `nop` pair that the
// controller hears as sway's binding events, pressed and released through our virtual
// keyboard, and the real application's controller and desktop services take
// it over the running-instance socket; the microphone is a PulseAudio pipe
// source playing Japanese speech; recognition is a loopback OpenAI-compatible
// service. The controller runs in the test process so that only its HTTP
// client trusts the loopback service's test certificate (the shipped binary
// trusts the system's alone). Each field of the native GTK 3, GTK 4 and Qt 6
// receivers and of an XWayland GTK 3 one gets exactly the text, a password
// field nothing, and the user's clipboard is back afterwards. The receivers'
// text is read from their own output, never over AT-SPI from here.

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <chrono>
#include <mutex>

#include "Hushwright/App/SessionRoutes.h"
#include "Hushwright/UI/QmlHarness.h"
#include "InProcessDictation.h"
#include "LineDictationChecks.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/Speech.h"
#include "support/SwaySession.h"

#if defined(HUSHWRIGHT_KEY_SENDER) && defined(HUSHWRIGHT_GTK3_RECEIVER) && defined(HUSHWRIGHT_GTK4_RECEIVER) && \
    defined(HUSHWRIGHT_INSERTION_RECEIVER)

namespace {

using namespace std::chrono_literals;
using State = DesktopTesting::InProcessDictation::State;

constexpr const char* recognised = "今日はいい天気です";

struct Receiver {
    const char* name;
    const char* program;
    bool onXWayland;
    VoiceCore::InsertionResult result;  // what the history keeps of the line's dictation
    bool takesText;                     // false: the text is kept for copying, nothing is typed
};

class WaylandDictation : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
        sway = std::make_unique<TestSupport::SwaySession>(TestSupport::SwaySessionOptions{.accessibility = true});
        ASSERT_TRUE(sway->running()) << sway->error();
        // This process is the application: its desktop is the sway session,
        // whose IPC it reaches through a socket of this user's, as its own sway's.
        sway->exportToEnvironment();
        const auto swaySocket = sway->callerSwaySocket();
        ASSERT_FALSE(swaySocket.empty()) << "no socket of ours carries sway's IPC";
        ::setenv("SWAYSOCK", swaySocket.c_str(), 1);
        Hushwright::UI::qmltest::ensureApplication();
        env = sway->environment();
        speech = TestSupport::speak(folder.path(), "こんにちは、今日はいい天気です");
        ASSERT_GT(speech.samples.size(), 16'000u) << "espeak-ng made no speech";
        pulse = std::make_unique<TestSupport::PulseServer>(
            TestSupport::PulseServerOptions{.rate = speech.rate, .channels = 1, .format = "s16le"});
        ASSERT_TRUE(pulse->running()) << pulse->error();
        server.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request& request, httplib::Response& res) {
            if (request.get_header_value("Authorization") == "Bearer sk-test" && request.files.count("file"))
                ++uploads;
            res.set_content(std::string(R"({"text":")") + recognised + "\"}", "application/json");
        });
        server.start();

        clipboard = std::make_unique<TestSupport::ChildProcess>(
            std::vector<std::string>{"wl-copy", "--foreground", "user text"}, env);
        ASSERT_TRUE(InProcess::spin([&] { return clipboardText() == "user text"; }, 10s)) << "wl-copy set nothing";

        dictation = std::make_unique<DesktopTesting::InProcessDictation>(DesktopTesting::InProcessDictationOptions{
            .pulseServer = pulse->address(), .baseURL = server.url("/v1"), .caBundle = server.caBundle(),
            .folder = folder.path()});
        ASSERT_TRUE(dictation->start()) << dictation->error();
        ASSERT_TRUE(Platform::Linux::onWayland(dictation->desktop().session)) << "the session was not seen as Wayland";
        env = sway->environment();  // with the dictation's runtime folder
        // sway runs as another user: its binding's edges come back here, and the
        // command runs as this user, as a user's own compositor would run it.
        ASSERT_TRUE(sway->bindToCaller("F12", [this](bool pressed) {
            std::lock_guard lock(mutex);
            triggers.push_back(std::make_unique<TestSupport::ChildProcess>(
                std::vector<std::string>{HUSHWRIGHT_KEY_SENDER, pressed ? "press" : "release"}, env));
        }));
    }

    // In the order that keeps every reader ahead of what it reads: the binding's thread
    // (it reaches `env`, `mutex` and `triggers`) first, then what runs in the session,
    // and the session itself last. Run after a failed SetUp too.
    void TearDown() override {
        if (sway) sway->endCallerBinding();
        dictation.reset();
        {
            std::lock_guard lock(mutex);
            triggers.clear();
        }
        clipboard.reset();
        pulse.reset();
        sway.reset();
    }

    using InProcess = DesktopTesting::InProcessDictation;

    // Holds the bound key while the microphone plays the speech; false when no recording started.
    void dictate() {
        ASSERT_TRUE(sway->keyboard().press(KEY_F12));
        ASSERT_TRUE(dictation->spin([&] { return dictation->controller().state() == State::recording; }, 10s))
            << "the press never started a recording: " << dictation->controller().statusMessage();
        ASSERT_TRUE(InProcess::play(*pulse, speech)) << "the server never read the speech";
        ASSERT_TRUE(sway->keyboard().release(KEY_F12));
        ASSERT_TRUE(dictation->waitForEnd()) << "the dictation never ended";
    }

    // The user's clipboard holds what it held before, for Wayland clients and,
    // after a paste into an XWayland window, for X clients too.
    void expectClipboardBack(const Receiver& receiver) {
        std::optional<std::string> board;
        if (receiver.onXWayland) {
            auto& x11 = dictation->desktop().board;
            EXPECT_EQ(x11.data(0, "UTF8_STRING", 1 << 16), "user text") << "XWayland's clipboard";
        }
        EXPECT_TRUE(InProcess::spin([&] { return (board = clipboardText()) == "user text"; }, 5s))
            << "the clipboard holds " << board.value_or("(nothing)");
    }

    std::optional<std::string> clipboardText() {
        TestSupport::ChildProcess paste({"wl-paste", "--no-newline"}, env);
        paste.closeInput();
        return paste.readAll(5s);
    }

    ModelFixtures::TemporaryFolder folder;
    std::unique_ptr<TestSupport::SwaySession> sway;
    std::vector<std::string> env;
    TestSupport::Speech speech;
    std::unique_ptr<TestSupport::PulseServer> pulse;
    TestSupport::LoopbackHttpsServer server;
    std::atomic<int> uploads{0};
    std::unique_ptr<TestSupport::ChildProcess> clipboard;
    std::unique_ptr<DesktopTesting::InProcessDictation> dictation;
    std::mutex mutex;
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> triggers;
};

TEST_F(WaylandDictation, EachFieldGetsExactlyTheTextThePasswordFieldNothingAndTheClipboardIsBack) {
    using VoiceCore::InsertionResult;
    // Native windows take the text through their field's editable text; the
    // XWayland one keeps the X11 road (the clipboard and a pasted shortcut).
    const Receiver receivers[] = {
        {"GTK 3", HUSHWRIGHT_GTK3_RECEIVER, false, InsertionResult::inserted, true},
        {"GTK 4", HUSHWRIGHT_GTK4_RECEIVER, false, InsertionResult::inserted, true},
        {"Qt 6", HUSHWRIGHT_INSERTION_RECEIVER, false, InsertionResult::inserted, true},
        {"GTK 3 on XWayland", HUSHWRIGHT_GTK3_RECEIVER, true, InsertionResult::inserted, true},
    };
    std::size_t dictations = 0;
    for (const auto& receiver : receivers) {
        SCOPED_TRACE(receiver.name);
        auto renv = receiver.onXWayland ? sway->x11Environment() : env;
        if (!receiver.onXWayland) {
            // Natively or not at all: a toolkit quietly falling back to XWayland would prove nothing.
            TestSupport::setVariable(renv, "GDK_BACKEND", "wayland");
            TestSupport::setVariable(renv, "QT_QPA_PLATFORM", "wayland");
        }
        TestSupport::setVariable(renv, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        TestSupport::ChildProcess child({receiver.program}, renv);
        ASSERT_TRUE(child.waitForLine("ready"));
        ASSERT_TRUE(sway->focusWindowOf(child.pid()));
        EXPECT_EQ(sway->windowShell(child.pid()), receiver.onXWayland ? "xwayland" : "xdg_shell");

        child.send("focus line");
        ASSERT_TRUE(child.waitForLine("focused:line"));
        ASSERT_NO_FATAL_FAILURE(dictate());
        ++dictations;
        ASSERT_NO_FATAL_FAILURE(
            DesktopTesting::expectLineDictation(*dictation, child, recognised, receiver.result, receiver.takesText, dictations));
        expectClipboardBack(receiver);

        child.send("focus password");
        ASSERT_TRUE(child.waitForLine("focused:password"));
        ASSERT_NO_FATAL_FAILURE(dictate());
        ++dictations;
        EXPECT_EQ(dictation->controller().lastText(), recognised) << "the text is kept for the user to copy";
        InProcess::spin([] { return false; }, 2s);
        EXPECT_EQ(child.nextLineStartingWith("password:", 200ms), std::nullopt) << "the password field got text";
        expectClipboardBack(receiver);
        child.send("quit");
        child.stop();
    }
    EXPECT_EQ(uploads.load(), int(dictations)) << "each dictation went to the recogniser once";
}

// The settings' sway lines run nothing: sway reports each binding, and the
// running copy takes the exact `nop` texts as the key's edges. The default
// key (right Alt, a modifier bound alone) and a combination both dictate.
TEST_F(WaylandDictation, TheSettingsNopLinesDictateThroughSwaysBindingEvents) {
    ASSERT_TRUE(dictation->hearsSwayBindings()) << "not subscribed to sway's binding events";
    // Each key pressed in order, released the other way round, with the modifier state a
    // hardware keyboard has after each edge (Control 4, Mod1 8): at the release of right
    // Alt, sway still sees Mod1 held.
    struct Held {
        std::uint32_t key;
        std::uint32_t modifiers;  // after its press; its release goes back to the one before
    };
    const struct {
        const char* key;
        std::vector<Held> held;
    } cases[] = {
        {"rightOption", {{KEY_RIGHTALT, 8}}},
        {"controlOptionSpace", {{KEY_LEFTCTRL, 4}, {KEY_LEFTALT, 12}, {KEY_SPACE, 12}}},
    };
    std::size_t dictations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto lines = Hushwright::compositorBindingLines(c.key, std::nullopt, {"/unused/hushwright-key"});
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(lines[0].compositor, "sway");
        for (const auto& line : lines[0].lines)
            ASSERT_TRUE(sway->command(line)) << line;

        TestSupport::ChildProcess child({HUSHWRIGHT_GTK3_RECEIVER}, sway->receiverEnvironment(false));
        ASSERT_TRUE(child.waitForLine("ready"));
        ASSERT_TRUE(sway->focusWindowOf(child.pid()));
        ASSERT_EQ(sway->windowShell(child.pid()), "xdg_shell");
        child.send("focus line");
        ASSERT_TRUE(child.waitForLine("focused:line"));

        for (const auto& held : c.held)
            ASSERT_TRUE(sway->keyboard().press(held.key) && sway->keyboard().modifiers(held.modifiers));
        ASSERT_TRUE(dictation->spin([&] { return dictation->controller().state() == State::recording; }, 10s))
            << "the press never started a recording: " << dictation->controller().statusMessage();
        ASSERT_TRUE(InProcess::play(*pulse, speech)) << "the server never read the speech";
        for (std::size_t i = c.held.size(); i-- > 0;)
            ASSERT_TRUE(sway->keyboard().release(c.held[i].key) &&
                        sway->keyboard().modifiers(i > 0 ? c.held[i - 1].modifiers : 0));
        ASSERT_TRUE(dictation->waitForEnd()) << "the dictation never ended";
        ++dictations;
        ASSERT_NO_FATAL_FAILURE(DesktopTesting::expectLineDictation(
            *dictation, child, recognised, VoiceCore::InsertionResult::inserted, true, dictations));
        child.send("quit");
        child.stop();
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(triggers.empty()) << "a sender ran: the key went through an exec binding";
}

} // namespace

#endif
