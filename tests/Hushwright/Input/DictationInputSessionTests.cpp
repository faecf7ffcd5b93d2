/*
 * Takes a dictation session from its start to the paste, running the insertion code on a fake
 * desktop, clipboard and key sender and on a virtual clock. Building a session captures the input
 * target and the user's activity at once; deliver() later captures afresh, compares, and pastes
 * through SafeInsertion. Tests therefore arrange the desktop before makeSession() and change it,
 * or record activity in `trace`, between the two calls. What happened is read from the diagnostics
 * gathered in `seen`, from the clipboard and its write count, and from the pastes sent.
 */
#include "Hushwright/Input/DictationInputSession.h"
#include "Platform/ManualMainQueue.h"
#include "VoiceCore/InputActivityTrace.h"
#include "support/FakeDesktop.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

using Hushwright::DictationInputSession;
using Hushwright::SafeInsertion;
using Hushwright::SelectionInsertionEnvironment;
using VoiceCore::InputActivityObservation;
using VoiceCore::InputDiagnostic;
using Code = VoiceCore::InputDiagnostic::Code;
using namespace std::chrono_literals;

namespace {

constexpr std::int32_t pid = 4242;

struct SessionFixture : ::testing::Test {
    Platform::ManualMainQueue queue;
    TestSupport::FakeDesktop desktop;
    TestSupport::FakePasteboard board;
    TestSupport::FakeSyntheticInput input;
    VoiceCore::InputActivityTrace trace;
    std::vector<InputDiagnostic> seen;
    // Declared last and so destroyed first, before the queue and the fakes it works on.
    std::unique_ptr<SafeInsertion> insertion;

    void SetUp() override {
        desktop.addApplication(pid, "org.example.Notes");
        // Counts as another program's copy: `board.writes` stays 0 until the insertion itself
        // writes.
        board.copyTextByOther("user text");
        // The receiver reads the text; its caret moves by five UTF-16 units.
        input.onPaste = [this](std::int32_t to) {
            board.readText();
            desktop.application(to).field->setRange(Platform::AXAttribute::selectedTextRange, {5, 0});
        };
        insertion = std::make_unique<SafeInsertion>(
            queue, SelectionInsertionEnvironment::system(desktop.services(), board, input));
    }
    // The capture happens in the constructor, so a session from here has already put one
    // `captured` entry into `seen`. Without a snapshot source the session has only the epoch
    // number to compare.
    DictationInputSession makeSession(bool automatic = true, bool withSnapshot = true) {
        return DictationInputSession(
            automatic, [this] { return trace.snapshot().epoch; }, {},
            withSnapshot
                ? std::function<VoiceCore::InputActivitySnapshot()>([this] { return trace.snapshot(); })
                : std::function<VoiceCore::InputActivitySnapshot()>{},
            [this](VoiceCore::InputActivitySnapshot since) { return trace.report(since); },
            [this](const InputDiagnostic& d) { seen.push_back(d); }, &desktop.services());
    }
    SafeInsertion::Result deliver(const DictationInputSession& session, bool automatic, bool retry) {
        // The text is five UTF-16 units long, the distance the onPaste hook moves the caret; the
        // two must agree for the receiver to look as if it took the text.
        return TestSupport::settleOnVirtualClock(queue,
                                                 session.deliver("こんにちは", automatic, retry, *insertion));
    }
    // Leaves out the focusMatched entries, which `seen` holds as well.
    std::vector<Code> codes() const { return TestSupport::outcomeCodes(seen); }
};

TEST_F(SessionFixture, CaptureReportsOneDiagnostic) {
    // Recorded before the session exists, so the capture stores epoch 1 and not 0.
    trace.record(InputActivityObservation::Kind::keyDown, InputActivityObservation::Origin::otherProcess,
                 false);
    auto session = makeSession();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].stage, InputDiagnostic::Stage::capture);
    EXPECT_EQ(seen[0].code, Code::captured);
    EXPECT_EQ(seen[0].automaticInputEnabled, true);
    EXPECT_EQ(seen[0].activityAtCapture, 1u);
    EXPECT_EQ(seen[0].trusted, true);
    EXPECT_TRUE(seen[0].target);
    EXPECT_EQ(session.target->processID, pid);
}

