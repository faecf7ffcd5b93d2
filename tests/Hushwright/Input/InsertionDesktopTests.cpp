// Insertion into a real Qt application under a private X display, window
// manager and accessibility bus, through the Linux backends.

#include "Hushwright/App/FnInputFixture.h"
#include "Hushwright/Input/DictationInputSession.h"
#include "Hushwright/Input/SafeInsertion.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/MainQueue.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

#ifdef HUSHWRIGHT_INSERTION_RECEIVER

using Hushwright::InputTarget;
using Hushwright::SafeInsertion;
using Hushwright::SelectionInsertionEnvironment;
using VoiceCore::InputDiagnostic;
using Code = VoiceCore::InputDiagnostic::Code;
using namespace std::chrono_literals;

namespace {

struct DesktopInsertion : ::testing::Test {
    std::unique_ptr<TestSupport::DesktopSession> session;
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    std::unique_ptr<Platform::AtspiAccessibility> accessibility;
    std::unique_ptr<Platform::X11Workspace> workspace;
    std::unique_ptr<Platform::X11Pasteboard> board;
    std::unique_ptr<Platform::X11SyntheticInput> input;
    std::unique_ptr<Hushwright::InputServices> services;
    Platform::RunLoopMainQueue queue;
    std::vector<InputDiagnostic> seen;

    void SetUp() override {
        session = std::make_unique<TestSupport::DesktopSession>();
        ASSERT_TRUE(session->ready()) << session->error();
        session->useInThisProcess();
        ASSERT_TRUE(session->setClipboard("user text"));
        receiver = session->startReceiver(HUSHWRIGHT_INSERTION_RECEIVER);
        ASSERT_TRUE(receiver->waitForLine("ready")) << "the receiver did not start";
        accessibility = std::make_unique<Platform::AtspiAccessibility>();
        workspace = std::make_unique<Platform::X11Workspace>();
        board = std::make_unique<Platform::X11Pasteboard>();
        input = std::make_unique<Platform::X11SyntheticInput>();
        ASSERT_TRUE(workspace->connected() && board->connected() && input->connected());
        services = std::make_unique<Hushwright::InputServices>(
            Hushwright::InputServices{*accessibility, *workspace});
        ASSERT_TRUE(waitForTarget("AXTextField"))
            << "the receiver's line edit never became a permitted target";
    }
    void TearDown() override {
        // The clipboard owner goes before the display.
        board.reset();
        input.reset();
        workspace.reset();
        if (receiver)
            receiver->stop();
    }

    // Polls until the focused element of the receiver is permitted (or, with
    // `permitted` false, just found) and has `role`.
    bool waitForTarget(const std::string& role, bool permitted = true) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto t = InputTarget::capture(*services, false);
            if (t.processID == receiver->pid() && t.element &&
                t.element->attribute(Platform::AXAttribute::role).string() == role &&
                (t.permitted || !permitted))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool focus(const std::string& field, const std::string& role, bool permitted = true) {
        receiver->send("focus " + field);
        return receiver->waitForLine("focused:" + field) && waitForTarget(role, permitted);
    }
    SelectionInsertionEnvironment environment() {
        return SelectionInsertionEnvironment::system(*services, *board, *input);
    }
    std::unique_ptr<SafeInsertion> inserter(SelectionInsertionEnvironment env) {
        auto made = std::make_unique<SafeInsertion>(queue, std::move(env));
        made->onDiagnostic = [this](const InputDiagnostic& d) { seen.push_back(d); };
        return made;
    }
    SafeInsertion::Result paste(SafeInsertion& insertion, const std::string& text,
                                std::optional<InputTarget> target = std::nullopt) {
        auto future = insertion.paste(text, target ? *target : InputTarget::capture(*services, false),
                                      [] { return true; });
        EXPECT_TRUE(queue.runUntil([&] { return future.ready(); }, 30s));
        return future.outcome().value();
    }
    bool saw(Code code) const {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& d) { return d.code == code; });
    }
};

TEST_F(DesktopInsertion, ClipboardRouteDeliversExactTextAndRestoresTheUserClipboard) {
    auto insertion = inserter(environment());
    std::string expected;
    for (std::string text : {"こんにちは世界", "絵文字😀テスト👍🏽"}) {
        SCOPED_TRACE(text);
        seen.clear();
        expected += text;
        // The field shows the text at its caret: a confirmed insertion.
        EXPECT_EQ(paste(*insertion, text), SafeInsertion::Result::dispatched(SafeInsertion::Result::Receipt::confirmed));
        EXPECT_TRUE(receiver->waitForLine("line:" + expected, 5s));
        EXPECT_TRUE(saw(Code::clipboardRestored));
        EXPECT_EQ(session->readClipboard(), "user text");
    }
}

