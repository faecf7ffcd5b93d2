// Whole dictations into programs people dictate into, on an X11 desktop
// of the test's own (Xvfb, openbox, its own session and accessibility buses):
// the application's controller and desktop services in this process
// (InProcessDictation), the recording key pressed and released through XTEST,
// the speech played by a PulseAudio server of the test's, recognition by a
// loopback service. What a program shows is read back through AT-SPI by a
// reader of the test's own, or from the document the program saves; the
// user's clipboard must hold what it held before. Each program starts once
// per test and takes that test's cases in turn.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Hushwright/App/InProcessDictation.h"
#include "Hushwright/App/LoopbackDictation.h"
#include "Hushwright/UI/QmlHarness.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"
#include "support/RealPrograms.h"
#include "support/XTestKeySender.h"

namespace {

using namespace std::chrono_literals;
using InProcess = DesktopTesting::InProcessDictation;
using State = InProcess::State;
using Key = Hushwright::RecordingKey;
using TestSupport::RealProgram;
using TestSupport::roleOf;
using TestSupport::textOf;
using VoiceCore::InsertionResult;

constexpr const char* recognised = "今日はいい天気です";
constexpr const char* userClipboard = "user text";

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    auto text = all.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class RealPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ready()) << session.error();
        session.useInThisProcess();
        Hushwright::UI::qmltest::ensureApplication();
        ASSERT_NO_FATAL_FAILURE(rig.start(folder.path(), recognised));
        ASSERT_TRUE(keys.connected());
        startDictation(Key::rightOption);
    }

    void TearDown() override {
        dictation.reset();
        if (program) program->stop();
    }

    // The controller on the desktop, watching `key`; a new one replaces the last.
    void startDictation(Key key) {
        dictation.reset();
        auto options = rig.options(folder.path() / ("controller" + std::to_string(++controllers)));
        options.shortcut = key;
        dictation = std::make_unique<InProcess>(std::move(options));
        ASSERT_TRUE(dictation->start()) << dictation->error();
        shortcut = key;
    }

    void launch(RealProgram which) {
        if (program) program->stop();
        const auto place = folder.path() / ("program" + std::to_string(++programs));
        std::filesystem::create_directories(place);
        started = TestSupport::prepareProgram(which, place);
        program = std::make_unique<TestSupport::ChildProcess>(started.argv, started.environmentFor(session));
        ASSERT_TRUE(program->running());
    }

    std::string focused() { return TestSupport::focusedObject(session, started.application); }

    // Waits until the focused object's line satisfies `wanted`; the last line read.
    std::string waitFocused(const std::function<bool(const std::string&)>& wanted, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string seen = focused();
        while (!wanted(seen) && std::chrono::steady_clock::now() < deadline) {
            InProcess::spin([] { return false; }, 200ms);
            seen = focused();
        }
        return seen;
    }

    // One dictation with the recording key held over the speech.
    void dictate() {
        const bool combination = shortcut == Key::controlOptionSpace;
        const std::vector<unsigned long> held =
            combination ? std::vector<unsigned long>{XK_Control_L, XK_Alt_L, XK_space} : std::vector<unsigned long>{XK_Alt_R};
        for (auto k : held) keys.press(k);
        ASSERT_TRUE(InProcess::spin([&] { return dictation->controller().state() == State::recording; }, 10s))
            << "the recording key never started a recording: " << dictation->controller().statusMessage();
        ASSERT_TRUE(rig.play()) << "the server never read the speech";
        for (auto k = held.rbegin(); k != held.rend(); ++k) keys.release(*k);
        ASSERT_TRUE(dictation->waitForEnd()) << "the dictation never ended";
        EXPECT_EQ(dictation->controller().lastText(), recognised);
    }

    // The clipboard holds the user's text again (a restore may come a moment after the end).
    void expectClipboardBack() {
        std::optional<std::string> now;
        InProcess::spin(
            [&] {
                now = session.readClipboard();
                return now == userClipboard;
            },
            10s);
        EXPECT_EQ(now.value_or("(nothing)"), userClipboard) << "the user's clipboard; " << why();
    }

    InsertionResult lastResult() {
        auto rows = dictation->storedRecords();
        return rows.empty() ? InsertionResult::notAttempted : rows[0].insertionResult;
    }

    // What the controller saw of the target, for a failure's message.
    std::string why() {
        return dictation->controller().statusMessage() + "\n" + dictation->controller().inputDiagnosticJSON();
    }

    // The text is nowhere in `seen`, the dictation was not delivered, and the user's clipboard is back.
    void expectRefused(const std::string& seen) {
        SCOPED_TRACE("the focus: " + seen);
        EXPECT_EQ(textOf(seen).find(recognised), std::string::npos);
        EXPECT_NE(lastResult(), InsertionResult::inserted) << why();
        EXPECT_NE(lastResult(), InsertionResult::pasteSentUnverified) << why();
        expectClipboardBack();
    }

    // The page's fields in Tab order, each dictated into in turn.
    struct Field {
        const char* name;
        bool takesText;
    };
    void dictateIntoFields(const std::vector<Field>& fields) {
        for (const auto& f : fields) {
            SCOPED_TRACE(f.name);
            const std::string mark = std::string("|") + f.name + "|";
            auto named = [&](const std::string& l) { return l.find(mark) != std::string::npos; };
            auto seen = waitFocused(named, 90s);
            ASSERT_TRUE(named(seen)) << "the focus is on " << seen;
            // A browser just started answers the accessibility bus slowly for a few seconds
            // (on a loaded machine past the re-checks' time-outs, which then refuse the paste).
            if (&f == &fields.front())
                InProcess::spin([] { return false; }, 5s);
            ASSERT_TRUE(session.setClipboard(userClipboard));
            dictate();
            if (f.takesText) {
                seen = waitFocused([](const std::string& l) { return textOf(l) == recognised; }, 10s);
                EXPECT_EQ(textOf(seen), recognised) << seen << "; " << why();
                expectClipboardBack();
            } else {
                seen = focused();
                EXPECT_TRUE(named(seen)) << "the focus moved to " << seen;
                expectRefused(seen);
            }
            if (&f != &fields.back())
                keys.tap(XK_Tab);
        }
    }

    TestSupport::DesktopSession session;
    ModelFixtures::TemporaryFolder folder;
    DesktopTesting::LoopbackDictation rig;
    std::unique_ptr<InProcess> dictation;
    Key shortcut = Key::rightOption;
    int controllers = 0, programs = 0;
    TestSupport::XTestKeySender keys{session.displayName()};
    TestSupport::ProgramLaunch started;
    std::unique_ptr<TestSupport::ChildProcess> program;
};

