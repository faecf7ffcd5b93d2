#pragma once
// The one gate through which dictated text enters another application. A
// fixed sequence of checks, each able to refuse with a diagnostic code and a
// Japanese message; only then a clipboard paste (or, in an environment without
// one, Unicode typing). It never inserts on a doubt: every refusal leaves the
// text for the user to copy. Every check and outcome goes to `onDiagnostic`.
//
//   SafeInsertion insertion(queue, SelectionInsertionEnvironment::system(services, board, input));
//   auto result = co_await insertion.paste(text, target, [&] { return epoch() == seen; }, stop);
//   if (result.kind == SafeInsertion::Result::Kind::blocked) show(result.message);
//
// Main thread only; nothing throws out of paste(). The queue must outlive it.

#include "Hushwright/Input/ClipboardPasteTransaction.h"
#include "Hushwright/Input/InputTarget.h"
#include "Hushwright/Input/InsertionRoute.h"
#include "Platform/EditableTextInsertion.h"
#include "Platform/Future.h"
#include "Platform/MainQueue.h"
#include "Platform/Pasteboard.h"
#include "Platform/SyntheticInput.h"
#include "VoiceCore/InputDiagnostic.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace Hushwright {

// The platform operations of an insertion, all replaceable.
struct SelectionInsertionEnvironment {
    std::function<bool()> trusted;
    std::function<bool(const InputTarget&, const DiagnosticCallback&)> focused;
    std::function<bool()> eventPostingAllowed;
    std::function<bool(const std::string& text, std::int32_t pid)> unicodeText;
    std::function<bool()> inputMethodReady;
    std::function<std::optional<VoiceCore::InputMethodDiagnostic>()> inputMethodDiagnostic;
    // Absent: the Unicode route.
    std::optional<ClipboardPasteEnvironment> clipboardPaste;
    // Where a session has more routes than those two: the one this target
    // takes. Absent: the clipboard when present, else Unicode typing.
    std::function<InsertionRoute(const InputTarget&)> route;
    // The editable-text route: writes at the target's caret and reads the field back.
    std::function<std::optional<Platform::TextInsertion>(const InputTarget&, const std::string&)> editableText;
    // The typed text's receipt from the field: `none` while it has not shown;
    // no answer where the field cannot be read back (typing stays unverified).
    // Absent: typing is never read back.
    std::function<std::optional<VoiceCore::PasteReceipt>(const InputTarget&, const std::string&)> typedReceipt;

    static SelectionInsertionEnvironment system(const InputServices& services, Platform::Pasteboard& board,
                                                Platform::SyntheticInput& input);
};

class SafeInsertion {
public:
    struct Result {
        enum class Kind { dispatched, blocked };
        // What became of a dispatched text: the field showed it exactly at its
        // caret (`confirmed`); nothing can tell (`unverified`: a field that
        // cannot be read, or evidence short of the text); or it never arrived
        // (`notTaken`: nobody read the pasted text, or a field that shows its
        // text never showed it), and it waits on the clipboard.
        enum class Receipt { unverified, confirmed, notTaken };
        Kind kind = Kind::blocked;
        std::string message; // why nothing was inserted; empty when dispatched
        Receipt receipt = Receipt::unverified;

        static Result dispatched(Receipt receipt = Receipt::unverified) {
            return {Kind::dispatched, {}, receipt};
        }
        static Result blocked(std::string message) { return {Kind::blocked, std::move(message)}; }
        bool isDispatched() const { return kind == Kind::dispatched; }
        friend bool operator==(const Result&, const Result&) = default;
    };

    SafeInsertion(Platform::MainQueue& queue, SelectionInsertionEnvironment environment);

    DiagnosticCallback onDiagnostic;
    std::function<void()> onPasteDispatched;

    // `stop` is the calling task's cancellation.
    Platform::Future<Result> paste(std::string text, InputTarget target,
                                   std::function<bool()> stillAuthorized, std::stop_token stop = {});

    bool canUserRestore() { return clipboard_.canUserRestore(); }
    // For the owner's restore action.
    ClipboardPasteTransaction& clipboardTransaction() { return clipboard_; }
    // A message about the clipboard after the last paste; cleared by every paste.
    const std::optional<std::string>& clipboardRecoveryMessage() const { return clipboardRecoveryMessage_; }
    // The receiving application of a sent, unconfirmed paste has exited: restore.
    bool recoverAfterDedicatedTargetExited(std::int32_t pid);

private:
    Platform::Future<Result> pasteWithRestoration(std::string text, InputTarget target,
                                                  std::function<bool()> stillAuthorized,
                                                  ClipboardPasteEnvironment env, std::stop_token stop);
    Result insertThroughEditableText(const std::string& text, const InputTarget& target,
                                     const std::function<bool()>& stillAuthorized);
    Result blocked(VoiceCore::InputDiagnostic::Code code, std::string_view message,
                   const InputTarget* target = nullptr);
    void report(const VoiceCore::InputDiagnostic& diagnostic);

