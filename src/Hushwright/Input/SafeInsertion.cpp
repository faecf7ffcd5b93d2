/*
 * Takes a text through ordered checks to one of three ways in: a write to the field's editable
 * text, a paste through the clipboard, or typed Unicode keys. paste() makes the checks common to
 * all three, picks the route and hands over. Before its irreversible step each route repeats the
 * checks that can go stale, since focus and consent may change meanwhile. blocked() reports a
 * refusal and returns its message. The clipboard transaction outlives a single paste, so one left
 * without a receipt can still be settled by recoverAfterDedicatedTargetExited().
 */
#include "Hushwright/Input/SafeInsertion.h"

#include "Hushwright/Input/UnicodeInputTransport.h"
#include "Platform/Sleep.h"
#include "VoiceCore/AutomaticInputPolicy.h"
#include "VoiceCore/WordCharacter.h"

#include <cerrno>
#include <chrono>
#include <csignal>

namespace Hushwright {

using VoiceCore::InputCompositionState;
using VoiceCore::InputDiagnostic;
using VoiceCore::AutomaticInputPolicy::compositionAllowsPaste;
using Code = VoiceCore::InputDiagnostic::Code;
using Stage = VoiceCore::InputDiagnostic::Stage;
namespace M = SafeInsertionMessages;

namespace {
// How long typed text may take to show in the field. With a read every 20 ms that is roughly a
// hundred reads.
constexpr auto typedReceiptWait = std::chrono::seconds(2);
} // namespace

// The closures hold references to the services, the input and whatever the clipboard environment
// keeps of them, so these must outlive the environment. route, editableText and typedReceipt stay
// unset here: paste() then takes the clipboard, and typing would not be read back.
SelectionInsertionEnvironment SelectionInsertionEnvironment::system(const InputServices& services,
                                                                    Platform::Pasteboard& board,
                                                                    Platform::SyntheticInput& input) {
    SelectionInsertionEnvironment env;
    env.trusted = [&services] { return services.accessibility.isProcessTrusted(); };
    env.focused = [](const InputTarget& target, const DiagnosticCallback& diagnose) {
        return target.isStillFocused(diagnose);
    };
    env.eventPostingAllowed = [&input] { return input.eventPostingAllowed(); };
    env.unicodeText = [&input](const std::string& text, std::int32_t pid) {
        return UnicodeInputTransport::send(input, text, pid);
    };
    env.inputMethodReady = [&input] {
        return UnicodeInputTransport::inputMethodDiagnostic(input).unicodeRouteVerified();
    };
    env.inputMethodDiagnostic = [&input]() -> std::optional<VoiceCore::InputMethodDiagnostic> {
        return UnicodeInputTransport::inputMethodDiagnostic(input);
    };
    env.clipboardPaste = ClipboardPasteEnvironment::system(board, input);
    return env;
}

SafeInsertion::SafeInsertion(Platform::MainQueue& queue, SelectionInsertionEnvironment environment)
    : queue_(queue), environment_(std::move(environment)), clipboard_(queue) {}

void SafeInsertion::report(const InputDiagnostic& diagnostic) {
    if (onDiagnostic)
        onDiagnostic(diagnostic);
}

// Evidence about the field goes into the diagnostic only when the caller passes the target; the
// message goes back to the user either way.
SafeInsertion::Result SafeInsertion::blocked(Code code, std::string_view message, const InputTarget* target) {
    std::optional<InputDiagnostic::Target> evidence;
    if (target)
        evidence = target->diagnosticEvidence;
    InputDiagnostic diagnostic(Stage::revalidation, code, std::nullopt, std::nullopt, evidence);
    // The input method is looked up only for refusals that its state helps to explain.
    if (code == Code::inputMethodNotVerified || code == Code::compositionUnknown ||
        code == Code::markedTextActive) {
        if (environment_.inputMethodDiagnostic)
            diagnostic.inputMethod = environment_.inputMethodDiagnostic();
    }
    // The composition state follows from the code, so the field is not asked again and the report
    // agrees with the check that refused.
    if (code == Code::compositionUnknown)
        diagnostic.currentComposition = InputCompositionState::unknown;
    if (code == Code::markedTextActive)
        diagnostic.currentComposition = InputCompositionState::marked;
    report(diagnostic);
    return Result::blocked(std::string(message));
}

// A coroutine: text, target and consent are taken by value because they must survive its
// suspensions. This object must live until the future completes, since its members are used after
// each wait. stillAuthorized is called without a test, so it must hold a function.
Platform::Future<SafeInsertion::Result> SafeInsertion::paste(std::string text, InputTarget target,
                                                             std::function<bool()> stillAuthorized,
                                                             std::stop_token stop) {
    // Cleared ahead of the first check, so that a refused paste does not show the message of an
    // earlier one.
    clipboardRecoveryMessage_.reset();
    auto& env = environment_;
    auto focused = [&] { return env.focused(target, onDiagnostic); };

    if (stop.stop_requested())
        co_return blocked(Code::cancelled, M::cancelled);
    if (!env.trusted())
        co_return blocked(Code::axUntrusted, M::untrusted);
    if (!stillAuthorized())
        co_return blocked(Code::activityChanged, M::activityChanged);
    if (text.empty())
        co_return blocked(Code::emptyText, M::emptyText);
    if (!VoiceCore::AutomaticInputPolicy::acceptableText(text))
        co_return blocked(Code::controlText, M::controlText);
    // The capture has already judged the field, and its own reason becomes the message.
    if (!target.permitted)
        co_return blocked(Code::targetUnsafe, target.reason, &target);
    // The delivery's own capture, taken just before this call, is this
    // check's fresh one; later checks read afresh.
    const bool stillThere =
        target.justCaptured ? InputTarget::stillFocused(target, target, onDiagnostic) : focused();
    target.justCaptured = false;
    if (!stillThere)
        co_return blocked(Code::focusChanged, M::focusChanged);
    // The limit counts UTF-16 units, so the UTF-8 text is converted first: "あ" is three bytes but
    // one unit. It stands before the choice of route and so binds pastes as well as typing.
    if (static_cast<std::size_t>(VoiceCore::WordCharacter::fromUTF8(text).length()) >
        UnicodeInputTransport::maximumUTF16Length)
        co_return blocked(Code::unicodeTextTooLong, M::tooLong);
    // In a one-line field a newline may submit and a tab may move the focus, so such text needs a
    // field known to be multiline.
    if (text.find_first_of("\n\t") != std::string::npos && !target.multiline)
        co_return blocked(Code::multilineTargetRequired, M::multilineRequired);

    const InsertionRoute route = env.route ? env.route(target)
                                 : env.clipboardPaste ? InsertionRoute::clipboardPaste
                                                      : InsertionRoute::unicodeTyping;
    // Refuses a route whose operation is absent. The branches below rely on this when they call
    // editableText and dereference clipboardPaste without a test.
    if (route == InsertionRoute::copyOnly || (route == InsertionRoute::clipboardPaste && !env.clipboardPaste) ||
        (route == InsertionRoute::editableText && !env.editableText))
        co_return blocked(Code::targetUnsafe, M::noRoute, &target);
    // This helper is no coroutine and finishes before returning, so references into this frame are
    // enough.
    if (route == InsertionRoute::editableText)
        co_return insertThroughEditableText(text, target, stillAuthorized);
    if (route == InsertionRoute::clipboardPaste) {
        co_return co_await pasteWithRestoration(std::move(text), std::move(target),
                                                std::move(stillAuthorized), *env.clipboardPaste, stop);
    }

    // The Unicode route.
    if (!env.inputMethodReady())
        co_return blocked(Code::inputMethodNotVerified, M::inputMethodNotVerified);
    if (!env.eventPostingAllowed())
        co_return blocked(Code::eventPostingDenied, M::eventPostingDeniedCopy);
    // Focus, consent and trust were read at the top, but the calls since then may have taken time.
    // They are read again because keys cannot be called back once sent.
    if (!focused())
        co_return blocked(Code::focusChanged, M::focusChangedCopy);
    if (!stillAuthorized())
        co_return blocked(Code::activityChanged, M::activityChanged);
    if (!env.trusted())
        co_return blocked(Code::axUntrusted, M::untrusted);
    if (!env.unicodeText(text, target.processID))
        co_return blocked(Code::unicodeEventCreationFailed, M::unicodeFailed);
    report(InputDiagnostic(Stage::keyboardEvent, Code::unicodeInputRequested, true, std::nullopt,
                           std::nullopt, true));
    // Where the field can be read back, the typed text must show there: a
    // client may still be taking the keys, so it gets a short while.
    // Keys arrive one by one: a caret part of the way there is waited on until
    // it stands after the whole text, and counts as unverified if it never does.
    if (env.typedReceipt) {
        const auto giveUp = queue_.now() + typedReceiptWait;
        // Whether any read gave something other than `none`. If so, giving up ends as unverified;
        // `none` on every read for two seconds ends as blocked, with the message that asks the
        // user to look at the field.
        bool moved = false;
        for (;;) {
            const auto receipt = env.typedReceipt(target, text);
            if (receipt == VoiceCore::PasteReceipt::exact)
                co_return Result::dispatched(Result::Receipt::confirmed);
            // The field cannot be read back, so waiting longer would prove nothing: the result is
            // unverified at once.
            if (!receipt)
                break;
            moved = moved || *receipt != VoiceCore::PasteReceipt::none;
            // Tested after the read, so text that appears during the last sleep still counts.
            if (queue_.now() >= giveUp) {
                if (moved)
                    break;
                co_return Result::blocked(std::string(M::editableTextMismatch));
            }
            co_await Platform::sleepFor(queue_, std::chrono::milliseconds(20));
        }
    }
    co_return Result::dispatched();
}

// The field's own editable text: checked again just before the write, which
// is the one irreversible step; the read-back is the receipt.
SafeInsertion::Result SafeInsertion::insertThroughEditableText(const std::string& text, const InputTarget& target,
                                                               const std::function<bool()>& stillAuthorized) {
    if (!environment_.focused(target, onDiagnostic))
        return blocked(Code::focusChanged, M::focusChangedCopy);
    if (!stillAuthorized())
        return blocked(Code::activityChanged, M::activityChanged);
    if (!environment_.trusted())
        return blocked(Code::axUntrusted, M::untrusted);
    const auto written = environment_.editableText(target, text);
    using Outcome = Platform::TextInsertion::Outcome;
    // A mismatch may have changed the field, so its message tells the user to look there. A
    // missing answer or another failure is told as a refused write.
    if (!written || written->outcome != Outcome::inserted) {
        const bool changed = written && written->outcome == Outcome::mismatch;
        report(InputDiagnostic(Stage::axWrite, Code::axWriteFailed, true));
        return Result::blocked(std::string(changed ? M::editableTextMismatch : M::editableTextRefused));
    }
    report(InputDiagnostic(Stage::axWrite, Code::directInputRequested, true));
    if (onPasteDispatched)
        onPasteDispatched();
    // The write was read back from the field.
    return Result::dispatched(Result::Receipt::confirmed);
}

// Waits once, for the receipt, and holds its arguments by value across that wait. A failure before
// the keystroke gives the user's clipboard back; after it, the transaction's completion decides
// what is reported.
Platform::Future<SafeInsertion::Result>
SafeInsertion::pasteWithRestoration(std::string text, InputTarget target,
                                    std::function<bool()> stillAuthorized, ClipboardPasteEnvironment env,
                                    std::stop_token stop) {
    // 1.-2. No paste into an unfinished composition.
    const auto state = env.composition(target);
    // Marked text has its own message, as the user can finish the conversion. Other states that
    // forbid a paste are reported as unknown.
    if (!compositionAllowsPaste(state)) {
        if (state == InputCompositionState::marked)
            co_return blocked(Code::markedTextActive, M::markedText, &target);
        co_return blocked(Code::compositionUnknown, M::compositionUnknown, &target);
    }
    // The policy has let this state through, so it is recorded for the diagnostics and does not
    // stop the paste.
    if (state == InputCompositionState::unsupported) {
        InputDiagnostic diagnostic(Stage::revalidation, Code::compositionUnsupported, std::nullopt,
                                   std::nullopt, target.diagnosticEvidence);
        diagnostic.currentComposition = InputCompositionState::unsupported;
        if (environment_.inputMethodDiagnostic)
            diagnostic.inputMethod = environment_.inputMethodDiagnostic();
        report(diagnostic);
    }
    // 3.
    if (!environment_.eventPostingAllowed())
        co_return blocked(Code::eventPostingDenied, M::eventPostingDenied);

    // Evaluated in this order, stopping at the first false; the focus last,
    // so that however long the others take, the keystroke follows its check.
    auto stillSafe = [&] {
        return !stop.stop_requested() && stillAuthorized() && environment_.trusted() &&
               compositionAllowsPaste(env.composition(target)) && environment_.focused(target, onDiagnostic);
    };

    // 4.-5. Our item on the clipboard, the user's saved.
    try {
        // The text is copied, not moved, because the receipt compares against it later. stillSafe
        // goes along so that the transaction can ask it too. Failures arrive as exceptions and
        // must be caught here, since paste() promises to throw nothing.
        clipboard_.prepare(text, env.board(), stillSafe);
    } catch (const ClipboardPasteTransaction::Error& error) {
        using F = ClipboardPasteTransaction::Failure;
        // Failures with an explanation of their own return directly; the last two leave the switch
        // for the general message below it.
        switch (error.failure) {
        case F::unsupportedFormat:
            co_return blocked(Code::clipboardBackupFailed, M::unsupportedFormat);
        case F::changed:
            co_return blocked(Code::clipboardBackupFailed, M::clipboardChanged);
        case F::tooLarge:
            co_return blocked(Code::clipboardBackupFailed, M::clipboardTooLarge);
        case F::pending:
            co_return blocked(Code::clipboardPending, M::clipboardPending);
        case F::unavailable:
        case F::writeFailed:
            break;
        }
        co_return blocked(Code::clipboardBackupFailed, M::backupFailed);
    } catch (...) {
        co_return blocked(Code::clipboardBackupFailed, M::backupFailed);
    }

    // 6. Once more right before the irreversible step.
    if (!stillSafe()) {
        // Nothing was sent, so the user's content goes back. A transaction marked as dispatched is
        // left alone, because its target may still read the text.
        if (!clipboard_.dispatched)
            clipboard_.restore();
        co_return blocked(Code::authorizationChanged, M::authorizationChanged);
    }
    // 7. Only a read after the keystroke can be the target's.
    clipboard_.forgetEarlierReads();
    // A false answer means no paste was requested, so the clipboard is rolled back as above.
    if (!env.send(target.processID)) {
        if (!clipboard_.dispatched)
            clipboard_.restore();
        co_return blocked(Code::pasteEventCreationFailed, M::pasteEventFailed);
    }
    // 8.
    InputDiagnostic requested(Stage::pasteEvent, Code::pasteRequested, true, std::nullopt, std::nullopt,
                              true);
    // The state read at the first step. stillSafe() has read it again since, but keeps only a yes
    // or no.
    requested.currentComposition = state;
    if (environment_.inputMethodDiagnostic)
        requested.inputMethod = environment_.inputMethodDiagnostic();
    report(requested);
    if (onPasteDispatched)
        onPasteDispatched();

    // 9. The receipt, then the user's clipboard back. The receipt is asked only once someone read the text.
    auto seen = std::make_shared<std::optional<VoiceCore::PasteReceipt>>();
    // Captures copies, so it stays valid however long the transaction holds it. `seen` tells two
    // things: empty means the receipt was never asked, so nobody read the text; otherwise it holds
    // the latest answer.
    auto receipt = [env, target, text, seen] {
        *seen = env.receipt(target, text);
        return **seen;
    };
    auto completion = co_await clipboard_.dispatchedAndRestore(receipt, env.timeout, target.processID);
    using C = ClipboardPasteTransaction::Completion;
    using R = Result::Receipt;
    // A field that shows its caret shows whether the text arrived there.
    const bool readable = !target.blind && target.selection.has_value();
    // Stays unverified unless a branch below has evidence. A clipboard changed by someone else
    // gives none, and a restored one confirms only with an exact receipt.
    auto outcome = R::unverified;
    switch (completion) {
    case C::restored:
        report(InputDiagnostic(Stage::clipboard, Code::clipboardRestored));
        if (*seen == VoiceCore::PasteReceipt::exact)
            outcome = R::confirmed;
        break;
    case C::externalChangePreserved:
        report(InputDiagnostic(Stage::clipboard, Code::clipboardExternalChangePreserved));
        break;
    case C::awaitingReceipt:
        report(InputDiagnostic(Stage::clipboard, Code::clipboardReceiptPending));
        // Three cases: never asked is notTaken; asked, but without the text showing in a field
        // with a visible caret, is notTaken too; the same answer from a blind field stays
        // unverified, with a message asking the user to check.
        if (!seen->has_value()) {
            outcome = R::notTaken;
            clipboardRecoveryMessage_ = std::string(M::pasteNotTaken);
        } else if (readable) {
            outcome = R::notTaken;
            clipboardRecoveryMessage_ = std::string(M::pasteNotShown);
        } else {
            clipboardRecoveryMessage_ = std::string(M::receiptPending);
        }
        break;
    case C::restoreFailed:
        report(InputDiagnostic(Stage::clipboard, Code::clipboardRestoreFailed));
        clipboardRecoveryMessage_ = std::string(M::restoreFailed);
        // Arrival and restoring are separate matters: an exact receipt still confirms the text,
        // while the message speaks of the clipboard.
        if (*seen == VoiceCore::PasteReceipt::exact)
            outcome = R::confirmed;
        break;
    }
    // The keystroke went out, so even notTaken counts as dispatched; callers must look at the
    // receipt to tell them apart.
    co_return Result::dispatched(outcome);
}

// Returns true only when the waiting paste belongs to this process, the process is gone and the
// restore succeeds.
bool SafeInsertion::recoverAfterDedicatedTargetExited(std::int32_t pid) {
    // kill() reads 0 as the caller's process group and negative numbers as groups or all
    // processes, and 1 is init, so none of them can name a target.
    if (!clipboard_.dispatched || clipboard_.pendingTargetPID != pid || pid <= 1)
        return false;
    // Gone means no such process; a process we may not signal still exists.
    if (::kill(pid, 0) == 0 || errno != ESRCH)
        return false;
    // Lowered before restore(), which this class otherwise calls only while no paste is marked as
    // dispatched.
    clipboard_.dispatched = false;
    return clipboard_.restore();
}

} // namespace Hushwright
