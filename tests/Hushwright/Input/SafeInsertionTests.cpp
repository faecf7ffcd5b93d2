#include "Hushwright/Input/RefusalStatus.h"
#include "Hushwright/Input/SafeInsertion.h"
#include "Platform/ManualMainQueue.h"
#include "VoiceCore/WordCharacter.h"
#include "support/FakeDesktop.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using Hushwright::InputTarget;
using Hushwright::SafeInsertion;
using Hushwright::SelectionInsertionEnvironment;
using TestSupport::FakeDesktop;
using TestSupport::FakePasteboard;
using TestSupport::FakeSyntheticInput;
using VoiceCore::InputCompositionState;
using VoiceCore::InputDiagnostic;
using Code = VoiceCore::InputDiagnostic::Code;
using Stage = VoiceCore::InputDiagnostic::Stage;
namespace AXAttribute = Platform::AXAttribute;
namespace Msg = Hushwright::SafeInsertionMessages;
using namespace std::chrono_literals;

namespace {

constexpr std::int32_t pid = 4242;

struct InsertionFixture : ::testing::Test {
    Platform::ManualMainQueue queue;
    FakeDesktop desktop;
    FakePasteboard board;
    FakeSyntheticInput input;
    std::vector<InputDiagnostic> seen;
    std::unique_ptr<SafeInsertion> insertion;
    std::stop_source stop;
    bool authorized = true;
    int authorizedAfter = -1;

    void SetUp() override {
        desktop.addApplication(pid, "org.example.Notes");
        board.copyTextByOther("user text");
        input.onPaste = [this](std::int32_t) { receive(); };
        makeInsertion(SelectionInsertionEnvironment::system(desktop.services(), board, input));
    }
    void makeInsertion(SelectionInsertionEnvironment env) {
        insertion = std::make_unique<SafeInsertion>(queue, std::move(env));
        insertion->onDiagnostic = [this](const InputDiagnostic& d) { seen.push_back(d); };
    }
    // The receiver reads the clipboard when the paste arrives and its caret moves by the text.
    void receive() {
        auto pasted = board.readText();
        auto& field = *desktop.application(pid).field;
        auto at = field.attribute(AXAttribute::selectedTextRange).range()->location;
        if (pasted)
            field.setRange(AXAttribute::selectedTextRange,
                           {at + VoiceCore::WordCharacter::fromUTF8(*pasted).length(), 0});
    }
    InputTarget target() { return InputTarget::capture(desktop.services(), false); }
    SafeInsertion::Result paste(const std::string& text, std::optional<InputTarget> to = std::nullopt) {
        return TestSupport::settleOnVirtualClock(
            queue, insertion->paste(
                       text, to ? *to : target(), [this] { return authorized; }, stop.get_token()));
    }
    std::vector<Code> codes() const {
        std::vector<Code> out;
        for (const auto& d : seen)
            out.push_back(d.code);
        return out;
    }
    std::vector<Code> outcomeCodes() const { return TestSupport::outcomeCodes(seen); }
};

// The status after a refusal says once where the result can be copied from.
TEST(RefusalStatus, SaysOnceWhereTheResultCanBeCopied) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {Hushwright::InputTargetMessages::generic,
         "入力欄・カーソル位置を安全に確認できません。結果は履歴からコピーできます"},
        {Msg::tooLong, "安全な一括入力の上限を超えています。結果は履歴からコピーできます"},
        {Hushwright::InputTargetMessages::secure,
         "保護された入力欄には自動入力しません。結果は履歴からコピーできます"},
        {Msg::focusChanged, "入力先が変わったため、まだ入力していません。結果は履歴からコピーできます"},
    };
    for (const auto& [reason, status] : cases)
        EXPECT_EQ(Hushwright::refusalStatus(reason), status) << reason;
}