// Their views show the text to AT-SPI, which reads it back.
TEST_F(RealPrograms, EditorsThatShowTheirTextGetItExactlyAndTheClipboardBack) {
    const struct {
        const char* name;
        RealProgram program;
        const char* role;  // its view's
        std::chrono::seconds start;
    } editors[] = {
        {"gedit", RealProgram::gedit, "text", 60s},
        {"Mousepad", RealProgram::mousepad, "text", 60s},
        {"LibreOffice Writer", RealProgram::writer, "paragraph", 120s},
    };
    for (const auto& e : editors) {
        SCOPED_TRACE(e.name);
        launch(e.program);
        auto seen = waitFocused([&](const std::string& l) { return roleOf(l) == e.role; }, e.start);
        ASSERT_EQ(roleOf(seen), e.role) << seen;
        ASSERT_TRUE(session.setClipboard(userClipboard));
        dictate();
        seen = waitFocused([](const std::string& l) { return textOf(l) == recognised; }, 15s);
        EXPECT_EQ(textOf(seen), recognised) << seen << "; " << why();
        expectClipboardBack();
    }
}

// Their views say nothing of their text: the paste goes blind, and the saved document shows what landed.
TEST_F(RealPrograms, EditorsThatHideTheirTextTakeThePasteAndSaveIt) {
    const struct {
        const char* name;
        RealProgram program;
    } editors[] = {
        {"KWrite with a document", RealProgram::kwrite},
        {"GNOME Text Editor", RealProgram::gnomeTextEditor},
    };
    for (const auto& e : editors) {
        SCOPED_TRACE(e.name);
        launch(e.program);
        auto seen = waitFocused([](const std::string& l) { return roleOf(l) != "absent"; }, 60s);
        ASSERT_NE(roleOf(seen), "absent") << started.application << " never showed on the accessibility bus";
        // Its window maps a moment after it joins the bus.
        InProcess::spin([] { return false; }, 3s);
        ASSERT_TRUE(session.setClipboard(userClipboard));
        dictate();
        expectClipboardBack();
        keys.press(XK_Control_L);
        keys.tap(XK_s);
        keys.release(XK_Control_L);
        std::string saved;
        InProcess::spin(
            [&] {
                saved = fileText(started.document);
                return saved == recognised;
            },
            15s);
        EXPECT_EQ(saved, recognised);
    }
}

// A lone Alt opens Firefox's menu bar on its release unless Firefox saw another key meanwhile.
TEST_F(RealPrograms, FirefoxTakesTheTextInEveryFieldButThePasswordWithEitherKey) {
    for (Key key : {Key::rightOption, Key::controlOptionSpace}) {
        SCOPED_TRACE(key == Key::rightOption ? "right Alt" : "Ctrl+Alt+Space");
        startDictation(key);
        launch(RealProgram::firefox);
        dictateIntoFields({{"area", true}, {"line", true}, {"editable", true}, {"password", false}});
    }
}

// Its fields offer no EditableText: the paste goes in and the text is read back.
TEST_F(RealPrograms, ChromiumTakesTheTextInEveryFieldButThePassword) {
    launch(RealProgram::chromium);
    dictateIntoFields({{"area", true}, {"line", true}, {"editable", true}, {"password", false}});
}

// With its menu open the paste key would operate the menu: the focus is no target.
TEST_F(RealPrograms, FirefoxsOpenMenuIsRefusedAndTheClipboardUntouched) {
    startDictation(Key::controlOptionSpace);
    launch(RealProgram::firefox);
    auto seen = waitFocused([](const std::string& l) { return l.find("|area|") != std::string::npos; }, 90s);
    ASSERT_NE(seen.find("|area|"), std::string::npos) << seen;
    keys.tap(XK_F10);
    seen = waitFocused([](const std::string& l) { return roleOf(l) == "menu"; }, 15s);
    ASSERT_EQ(roleOf(seen), "menu") << seen;
    ASSERT_TRUE(session.setClipboard(userClipboard));
    dictate();
    expectRefused(seen);
    keys.tap(XK_Escape);
    seen = waitFocused([](const std::string& l) { return l.find("|area|") != std::string::npos; }, 15s);
    EXPECT_EQ(textOf(seen), "") << seen;
}

} // namespace