TEST_F(SessionFixture, DeliversThroughTheClipboard) {
    auto session = makeSession();
    EXPECT_TRUE(deliver(session, true, false).isDispatched());
    EXPECT_EQ(codes(), (std::vector<Code>{Code::captured, Code::handoffReady, Code::pasteRequested,
                                          Code::clipboardRestored}));
    EXPECT_EQ(board.readText(), "user text");
}

// Each target capture is a round of AT-SPI trips to the receiving
// application. The capture at the delivery's start is also the paste's first
// focus check; the checks before the clipboard write and before the key read
// afresh, and so does the receipt.
TEST_F(SessionFixture, ADeliveryCapturesTheTargetOncePerCheck) {
    auto session = makeSession();
    auto& system = *desktop.accessibility.system;
    const auto focusReads = [&] { return system.readsOf[std::string(Platform::AXAttribute::focusedElement)]; };
    // Read after makeSession(), whose own capture is not to count.
    const int before = focusReads();
    ASSERT_TRUE(deliver(session, true, false).isDispatched());
    EXPECT_EQ(focusReads() - before, 4);
    // The trail still shows every focus check.
    const auto matched = std::count_if(seen.begin(), seen.end(), [](const InputDiagnostic& d) {
        return d.stage == InputDiagnostic::Stage::revalidation && d.code == Code::focusMatched;
    });
    // One fewer than the reads: the receipt reads the focus too but reports no focus match.
    EXPECT_EQ(matched, 3);
}

// Every capture of a delivery starts its focus search at the field found
// before it: the delivery's own at the one the recording started in.
TEST_F(SessionFixture, EveryCaptureOfADeliveryStartsAtTheFieldFoundBefore) {
    auto session = makeSession();
    auto& hints = desktop.accessibility.system->focusHints;
    // Drops the hint left by the session's own capture, so that the four counted belong to the
    // delivery.
    hints.clear();
    ASSERT_TRUE(deliver(session, true, false).isDispatched());
    // The delivery's capture, the checks before the clipboard write and the key, the receipt.
    ASSERT_EQ(hints.size(), 4u);
    for (std::size_t i = 0; i < hints.size(); ++i)
        EXPECT_TRUE(Platform::sameElement(hints[i], desktop.application(pid).field)) << i;
}