TEST_F(InsertionFixture, ClipboardRouteDeliversAndRestores) {
    int dispatched = 0;
    insertion->onPasteDispatched = [&] { ++dispatched; };
    auto result = paste("こんにちは世界");
    // The caret moved by the text: the field shows it.
    EXPECT_EQ(result, SafeInsertion::Result::dispatched(SafeInsertion::Result::Receipt::confirmed));
    EXPECT_EQ(dispatched, 1);
    ASSERT_EQ(input.pastes.size(), 1u);
    EXPECT_EQ(input.pastes[0].first, pid);
    EXPECT_EQ(board.readText(), "user text");
    EXPECT_EQ(outcomeCodes(), (std::vector<Code>{Code::pasteRequested, Code::clipboardRestored}));
    // Focus re-checked at check 7, inside prepare and before the keystroke.
    auto all = codes();
    EXPECT_EQ(std::count(all.begin(), all.end(), Code::focusMatched), 3);
    // Receipt exact: the caret moved by the seven UTF-16 units.
    EXPECT_LT(queue.now() - Platform::TimePoint{}, 200ms);
    const auto& requested = seen[seen.size() - 2];
    EXPECT_EQ(requested.stage, Stage::pasteEvent);
    EXPECT_EQ(requested.trusted, true);
    EXPECT_EQ(requested.eventPostingAllowed, true);
    EXPECT_EQ(requested.currentComposition, InputCompositionState::clear);
    EXPECT_TRUE(requested.inputMethod);
    EXPECT_EQ(seen.back().stage, Stage::clipboard);
    EXPECT_FALSE(insertion->clipboardRecoveryMessage());
    EXPECT_FALSE(insertion->canUserRestore());
}

struct RefusalCase {
    const char* name;
    std::string text;
    std::function<void(InsertionFixture&)> arrange;
    Code code;
    std::string message;
    bool carriesTarget = false;
};

class InsertionRefusals : public InsertionFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InsertionRefusals, RefusesWithCodeAndMessageAndLeavesTheClipboard) {
    const auto& c = GetParam();
    auto captured = target();
    c.arrange(*this);
    auto before = board.contents();
    auto result = paste(c.text, captured);
    EXPECT_EQ(result, SafeInsertion::Result::blocked(c.message));
    auto outcome = outcomeCodes();
    ASSERT_FALSE(outcome.empty());
    EXPECT_EQ(outcome.back(), c.code);
    EXPECT_EQ(seen.back().stage, Stage::revalidation);
    EXPECT_EQ(seen.back().target.has_value(), c.carriesTarget);
    EXPECT_EQ(std::count(outcome.begin(), outcome.end(), c.code), 1);
    EXPECT_TRUE(input.pastes.empty());
    EXPECT_EQ(board.contents(), before);
}