TEST_F(DesktopInsertion, AnImageOnTheClipboardIsBackAfterThePaste) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes \xff\xfe", 35);
    ASSERT_TRUE(session->setClipboard(png, "image/png"));
    auto insertion = inserter(environment());
    EXPECT_TRUE(paste(*insertion, "画像の上に貼り付け").isDispatched());
    EXPECT_TRUE(receiver->waitForLine("line:画像の上に貼り付け", 5s));
    EXPECT_TRUE(saw(Code::clipboardRestored));
    EXPECT_EQ(session->readClipboard("image/png"), png);
    auto targets = session->readClipboard("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("image/png"), std::string::npos);
}

TEST_F(DesktopInsertion, ACopyByAnotherDuringTheWaitIsPreserved) {
    auto env = environment();
    env.clipboardPaste->receipt = [](const InputTarget&, const std::string&) {
        return VoiceCore::PasteReceipt::none;
    };
    env.clipboardPaste->timeout = 4.0;
    auto insertion = inserter(env);
    insertion->onPasteDispatched = [&] {
        queue.postAfter(300ms, [&] { EXPECT_TRUE(session->setClipboard("copied meanwhile")); });
    };
    EXPECT_TRUE(paste(*insertion, "待機中").isDispatched());
    EXPECT_TRUE(saw(Code::clipboardExternalChangePreserved));
    EXPECT_EQ(session->readClipboard(), "copied meanwhile");
}

TEST_F(DesktopInsertion, UnsafeTargetsAndTextsAreRefused) {
    struct Case {
        const char* name;
        std::string field, role;
        std::string text;
        Code code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"password", "password", "AXTextField", "secret", Code::targetUnsafe,
         "保護された入力欄には自動入力しません"},
        {"read_only", "readonly", "AXTextField", "text", Code::targetUnsafe,
         "入力欄・カーソル位置を安全に確認できません。結果をコピーできます"},
        {"line_feed_into_line", "line", "AXTextField", "一行目\n二行目", Code::multilineTargetRequired,
         "改行やタブを含む結果は、複数行の入力欄を確認できた場合だけ自動入力します"},
        {"over_16384_units", "line", "AXTextField", std::string(16385, 'a'), Code::unicodeTextTooLong,
         "安全な一括入力の上限を超えています。結果をコピーできます"},
    };
    auto insertion = inserter(environment());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        ASSERT_TRUE(focus(c.field, c.role, false));
        EXPECT_EQ(paste(*insertion, c.text), SafeInsertion::Result::blocked(c.message));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().code, c.code);
        EXPECT_EQ(session->readClipboard(), "user text");
    }
    EXPECT_FALSE(receiver->lastLineStartingWith("password:", 500ms));
    EXPECT_FALSE(receiver->lastLineStartingWith("line:", 10ms));
}

TEST_F(DesktopInsertion, FocusMovedBetweenCaptureAndDelivery) {
    auto captured = InputTarget::capture(*services, false);
    ASSERT_TRUE(captured.permitted);
    ASSERT_TRUE(focus("multi", "AXTextArea"));
    auto insertion = inserter(environment());
    // The inserter alone refuses a target whose field lost the focus ...
    EXPECT_EQ(paste(*insertion, "古い入力先", captured),
              SafeInsertion::Result::blocked("入力先が変わったため、まだ入力していません"));
    EXPECT_TRUE(saw(Code::focusElementChanged));
    // ... while a dictation delivers into the field focused at delivery.
    ASSERT_TRUE(focus("line", "AXTextField"));
    Hushwright::DictationInputSession dictation(
        true, [] { return std::uint64_t{0}; }, {}, {}, {},
        [this](const InputDiagnostic& d) { seen.push_back(d); }, services.get());
    ASSERT_TRUE(focus("multi", "AXTextArea"));
    auto future = dictation.deliver("新しい入力先", true, false, *insertion);
    ASSERT_TRUE(queue.runUntil([&] { return future.ready(); }, 30s));
    EXPECT_TRUE(future.outcome().value().isDispatched());
    EXPECT_TRUE(receiver->waitForLine("multi:新しい入力先", 5s));
    EXPECT_FALSE(receiver->lastLineStartingWith("line:", 10ms));
}