// A focus change right after the delivery's capture is caught before the
// clipboard is touched: into another application, or into a second field of
// the same window (where the hinted field no longer holds the focus).
TEST_F(SessionFixture, FocusMovedAfterTheDeliveryCaptureKeepsTheClipboard) {
    using Platform::AXAttribute::focusedElement;
    // Adding an application also brings it to the front, so the loop below has to put the first
    // one back.
    auto& other = desktop.addApplication(77, "org.example.Other");
    auto& own = desktop.application(pid);
    // A full text field of the same process and window, with a caret and a settable value: it
    // could take a paste, so its identity is what must cause the refusal.
    auto second = std::make_shared<TestSupport::FakeAXElement>(pid);
    second->setString(Platform::AXAttribute::role, "AXTextField");
    second->setBackLink(Platform::AXAttribute::parent, own.window);
    second->setBackLink(Platform::AXAttribute::window, own.window);
    second->setRange(Platform::AXAttribute::selectedTextRange, {0, 0});
    second->settable[std::string(Platform::AXAttribute::value)] = {Platform::AXError::success, true};
    struct Case {
        const char* name;
        std::function<void()> move;
    };
    const Case cases[] = {
        {"another application's field",
         [&] { desktop.accessibility.system->setElement(focusedElement, other.field); }},
        {"a second field of the same window",
         [&] {
             // The focus is named in three places, system, application and window; they must
             // agree, or a search could still end at the old field.
             for (const auto& holder : {desktop.accessibility.system, own.app, own.window})
                 holder->setElement(focusedElement, second);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.bringToFront(pid);
        for (const auto& holder : {own.app, own.window})
            holder->setElement(focusedElement, own.field);
        auto session = makeSession();
        int captures = 0;
        // Set after the session is built, so that its reads are not counted. Reads 1 and 2 belong
        // to the delivery's capture; the third opens the next one, and `==` makes the move happen
        // once.
        desktop.workspace.onFrontRead = [&] {
            // Two frontmost reads per capture: the second capture sees the other field.
            if (++captures == 3)
                c.move();
        };
        auto result = deliver(session, true, false);
        // The hook refers to locals of this pass and must not outlive them.
        desktop.workspace.onFrontRead = nullptr;
        EXPECT_FALSE(result.isDispatched());
        EXPECT_TRUE(input.pastes.empty());
        EXPECT_EQ(board.readText(), "user text");
        // The text alone would not show a write that was restored; the count does.
        EXPECT_EQ(board.writes, 0);
    }
}

TEST_F(SessionFixture, AutomaticInputOffOrRetry) {
    struct Case {
        bool automatic, retry;
        Code code;
        std::string message;
    };
    // With automatic input off, a retry gets its own message rather than the general one. Both are
    // refused without looking at the target, which the zero frontmost reads show.
    for (const auto& c :
         {Case{false, false, Code::automaticInputOff,
               "自動入力がオフです。設定の「録音後に自動入力」をオンにしてください"},
          Case{false, true, Code::retryRequiresManualInput, "再試行の結果は、確認してコピーしてください"}}) {
        seen.clear();
        auto session = makeSession(c.automatic);
        auto front = desktop.workspace.frontPID;
        int captures = 0;
        desktop.workspace.onFrontRead = [&] { ++captures; };
        EXPECT_EQ(deliver(session, c.automatic, c.retry), SafeInsertion::Result::blocked(c.message));
        desktop.workspace.onFrontRead = nullptr;
        EXPECT_EQ(captures, 0);
        EXPECT_EQ(codes(), (std::vector<Code>{Code::captured, Code::handoffReady, c.code}));
        EXPECT_TRUE(input.pastes.empty());
        desktop.workspace.frontPID = front;
    }
}

TEST_F(SessionFixture, RetryWithAutomaticInputIsDelivered) {
    // A retry is no bar by itself: with automatic input on it is pasted like a first result.
    auto session = makeSession();
    EXPECT_TRUE(deliver(session, true, true).isDispatched());
}

TEST_F(SessionFixture, NoFrontmostApplicationAtDelivery) {
    auto session = makeSession();
    // No application is in front any more. The session still holds the target from its start, but
    // does not fall back on it.
    desktop.workspace.frontPID.reset();
    EXPECT_EQ(deliver(session, true, false), SafeInsertion::Result::blocked("入力先を確認できません"));
    EXPECT_EQ(codes().back(), Code::targetMissing);
}

// A recording that started in a protected field whose focus then went to
// something without a text role (a lone Alt opened the menu, say): a blind
// paste there would be the password field's text going out. Copy only.
TEST_F(SessionFixture, ATargetProtectedAtTheStartIsNeverPastedBlind) {
    auto& field = *desktop.application(pid).field;
    field.setString(Platform::AXAttribute::subrole, "AXSecureTextField");
    auto session = makeSession();
    ASSERT_TRUE(session.target->diagnosticEvidence->secure);
    // From here the live field no longer tells of a password, and a fresh capture counts it as
    // blind. The refusal has to come from the `secure` evidence the session kept from its start.
    field.attributes.erase(std::string(Platform::AXAttribute::subrole));
    field.setString(Platform::AXAttribute::role, "AT-SPI:filler");
    ASSERT_TRUE(Hushwright::InputTarget::capture(desktop.services(), false).blind);
    EXPECT_EQ(deliver(session, true, false),
              SafeInsertion::Result::blocked(std::string(Hushwright::InputTargetMessages::secure)));
    EXPECT_EQ(codes().back(), Code::targetUnsafe);
    EXPECT_TRUE(input.pastes.empty());
    EXPECT_EQ(board.writes, 0);
}

TEST_F(SessionFixture, SwitchedApplicationIsNotedAndTheNewTargetGetsTheText) {
    auto session = makeSession();
    desktop.addApplication(77, "org.example.Other");
    trace.record(InputActivityObservation::Kind::foregroundChanged, InputActivityObservation::Origin::monitor,
                 false);
    EXPECT_TRUE(deliver(session, true, false).isDispatched());
    auto c = codes();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[2], Code::retargetedAtDelivery);
    // Index 2 is the same entry in `seen` and in codes(), as no focus match comes before it.
    // Activity went from 0 at capture to 1 at delivery, and the report lists that one event.
    const auto& moved = seen[2];
    EXPECT_EQ(moved.target->pid, 77);
    EXPECT_EQ(moved.activityAtCapture, 0u);
    EXPECT_EQ(moved.activityAtDelivery, 1u);
    ASSERT_TRUE(moved.activityReport);
    EXPECT_EQ(moved.activityReport->observations.size(), 1u);
    // The text follows the focus at delivery: it goes to 77, not to the application the recording
    // started in.
    EXPECT_EQ(input.pastes.at(0).first, 77);
}

TEST_F(SessionFixture, KeyPressJustBeforeThePasteRefusesWithAFreshReport) {
    auto session = makeSession();
    // The key press lands after the clipboard was prepared, before the keystroke.
    auto env = SelectionInsertionEnvironment::system(desktop.services(), board, input);
    // Copied, so that the replacement can call the original without calling itself. Its first call
    // comes before the clipboard write and its second before the key, which is where the trace
    // changes.
    auto base = env.clipboardPaste->composition;
    int calls = 0;
    env.clipboardPaste->composition = [&, base](const Hushwright::InputTarget& t) {
        if (++calls == 2)
            trace.record(InputActivityObservation::Kind::keyDown,
                         InputActivityObservation::Origin::otherProcess, false);
        return base(t);
    };
    // Built anew, so that the insertion works with the changed environment and not the one from
    // SetUp.
    insertion = std::make_unique<SafeInsertion>(queue, env);
    auto result = deliver(session, true, false);
    EXPECT_EQ(result.message, "入力先または操作状態が変わったため、貼り付けていません");
    EXPECT_EQ(seen.back().code, Code::authorizationChanged);
    ASSERT_TRUE(seen.back().activityReport);
    // The report already covers the key press made during the delivery, so it was drawn up at the
    // refusal and not at the start.
    EXPECT_EQ(seen.back().activityReport->current.epoch, trace.snapshot().epoch);
    EXPECT_TRUE(input.pastes.empty());
    EXPECT_EQ(board.readText(), "user text");
}

TEST_F(SessionFixture, WithoutASnapshotSourceTheEpochIsRead) {
    auto session = makeSession(true, false);
    EXPECT_FALSE(session.captureActivity);
    // The epoch alone gives this away: a key press in the same application is noted under the same
    // code as a switch to another one. Activity before the delivery is noted and the text still
    // goes out; activity during it, as in the test above, refuses the paste.
    trace.record(InputActivityObservation::Kind::keyDown, InputActivityObservation::Origin::otherProcess,
                 false);
    EXPECT_TRUE(deliver(session, true, false).isDispatched());
    EXPECT_EQ(codes()[2], Code::retargetedAtDelivery);
    // A report needs the snapshot it starts from, and this session has none.
    EXPECT_FALSE(seen[2].activityReport);
}

} // namespace
