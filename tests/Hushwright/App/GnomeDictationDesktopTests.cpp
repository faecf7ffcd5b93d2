// Whole dictations on Debian 12's GNOME compositor, headless: mutter with
// XWayland and the accessibility bus, the application's controller and
// desktop services in this process (only its HTTP client trusts the loopback
// recogniser's test certificate), the microphone a PulseAudio pipe source
// playing Japanese speech. GNOME 43 has no global-shortcuts portal, and mutter
// alone runs no GNOME Shell to honour a custom shortcut, so the test runs the
// command such a shortcut runs, `hushwright-key toggle`, itself:
// once to start, once to stop. The native GTK 3 and GTK 4 fields take the text
// through their editable text; a password field takes nothing. The receivers'
// text is read from their own output, never over AT-SPI from here.

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <chrono>

#include "Hushwright/UI/QmlHarness.h"
#include "InProcessDictation.h"
#include "LineDictationChecks.h"
#include "LoopbackDictation.h"
#include "support/ModelFixtures.h"
#include "support/MutterSession.h"

#if defined(HUSHWRIGHT_KEY_SENDER) && defined(HUSHWRIGHT_GTK3_RECEIVER) && defined(HUSHWRIGHT_GTK4_RECEIVER)

namespace {

using namespace std::chrono_literals;
using InProcess = DesktopTesting::InProcessDictation;
using State = InProcess::State;

constexpr const char* recognised = "今日はいい天気です";

class GnomeDictation : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = TestSupport::MutterSession::unavailableReason()) GTEST_SKIP() << *why;
        gnome = std::make_unique<TestSupport::MutterSession>(
            TestSupport::MutterSessionOptions{.xwayland = true, .accessibility = true});
        ASSERT_TRUE(gnome->running()) << gnome->error();
        gnome->exportToEnvironment();
        Hushwright::UI::qmltest::ensureApplication();
        ASSERT_NO_FATAL_FAILURE(rig.start(folder.path(), recognised));
        dictation = std::make_unique<InProcess>(rig.options(folder.path()));
        ASSERT_TRUE(dictation->start()) << dictation->error();
        const auto& session = dictation->desktop().session;
        ASSERT_TRUE(Platform::Linux::onWayland(session) && session.compositor == Platform::Linux::Compositor::gnome)
            << "the session was not seen as GNOME on Wayland";
    }

    void TearDown() override { dictation.reset(); }

    // What the desktop's custom shortcut runs on each press.
    std::string toggle() {
        return DesktopTesting::runShortcutCommand(std::string(HUSHWRIGHT_KEY_SENDER) + " toggle", gnome->environment());
    }

    // Starts a recording with the toggle, plays the speech, stops it with the toggle.
    void dictate() {
        const auto said = toggle();
        EXPECT_EQ(said, "exit 0\n");
        ASSERT_TRUE(InProcess::spin([&] { return dictation->controller().state() == State::recording; }, 10s))
            << "the toggle never started a recording: " << said << dictation->controller().statusMessage()
            << (dictation->controller().isBusy() ? " (busy)" : "");
        ASSERT_TRUE(rig.play()) << "the server never read the speech";
        EXPECT_EQ(toggle(), "exit 0\n");
        ASSERT_TRUE(dictation->waitForEnd()) << "the dictation never ended";
    }

    ModelFixtures::TemporaryFolder folder;
    std::unique_ptr<TestSupport::MutterSession> gnome;
    DesktopTesting::LoopbackDictation rig;
    std::unique_ptr<InProcess> dictation;
};

TEST_F(GnomeDictation, TheToggleCommandDictatesIntoNativeGtkFieldsThroughTheirEditableText) {
    using VoiceCore::InsertionResult;
    const struct {
        const char* name;
        const char* program;
        InsertionResult result;
        bool takesText;
    } receivers[] = {
        {"GTK 3", HUSHWRIGHT_GTK3_RECEIVER, InsertionResult::inserted, true},
        {"GTK 4", HUSHWRIGHT_GTK4_RECEIVER, InsertionResult::inserted, true},
    };
    std::size_t dictations = 0;
    for (const auto& [name, program, result, takesText] : receivers) {
        SCOPED_TRACE(name);
        auto env = gnome->environment();
        env.push_back("GDK_BACKEND=wayland");
        TestSupport::ChildProcess child({program}, env);
        ASSERT_TRUE(child.waitForLine("ready"));
        // mutter gives a new window the focus of its own accord, a moment after it maps:
        // a key goes again until the field shows it, and is taken back.
        bool focused = false;
        for (int attempt = 0; attempt < 20 && !focused; ++attempt) {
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
        ASSERT_NO_FATAL_FAILURE(
            DesktopTesting::expectLineDictation(*dictation, child, recognised, result, takesText, dictations));

        child.send("focus password");
        ASSERT_TRUE(child.waitForLine("focused:password"));
        ASSERT_NO_FATAL_FAILURE(dictate());
        ++dictations;
        InProcess::spin([] { return false; }, 2s);
        EXPECT_EQ(child.nextLineStartingWith("password:", 200ms), std::nullopt) << "the password field got text";
        child.send("quit");
        child.stop();
    }
}

} // namespace

#endif