TEST_F(DesktopInsertion, LinesIntoTheMultiLineField) {
    ASSERT_TRUE(focus("multi", "AXTextArea"));
    auto insertion = inserter(environment());
    EXPECT_TRUE(paste(*insertion, "一行目\n二行目\tタブ").isDispatched());
    EXPECT_TRUE(receiver->waitForLine("multi:一行目\\n二行目\tタブ", 5s));
    EXPECT_EQ(session->readClipboard(), "user text");
}

TEST_F(DesktopInsertion, UnicodeRouteTypesJapaneseExactly) {
    auto env = environment();
    env.clipboardPaste.reset();
    auto insertion = inserter(env);
    const std::string text = "日本語の入力テスト、かな・カナ・漢字 ABC 123";
    EXPECT_TRUE(paste(*insertion, text).isDispatched());
    EXPECT_TRUE(saw(Code::unicodeInputRequested));
    EXPECT_TRUE(receiver->waitForLine("line:" + text, 10s))
        << "last: " << (receiver->lines().empty() ? "" : receiver->lines().back());
    EXPECT_EQ(session->readClipboard(), "user text");
}

TEST_F(DesktopInsertion, ReceiverDyingDuringThePasteLosesNothing) {
    auto env = environment();
    env.clipboardPaste->timeout = 2.0;
    const pid_t target = receiver->pid();
    // The receiver dies the moment the keystroke is sent, before it reads anything.
    env.clipboardPaste->send = [&, base = env.clipboardPaste->send](std::int32_t pid) {
        ::kill(target, SIGKILL);
        return base(pid);
    };
    auto insertion = inserter(env);
    EXPECT_EQ(paste(*insertion, "届かない"), SafeInsertion::Result::dispatched(SafeInsertion::Result::Receipt::notTaken));
    EXPECT_TRUE(saw(Code::clipboardReceiptPending));
    receiver->stop(); // reaps it
    EXPECT_TRUE(insertion->recoverAfterDedicatedTargetExited(target));
    EXPECT_EQ(session->readClipboard(), "user text");
}

#if defined(HUSHWRIGHT_GUARDED_INSERTION) && defined(HUSHWRIGHT_FN_RECEIVERS)

// The application's road (capture at the key press, delivery through the
// dictation session, the receipt and a read-back) on a Qt event loop, run by a
// helper process so that a hung loop fails the case instead of blocking the run.
// GTK applications send accessibility events while their field changes; those
// reach the loop between our reads.
TEST(DesktopInsertionOnTheEventLoop, QtAndGtkFieldsReceiveTheTextAndTheLoopKeepsRunning) {
    namespace fs = std::filesystem;
    TestSupport::DesktopSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    ModelFixtures::TemporaryFolder root;
    const std::string text(Hushwright::FnInputFixture::fixedText); // the GTK receiver's "matched" text
    struct Case {
        const char* name;
        std::function<std::unique_ptr<TestSupport::ChildProcess>()> start;
    };
    const std::vector<Case> cases{
        {"qt_line_edit",
         [&] {
             auto receiver = session.startReceiver(HUSHWRIGHT_INSERTION_RECEIVER);
             EXPECT_TRUE(receiver->waitForLine("ready", 2min));
             return receiver;
         }},
        {"gtk_entry",
         [&] {
             // The receiver writes its verdict three folders above its executable.
             const fs::path bundle = root.path() / "PamuliFnReceiver.app";
             fs::copy(fs::path(HUSHWRIGHT_FN_RECEIVERS) / "gtk" / bundle.filename(), bundle,
                      fs::copy_options::recursive);
             return std::make_unique<TestSupport::ChildProcess>(
                 std::vector<std::string>{(bundle / "bin" / "Receiver").string()}, session.environment());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto receiver = c.start();
        TestSupport::ChildProcess road({HUSHWRIGHT_GUARDED_INSERTION, std::to_string(receiver->pid()), text},
                                       session.environment());
        const std::string output = road.readAll(3min);
        road.stop();
        receiver->stop();
        EXPECT_NE(output.find("captured\n"), std::string::npos) << "no permitted target: " << output;
        EXPECT_EQ(output.find("captured\n"), output.find("captured\ndispatched\nvalue:" + text + "\n"))
            << "the road stopped part way (a hung loop ends here after minutes): " << output;
    }
    std::ifstream verdict(root.path() / "receiver.json");
    const std::string written{std::istreambuf_iterator<char>(verdict), {}};
    EXPECT_NE(written.find("\"matched\":true"), std::string::npos) << written;
}

#endif

} // namespace

#endif