std::string repeated(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, InsertionRefusals,
                         ::testing::Values(RefusalCase{"cancelled", "text",
                                                       [](InsertionFixture& f) { f.stop.request_stop(); },
                                                       Code::cancelled, std::string(Msg::cancelled)},
                                           RefusalCase{"untrusted", "text",
                                                       [](InsertionFixture& f) {
                                                           f.desktop.accessibility.trusted = false;
                                                       },
                                                       Code::axUntrusted,
                                                       "この起動ではアクセシビリティの許可を確認できません"},
                                           RefusalCase{"activity", "text",
                                                       [](InsertionFixture& f) { f.authorized = false; },
                                                       Code::activityChanged,
                                                       std::string(Msg::activityChanged)},
                                           RefusalCase{"empty", "", [](InsertionFixture&) {}, Code::emptyText,
                                                       std::string(Msg::emptyText)},
                                           RefusalCase{"only_spaces", "   ", [](InsertionFixture&) {},
                                                       Code::controlText, std::string(Msg::controlText)},
                                           RefusalCase{"escape_character", "a\x1b[2Jb",
                                                       [](InsertionFixture&) {}, Code::controlText,
                                                       std::string(Msg::controlText)},
                                           RefusalCase{"focus_moved", "text",
                                                       [](InsertionFixture& f) {
                                                           f.desktop.addApplication(77, "org.example.Other");
                                                       },
                                                       Code::focusChanged, std::string(Msg::focusChanged)},
                                           RefusalCase{"too_long", repeated("a", 16385),
                                                       [](InsertionFixture&) {}, Code::unicodeTextTooLong,
                                                       std::string(Msg::tooLong)},
                                           RefusalCase{"too_long_in_surrogates", repeated("😀", 8192) + "a",
                                                       [](InsertionFixture&) {}, Code::unicodeTextTooLong,
                                                       std::string(Msg::tooLong)},
                                           RefusalCase{"line_feed_into_single_line", "one\ntwo",
                                                       [](InsertionFixture&) {},
                                                       Code::multilineTargetRequired,
                                                       std::string(Msg::multilineRequired)},
                                           RefusalCase{"tab_into_single_line", "one\ttwo",
                                                       [](InsertionFixture&) {},
                                                       Code::multilineTargetRequired,
                                                       std::string(Msg::multilineRequired)},
                                           RefusalCase{"marked_text", "text",
                                                       [](InsertionFixture& f) {
                                                           f.desktop.application(pid).field->setRange(
                                                               AXAttribute::markedTextRange, {0, 2});
                                                       },
                                                       Code::markedTextActive, std::string(Msg::markedText),
                                                       true},
                                           RefusalCase{"composition_unknown", "text",
                                                       [](InsertionFixture& f) {
                                                           f.desktop.application(pid).field->setError(
                                                               AXAttribute::markedTextRange,
                                                               Platform::AXError::failure);
                                                       },
                                                       Code::compositionUnknown,
                                                       std::string(Msg::compositionUnknown), true},
                                           RefusalCase{"no_event_posting", "text",
                                                       [](InsertionFixture&
                                                              f) { f.input.postingAllowed = false; },
                                                       Code::eventPostingDenied,
                                                       std::string(Msg::eventPostingDenied)},
                                           RefusalCase{"unrestorable_clipboard", "text",
                                                       [](InsertionFixture& f) {
                                                           f.board.copyByOther(
                                                               {{{"text/uri-list-promise", "", nullptr}}});
                                                       },
                                                       Code::clipboardBackupFailed,
                                                       std::string(Msg::unsupportedFormat)},
                                           RefusalCase{"clipboard_too_large", "text",
                                                       [](InsertionFixture& f) {
                                                           f.board.copyByOther(
                                                               {{{"image/png",
                                                                  std::string((64u << 20) + 1, 'x'),
                                                                  nullptr}}});
                                                       },
                                                       Code::clipboardBackupFailed,
                                                       std::string(Msg::clipboardTooLarge)},
                                           RefusalCase{"clipboard_owner_never_answers", "text",
                                                       [](InsertionFixture& f) {
                                                           f.board.unreadableTypes.insert(std::string(
                                                               Platform::plainTextPasteboardType));
                                                       },
                                                       Code::clipboardBackupFailed,
                                                       std::string(Msg::unsupportedFormat)},
                                           RefusalCase{"clipboard_unavailable", "text",
                                                       [](InsertionFixture& f) {
                                                           f.board.copyByOther({});
                                                           f.board.listedTypesWithoutItems = {"UTF8_STRING"};
                                                       },
                                                       Code::clipboardBackupFailed,
                                                       std::string(Msg::backupFailed)},
                                           RefusalCase{"clipboard_write_fails", "text",
                                                       [](InsertionFixture& f) { f.board.failWrites = 1; },
                                                       Code::clipboardBackupFailed,
                                                       std::string(Msg::backupFailed)},
                                           RefusalCase{
                                               "paste_event_fails", "text",
                                               [](InsertionFixture& f) { f.input.pasteSucceeds = false; },
                                               Code::pasteEventCreationFailed,
                                               std::string(Msg::pasteEventFailed)}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(InsertionFixture, NonPermittedTargetIsRefusedWithItsOwnReason) {
    desktop.application(pid).field->setString(AXAttribute::subrole, "AXSecureTextField");
    auto captured = target();
    auto result = paste("secret", captured);
    EXPECT_EQ(result, SafeInsertion::Result::blocked(captured.reason));
    EXPECT_EQ(result.message, "保護された入力欄には自動入力しません");
    EXPECT_EQ(seen.back().code, Code::targetUnsafe);
    EXPECT_EQ(seen.back().target, captured.diagnosticEvidence);
}

TEST_F(InsertionFixture, TabOrLineFeedIntoATextAreaIsPasted) {
    desktop.application(pid).field->setString(AXAttribute::role, "AXTextArea");
    EXPECT_TRUE(paste("one\ttwo\nthree").isDispatched());
}

TEST_F(InsertionFixture, LimitOfUTF16UnitsIsInclusive) {
    EXPECT_TRUE(paste(repeated("a", 16384)).isDispatched());
}

TEST_F(InsertionFixture, UserTypingBetweenPrepareAndSendRestoresTheClipboard) {
    int calls = 0;
    auto future = insertion->paste("text", target(), [&] { return ++calls < 3; }, {});
    ASSERT_TRUE(future.ready());
    EXPECT_EQ(future.outcome().value(),
              SafeInsertion::Result::blocked(std::string(Msg::authorizationChanged)));
    EXPECT_EQ(seen.back().code, Code::authorizationChanged);
    EXPECT_TRUE(input.pastes.empty());
    EXPECT_EQ(board.readText(), "user text");
    EXPECT_FALSE(insertion->clipboardTransaction().snapshot);
}

// However slow the checks before the keystroke, the focus is the last one:
// a field the user moved to meanwhile (a password field, say) gets nothing.
TEST_F(InsertionFixture, TheFocusIsTheLastCheckBeforeTheKeystroke) {
    auto& own = desktop.application(pid);
    auto password = std::make_shared<TestSupport::FakeAXElement>(pid);
    password->setString(AXAttribute::role, "AXTextField");
    password->setString(AXAttribute::subrole, "AXSecureTextField");
    password->setBackLink(AXAttribute::parent, own.window);
    password->setBackLink(AXAttribute::window, own.window);
    password->setRange(AXAttribute::selectedTextRange, {0, 0});
    auto env = SelectionInsertionEnvironment::system(desktop.services(), board, input);
    int compositions = 0;
    env.clipboardPaste->composition = [&](const InputTarget& t) {
        // The third read is the one just before the keystroke; the user moves during it.
        if (++compositions == 3)
            for (const auto& holder : {desktop.accessibility.system, own.app, own.window})
                holder->setElement(AXAttribute::focusedElement, password);
        return t.compositionState();
    };
    makeInsertion(env);
    EXPECT_EQ(paste("text"), SafeInsertion::Result::blocked(std::string(Msg::authorizationChanged)));
    EXPECT_EQ(compositions, 3);
    EXPECT_TRUE(input.pastes.empty());
    EXPECT_EQ(board.readText(), "user text");
}

TEST_F(InsertionFixture, UnsupportedCompositionIsPastedAfterOneDiagnostic) {
    desktop.application(pid).field->setError(AXAttribute::markedTextRange,
                                             Platform::AXError::attributeUnsupported);
    EXPECT_TRUE(paste("text").isDispatched());
    auto c = outcomeCodes();
    EXPECT_EQ(
        c, (std::vector<Code>{Code::compositionUnsupported, Code::pasteRequested, Code::clipboardRestored}));
    auto unsupported = std::find_if(seen.begin(), seen.end(),
                                    [](const auto& d) { return d.code == Code::compositionUnsupported; });
    EXPECT_EQ(unsupported->currentComposition, InputCompositionState::unsupported);
    EXPECT_EQ(unsupported->stage, Stage::revalidation);
}

TEST_F(InsertionFixture, BlindTargetTakesOneLineButNotTwo) {
    desktop.application(pid).field->setString(AXAttribute::role, "AXWebArea");
    auto blind = target();
    ASSERT_TRUE(blind.blind);
    EXPECT_TRUE(paste("one line", blind).isDispatched());
    EXPECT_EQ(outcomeCodes().front(), Code::compositionUnsupported);
    EXPECT_EQ(board.readText(), "user text");
    seen.clear();
    EXPECT_EQ(paste("two\nlines", blind),
              SafeInsertion::Result::blocked(std::string(Msg::multilineRequired)));
}

// What the field showed decides the outcome. A paste nobody read after its
// keystroke never reached the field (an input method swallowed the key, say);
// one read but never shown by a field that shows its caret did not land there:
// both are no insertion, and the message says the text waits on the clipboard.
// Only a blind target, which shows nothing, stays unverified.
TEST_F(InsertionFixture, TheFieldsReceiptDecidesTheOutcome) {
    using Receipt = SafeInsertion::Result::Receipt;
    struct Case {
        const char* what;
        std::function<void(std::int32_t)> onPaste;
        Receipt receipt;
        std::optional<std::string_view> message; // none: the user's clipboard is back
        bool blind = false;
        bool managerReads = false; // a clipboard manager reads every new owner's text at once
    };
    const Case cases[] = {
        {"shown exactly at the caret", [this](std::int32_t) { receive(); }, Receipt::confirmed, std::nullopt},
        {"the caret moved by another amount",
         [this](std::int32_t) {
             board.readText();
             desktop.application(pid).field->setRange(AXAttribute::selectedTextRange, {2, 0});
         },
         Receipt::unverified, std::nullopt},
        {"the receiver never reads", nullptr, Receipt::notTaken, Msg::pasteNotTaken},
        {"only a manager read, before the keystroke", nullptr, Receipt::notTaken, Msg::pasteNotTaken, false,
         true},
        {"read, and the field shows nothing", [this](std::int32_t) { board.readText(); }, Receipt::notTaken,
         Msg::pasteNotShown},
        {"blind, read", [this](std::int32_t) { board.readText(); }, Receipt::unverified, std::nullopt, true},
        {"blind, never read", nullptr, Receipt::notTaken, Msg::pasteNotTaken, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        board.copyTextByOther("user text");
        auto& field = *desktop.application(pid).field;
        field.setString(AXAttribute::role, c.blind ? "AXWebArea" : "AXTextField");
        field.setRange(AXAttribute::selectedTextRange, {0, 0});
        auto env = SelectionInsertionEnvironment::system(desktop.services(), board, input);
        if (c.managerReads)
            env.clipboardPaste->composition = [this, base = env.clipboardPaste->composition](const InputTarget& t) {
                board.readText();
                return base(t);
            };
        makeInsertion(env);
        auto to = target();
        ASSERT_EQ(to.blind, c.blind);
        input.onPaste = c.onPaste;
        auto result = paste("text", to);
        EXPECT_EQ(result, SafeInsertion::Result::dispatched(c.receipt));
        if (c.message) {
            EXPECT_EQ(seen.back().code, Code::clipboardReceiptPending);
            EXPECT_EQ(insertion->clipboardRecoveryMessage(), std::string(*c.message));
            EXPECT_TRUE(insertion->canUserRestore());
            EXPECT_EQ(board.readText(), "text") << "the transcript stays for the user to paste";
            // The next paste clears the message (and releases the stale snapshot first).
            input.onPaste = [this](std::int32_t) { receive(); };
            EXPECT_TRUE(paste("again", target()).isDispatched());
        }
        EXPECT_FALSE(insertion->clipboardRecoveryMessage());
        EXPECT_EQ(board.readText(), "user text");
    }
}

// A field that cannot be read at the end of the wait (the target's
// application lost the front) leaves a read paste unverified.
TEST_F(InsertionFixture, AReadPasteNobodyCanCheckStaysUnverified) {
    desktop.addApplication(5252, "org.example.Other");
    desktop.bringToFront(pid);
    desktop.application(pid).field->setString(AXAttribute::role, "AXWebArea");
    auto blind = target();
    ASSERT_TRUE(blind.blind);
    input.onPaste = [this](std::int32_t) {
        board.readText();
        desktop.bringToFront(5252);
    };
    EXPECT_EQ(paste("text", blind), SafeInsertion::Result::dispatched());
    EXPECT_EQ(insertion->clipboardRecoveryMessage(), std::string(Msg::receiptPending));
}

TEST_F(InsertionFixture, ForeignCopyDuringTheWaitIsKept) {
    input.onPaste = [this](std::int32_t) {
        queue.postAfter(100ms, [this] { board.copyTextByOther("copied meanwhile"); });
    };
    EXPECT_TRUE(paste("text").isDispatched());
    EXPECT_EQ(seen.back().code, Code::clipboardExternalChangePreserved);
    EXPECT_EQ(board.readText(), "copied meanwhile");
}

TEST_F(InsertionFixture, RestoreFailureSaysSo) {
    input.onPaste = [this](std::int32_t) {
        receive();
        board.failWrites = 1;
    };
    EXPECT_TRUE(paste("text").isDispatched());
    EXPECT_EQ(seen.back().code, Code::clipboardRestoreFailed);
    EXPECT_EQ(insertion->clipboardRecoveryMessage(), std::string(Msg::restoreFailed));
}

TEST_F(InsertionFixture, PendingPasteRefusesTheNext) {
    input.onPaste = nullptr;
    auto first = insertion->paste("first", target(), [] { return true; }, {});
    queue.advance(1s);
    EXPECT_EQ(paste("second"), SafeInsertion::Result::blocked(std::string(Msg::clipboardPending)));
    EXPECT_EQ(seen.back().code, Code::clipboardPending);
    queue.advance(9s);
    ASSERT_TRUE(first.ready());
}

// The Unicode route: an environment without a clipboard paste.
struct UnicodeCase {
    const char* name;
    std::function<void(SelectionInsertionEnvironment&, InsertionFixture&)> arrange;
    std::optional<Code> refusal;
    std::string message;
};

TEST_F(InsertionFixture, UnicodeRoute) {
    const std::vector<UnicodeCase> cases{
        {"typed", [](auto&, auto&) {}, std::nullopt, ""},
        {"input_method",
         [](auto&, InsertionFixture& f) {
             f.input.source.type = Platform::KeyboardInputSource::Type::inputMethod;
         },
         Code::inputMethodNotVerified, std::string(Msg::inputMethodNotVerified)},
        {"layout_not_ascii", [](auto&, InsertionFixture& f) { f.input.source.asciiCapable = false; },
         Code::inputMethodNotVerified, std::string(Msg::inputMethodNotVerified)},
        {"posting_denied", [](auto&, InsertionFixture& f) { f.input.postingAllowed = false; },
         Code::eventPostingDenied, std::string(Msg::eventPostingDeniedCopy)},
        {"focus_moved",
         [](SelectionInsertionEnvironment& env, auto&) {
             int calls = 0;
             env.focused = [calls](const InputTarget&, const Hushwright::DiagnosticCallback&) mutable {
                 return ++calls < 2;
             };
         },
         Code::focusChanged, std::string(Msg::focusChangedCopy)},
        {"activity",
         [](SelectionInsertionEnvironment&, InsertionFixture& f) {
             f.input.onPaste = nullptr;
             f.authorizedAfter = 1;
         },
         Code::activityChanged, std::string(Msg::activityChanged)},
        {"untrusted_at_the_end",
         [](SelectionInsertionEnvironment& env, auto&) {
             int calls = 0;
             env.trusted = [calls]() mutable { return ++calls < 2; };
         },
         Code::axUntrusted, std::string(Msg::untrusted)},
        {"events_not_made", [](auto&, InsertionFixture& f) { f.input.createSucceeds = false; },
         Code::unicodeEventCreationFailed, std::string(Msg::unicodeFailed)},
        {"read_back_differs", [](auto&, InsertionFixture& f) { f.input.corruptReadBack = true; },
         Code::unicodeEventCreationFailed, std::string(Msg::unicodeFailed)},
        {"source_switched_while_typing",
         [](auto&, InsertionFixture& f) {
             // Readiness, then send: identifier, route, route again, identifier again.
             f.input.sourceSequence = {"us", "us", "us", "us", "jp"};
         },
         Code::unicodeEventCreationFailed, std::string(Msg::unicodeFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        input = FakeSyntheticInput{};
        authorizedAfter = -1;
        auto env = SelectionInsertionEnvironment::system(desktop.services(), board, input);
        env.clipboardPaste.reset();
        c.arrange(env, *this);
        makeInsertion(env);
        int asked = 0;
        auto future = insertion->paste("日本語😀", target(),
                                       [&] { return authorizedAfter < 0 || asked++ < authorizedAfter; });
        ASSERT_TRUE(future.ready());
        auto result = future.outcome().value();
        if (!c.refusal) {
            EXPECT_TRUE(result.isDispatched());
            ASSERT_EQ(input.typed.size(), 1u);
            EXPECT_EQ(input.typed[0].first, u"日本語😀");
            EXPECT_EQ(input.typed[0].second, pid);
            EXPECT_EQ(seen.back().code, Code::unicodeInputRequested);
            EXPECT_EQ(seen.back().stage, Stage::keyboardEvent);
            EXPECT_TRUE(input.pastes.empty());
            EXPECT_EQ(board.readText(), "user text");
        } else {
            EXPECT_EQ(result, SafeInsertion::Result::blocked(c.message));
            EXPECT_EQ(seen.back().code, *c.refusal);
            EXPECT_TRUE(input.typed.empty());
            if (*c.refusal == Code::inputMethodNotVerified) {
                EXPECT_TRUE(seen.back().inputMethod);
            }
        }
    }
}

// Typed text where the field can be read back: the caret must show it within
// the wait, or the user is told to check the field; an unreadable field keeps
// the route's unverified outcome.
TEST_F(InsertionFixture, TypedTextIsReadBackWhereTheFieldAllows) {
    using VoiceCore::PasteReceipt;
    struct Case {
        const char* name;
        std::vector<std::optional<PasteReceipt>> receipts; // the last one repeats
        bool dispatched;
        bool confirmed = false;
    };
    const std::vector<Case> cases{
        {"shown_at_once", {PasteReceipt::exact}, true, true},
        {"shown_after_a_while", {PasteReceipt::none, PasteReceipt::none, PasteReceipt::exact}, true, true},
        {"shown_key_by_key", {PasteReceipt::relaxed, PasteReceipt::relaxed, PasteReceipt::exact}, true, true},
        {"something_else_shown", {PasteReceipt::none, PasteReceipt::relaxed}, true},
        {"never_shown", {PasteReceipt::none}, false},
        {"field_unreadable", {std::nullopt}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        input = FakeSyntheticInput{};
        auto env = SelectionInsertionEnvironment::system(desktop.services(), board, input);
        env.clipboardPaste.reset();
        std::size_t asked = 0;
        env.typedReceipt = [&](const InputTarget& t, const std::string& text) {
            EXPECT_EQ(t.processID, pid);
            EXPECT_EQ(text, "日本語😀");
            EXPECT_EQ(input.typed.size(), 1u) << "asked before typing";
            return c.receipts[std::min(asked++, c.receipts.size() - 1)];
        };
        makeInsertion(env);
        auto result = paste("日本語😀");
        EXPECT_EQ(input.typed.size(), 1u);
        EXPECT_GE(asked, 1u);
        using Receipt = SafeInsertion::Result::Receipt;
        EXPECT_EQ(result, c.dispatched ? SafeInsertion::Result::dispatched(c.confirmed ? Receipt::confirmed
                                                                                      : Receipt::unverified)
                                       : SafeInsertion::Result::blocked(std::string(Msg::editableTextMismatch)));
        EXPECT_EQ(seen.back().code, Code::unicodeInputRequested);
        EXPECT_EQ(board.readText(), "user text");
    }
}

TEST_F(InsertionFixture, RecoverAfterDedicatedTargetExited) {
    input.onPaste = nullptr;
    // A child that has exited and been reaped: its pid no longer exists.
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    desktop.addApplication(child, "org.example.Probe");
    EXPECT_FALSE(insertion->recoverAfterDedicatedTargetExited(child)); // nothing sent yet
    EXPECT_TRUE(paste("text").isDispatched());
    ASSERT_EQ(insertion->clipboardTransaction().pendingTargetPID, child);
    EXPECT_FALSE(insertion->recoverAfterDedicatedTargetExited(1));
    EXPECT_FALSE(insertion->recoverAfterDedicatedTargetExited(getpid()));
    EXPECT_TRUE(insertion->clipboardTransaction().snapshot);
    EXPECT_TRUE(insertion->recoverAfterDedicatedTargetExited(child));
    EXPECT_EQ(board.readText(), "user text");
}

// A session whose route is the field's own editable text: checked again just
// before the write, never through the clipboard, the read-back decides.
TEST_F(InsertionFixture, EditableTextRoute) {
    using Outcome = Platform::TextInsertion::Outcome;
    struct Case {
        const char* name;
        std::optional<Outcome> written; // none: the field offers no editable text after all
        std::function<void(SelectionInsertionEnvironment&)> arrange;
        bool writes;
        std::optional<Code> refusal;
        std::string message;
    };
    const std::vector<Case> cases{
        {"inserted", Outcome::inserted, [](auto&) {}, true, std::nullopt, ""},
        {"refused_by_the_field", Outcome::refused, [](auto&) {}, true, Code::axWriteFailed,
         std::string(Msg::editableTextRefused)},
        {"unreadable_field", Outcome::unreadable, [](auto&) {}, true, Code::axWriteFailed,
         std::string(Msg::editableTextRefused)},
        {"read_back_differs", Outcome::mismatch, [](auto&) {}, true, Code::axWriteFailed,
         std::string(Msg::editableTextMismatch)},
        {"interface_gone", std::nullopt, [](auto&) {}, true, Code::axWriteFailed,
         std::string(Msg::editableTextRefused)},
        {"focus_moved_before_the_write", Outcome::inserted,
         [](SelectionInsertionEnvironment& env) {
             int calls = 0;
             env.focused = [calls](const InputTarget&, const Hushwright::DiagnosticCallback&) mutable {
                 return ++calls < 2;
             };
         },
         false, Code::focusChanged, std::string(Msg::focusChangedCopy)},
        {"untrusted_before_the_write", Outcome::inserted,
         [](SelectionInsertionEnvironment& env) {
             int calls = 0;
             env.trusted = [calls]() mutable { return ++calls < 2; };
         },
         false, Code::axUntrusted, std::string(Msg::untrusted)},
        {"no_route_for_the_target", Outcome::inserted,
         [](SelectionInsertionEnvironment& env) {
             env.route = [](const InputTarget&) { return Hushwright::InsertionRoute::copyOnly; };
         },
         false, Code::targetUnsafe, std::string(Msg::noRoute)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        input = FakeSyntheticInput{};
        auto env = SelectionInsertionEnvironment::system(desktop.services(), board, input);
        env.route = [](const InputTarget&) { return Hushwright::InsertionRoute::editableText; };
        std::vector<std::string> written;
        env.editableText = [&](const InputTarget& t, const std::string& text) -> std::optional<Platform::TextInsertion> {
            EXPECT_EQ(t.processID, pid);
            written.push_back(text);
            if (!c.written)
                return std::nullopt;
            return Platform::TextInsertion{*c.written, "field"};
        };
        c.arrange(env);
        makeInsertion(env);
        int dispatched = 0;
        insertion->onPasteDispatched = [&] { ++dispatched; };
        auto result = paste("日本語😀");
        EXPECT_EQ(written.size(), c.writes ? 1u : 0u);
        EXPECT_TRUE(input.pastes.empty());
        EXPECT_TRUE(input.typed.empty());
        EXPECT_EQ(board.readText(), "user text");
        if (!c.refusal) {
            EXPECT_EQ(result, SafeInsertion::Result::dispatched(SafeInsertion::Result::Receipt::confirmed));
            EXPECT_EQ(dispatched, 1);
            EXPECT_EQ(seen.back().code, Code::directInputRequested);
            EXPECT_EQ(seen.back().stage, Stage::axWrite);
        } else {
            EXPECT_EQ(result, SafeInsertion::Result::blocked(c.message));
            EXPECT_EQ(dispatched, 0);
            EXPECT_EQ(seen.back().code, *c.refusal);
        }
    }
}

TEST_F(InsertionFixture, PasswordFieldIsNeverWrittenThroughEditableText) {
    auto& app = desktop.addApplication(5151, "org.example.Login");
    app.field->setString(AXAttribute::subrole, std::string(Platform::AXRole::secureTextFieldSubrole));
    auto env = SelectionInsertionEnvironment::system(desktop.services(), board, input);
    env.route = [](const InputTarget&) { return Hushwright::InsertionRoute::editableText; };
    int writes = 0;
    env.editableText = [&](const InputTarget&, const std::string&) -> std::optional<Platform::TextInsertion> {
        ++writes;
        return Platform::TextInsertion{Platform::TextInsertion::Outcome::inserted, ""};
    };
    makeInsertion(env);
    auto result = paste("秘密");
    EXPECT_EQ(result, SafeInsertion::Result::blocked("保護された入力欄には自動入力しません"));
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(seen.back().code, Code::targetUnsafe);
}

} // namespace