    Platform::MainQueue& queue_;
    SelectionInsertionEnvironment environment_;
    ClipboardPasteTransaction clipboard_;
    std::optional<std::string> clipboardRecoveryMessage_;
};

namespace SafeInsertionMessages {
inline constexpr std::string_view cancelled = "自動入力を取り消しました";
inline constexpr std::string_view untrusted = "この起動ではアクセシビリティの許可を確認できません";
inline constexpr std::string_view activityChanged = "入力操作があったため、自動入力していません";
inline constexpr std::string_view emptyText = "文字起こし結果が空です";
inline constexpr std::string_view controlText = "制御文字を含むため、内容を確認してコピーしてください";
inline constexpr std::string_view focusChanged = "入力先が変わったため、まだ入力していません";
inline constexpr std::string_view tooLong = "安全な一括入力の上限を超えています。結果をコピーできます";
inline constexpr std::string_view multilineRequired =
    "改行やタブを含む結果は、複数行の入力欄を確認できた場合だけ自動入力します";
inline constexpr std::string_view inputMethodNotVerified =
    "現在のIME入力モードでは直接入力を検証できません。英数入力に切り替えるか結果をコピーしてください";
inline constexpr std::string_view eventPostingDeniedCopy =
    "入力イベントの送信を許可されていません。結果をコピーできます";
inline constexpr std::string_view focusChangedCopy = "入力先が変わりました。結果をコピーできます";
inline constexpr std::string_view unicodeFailed = "Unicode入力イベントを作成できません。結果をコピーできます";
inline constexpr std::string_view markedText = "未確定の変換があるため、まだ貼り付けていません";
inline constexpr std::string_view compositionUnknown =
    "未確定変換の有無を確認できない入力欄です。結果をコピーできます";
inline constexpr std::string_view eventPostingDenied = "入力イベントの送信を許可されていません";
inline constexpr std::string_view unsupportedFormat =
    "復元できないクリップボード形式があるため、元の内容を変更せず停止しました";
inline constexpr std::string_view clipboardChanged =
    "クリップボードまたは入力先が変わったため、貼り付けていません";
inline constexpr std::string_view clipboardTooLarge =
    "クリップボードの退避上限を超えるため、元の内容を変更せず停止しました";
inline constexpr std::string_view clipboardPending =
    "前の貼付完了を確認できていないため、次の自動入力を停止しました";
inline constexpr std::string_view backupFailed =
    "元のクリップボードを安全に退避できないため、貼り付けていません";
inline constexpr std::string_view authorizationChanged =
    "入力先または操作状態が変わったため、貼り付けていません";
inline constexpr std::string_view pasteEventFailed = "貼り付けイベントを作成できませんでした";
// A paste whose text nobody read before the receipt time ended (an input
// method swallowed the key, say).
inline constexpr std::string_view pasteNotTaken =
    "入力欄が貼り付けを受け取りませんでした。クリップボードに結果があります。貼り付けて使うか、「クリップボードを元に"
    "戻す」で元の内容に戻せます（次の聞き取りでも自動で戻します）";
// A paste whose text was read but never showed in a field that shows its text.
inline constexpr std::string_view pasteNotShown =
    "入力欄に結果が現れませんでした。クリップボードに結果があります。貼り付けて使うか、「クリップボードを元に戻す」"
    "で元の内容に戻せます（次の聞き取りでも自動で戻します）";
inline constexpr std::string_view receiptPending =
    "貼付完了を確認できませんでした。貼り付けを確かめたら「クリップボードを元に戻す」で戻せます（次の聞き取り"
    "でも自動で戻します）";
inline constexpr std::string_view editableTextRefused = "入力欄に書き込めませんでした。結果をコピーできます";
inline constexpr std::string_view editableTextMismatch =
    "入力欄の内容が書き込んだ結果と一致しません。入力欄を確かめてください。結果をコピーできます";
inline constexpr std::string_view noRoute = "入力欄・カーソル位置を安全に確認できません。結果をコピーできます";
inline constexpr std::string_view restoreFailed =
    "元のクリップボードの復元に失敗しました。復元操作を確認してください";
} // namespace SafeInsertionMessages

} // namespace Hushwright
