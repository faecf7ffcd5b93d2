#pragma once
// Reads the short word the user has selected in another application, to
// offer it as a new dictionary entry. Refused whenever it cannot be shown to
// be safe: another application in front, a changed field or selection, a
// secure field, secure keyboard entry, or a selection that is not one short
// line. Every outcome is a draft with a Japanese message.
//
//   auto remembered = SelectedWordCapture::snapshot(services, frontPID);   // popover opens
//   auto draft = SelectedWordCapture::capture(services, frontPID, remembered, popoverOwnsFocus);
//
// Main thread only; blocks for at most the accessibility time-outs.

#include "Hushwright/Input/InputTarget.h"
#include "Platform/Workspace.h"
#include "VoiceCore/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Hushwright {

struct DictionaryDraft {
    VoiceCore::UUID id = VoiceCore::UUID::random();
    std::string word; // empty on refusal
    std::string message;
};

struct SelectedWordCapture {
    struct Snapshot {
        InputTarget target;
        Platform::RunningApplication application;
    };

    static std::optional<Snapshot> snapshot(const InputServices& services,
                                            std::optional<std::int32_t> expectedPID);
    static DictionaryDraft capture(const InputServices& services, std::optional<std::int32_t> expectedPID,
                                   const std::optional<Snapshot>& retained, bool popoverOwnsFocus);
};

namespace SelectedWordMessages {
inline constexpr std::string_view accepted = "選択した語句です。表記と読み方を確認してから保存してください。";
inline constexpr std::string_view untrusted =
    "アクセシビリティの許可がありません。 読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view noTarget =
    "入力先が変わったか、安全な選択を確認できませんでした。 読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view applicationEnded =
    "選択元のアプリが終了しました。 読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view noElement =
    "選択を取得できませんでした。 読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view fieldChanged =
    "選択元の入力欄またはウィンドウが変わりました。 読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view notTextField =
    "この入力欄からは選択を取得できません。 読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view secureField =
    "保護された入力欄は対象外です。 読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view recheckFailed =
    "安全な入力先を確認できませんでした。 読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view noSelection =
    "120文字以内の短い語句を選択してください。選択がない場合も手動で登録できます。 "
    "読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view rangeChanged =
    "選択範囲が変わりました。 読み方と正しい表記を手動で入力してください。";
inline constexpr std::string_view textUnusable = "取得中に選択や入力先が変わったか、選択を取得できませんでし"
                                                 "た。 読み方と正しい表記を手動で入力してください。";
} // namespace SelectedWordMessages

} // namespace Hushwright
