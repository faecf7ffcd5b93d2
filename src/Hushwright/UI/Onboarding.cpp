/*
 * Works out what the setup sheet shows from plain inputs: permission rows, footer wording, the
 * model card, status lines and the small components' poses. The rows made for the permissions page
 * feed the helpers that count them, find the current one and pick the one to celebrate. The
 * footer's title and pulse both build on the same advance rule, so wording and glow agree with
 * whether the button works. Only TypewriterText and ReadyPulseState keep anything between calls:
 * the character boundaries and the last active value.
 */
#include "Hushwright/UI/Onboarding.h"

#include <algorithm>
#include <cmath>

#include <unicode/unistr.h>

#include "VoiceCore/Graphemes.h"

namespace Hushwright::UI {

// Out-of-range pages land on the nearest end: -1 becomes 0 and 7 becomes 4.
int clampSetupPage(int page) { return std::clamp(page, welcomePage, celebrationPage); }

// --- Permissions page ----------------------------------------------------------------------

std::vector<SetupPermission> setupPermissions(bool microphoneAllowed, bool shortcutAvailable,
                                              bool accessibilityAllowed, const std::string& shortcutLabel,
                                              bool keyGrant) {
    // What a Linux desktop has for each: the sound settings, the desktop's
    // shortcut for the key where it has to grant one, the accessibility switch.
    std::vector<SetupPermission> rows{
        {"mic", "マイク", "あなたの声を聞き取るために使います。録音は文字にしたらすぐ消します。", "mic.fill",
         microphoneAllowed, true, "サウンドの設定で、使うマイクを入力装置に選んでください。戻ると自動で確認します",
         "もう一度開く"},
        {"input", "入力監視",
         shortcutLabel + " を押したことに気づくために使います。ほかのキーの内容は記録しません。", "keyboard.fill",
         shortcutAvailable, true, "録音キーを監視できるか確認しています。準備ができると自動で進みます", "もう一度確認"},
        {"ax", "アクセシビリティ", "文字を、いま使っているアプリの入力欄にそのまま入れるために使います。",
         "character.cursor.ibeam", accessibilityAllowed, false,
         "デスクトップのアクセシビリティをオンにしています。オンになると自動で確認します", "もう一度オンにする"},
    };
    // Dropping the row also drops its condition: it is a required one, so if it stayed ungranted
    // it would hold setupCanAdvance at false.
    if (!keyGrant) std::erase_if(rows, [](const SetupPermission& row) { return row.id == "input"; });
    return rows;
}

// Pass the size after filtering: without the input row the title reads "2つの許可をください".
std::string setupPermissionsTitle(std::size_t rows) { return std::to_string(rows) + "つの許可をください"; }

int grantedCount(const std::vector<SetupPermission>& rows) {
    return int(std::count_if(rows.begin(), rows.end(), [](const SetupPermission& r) { return r.granted; }));
}

// The index counts within this list. With only the microphone granted it is 1, which means "input"
// in the three-row list but "ax" in the two-row one.
std::optional<std::size_t> currentPermission(const std::vector<SetupPermission>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].granted) return i;
    return std::nullopt;
}

// Ids may stay in `asked` after the grant; the granted flag ends the waiting state.
bool permissionWaiting(const SetupPermission& row, const std::set<std::string>& asked) {
    return !row.granted && asked.count(row.id) > 0;
}

std::optional<std::string> justGrantedRow(const std::vector<SetupPermission>& before,
                                          const std::vector<SetupPermission>& rows,
                                          const std::set<std::string>& asked,
                                          const std::optional<std::string>& justGranted) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // Rows are matched by position, not id, so both lists must be built with the same
        // `keyGrant`. A row past the end of `before` counts as not granted earlier.
        const bool wasGranted = i < before.size() && before[i].granted;
        // An empty `justGranted` differs from every id, so the first celebration passes. If "mic"
        // was granted before and "ax" has just joined it after being asked for, the result is
        // "ax".
        if (row.granted && !wasGranted && asked.count(row.id) && row.id != justGranted) return row.id;
    }
    return std::nullopt;
}

// --- Footer ---------------------------------------------------------------------------------

bool setupCanAdvance(const SetupFooterInputs& in) {
    switch (in.page) {
    case permissionPage:
        // Accessibility is the optional row, so the microphone and input rows decide. An empty
        // list passes.
        return std::all_of(in.rows.begin(), in.rows.end(),
                           [](const SetupPermission& r) { return !r.required || r.granted; });
    case modelPage: return !in.recognizerProblem && !in.busy;
    case tryPage: return !in.heardEmpty;
    default: return true;
    }
}

std::string setupPrimaryTitle(const SetupFooterInputs& in) {
    switch (in.page) {
    case welcomePage: return "はじめる";
    case permissionPage:
        // The "later" wording needs an open row that does not block: microphone and input granted
        // without accessibility gives 2 < 3 and may advance. With the microphone missing the title
        // stays plain.
        return grantedCount(in.rows) < int(in.rows.size()) && setupCanAdvance(in) ? "あとで許可して次へ" : "次へ";
    case modelPage: return "次へ";
    case tryPage: return in.heardEmpty ? "話すと進めます" : "次へ";
    default: return "使いはじめる";
    }
}

bool setupPulseActive(const SetupFooterInputs& in) {
    return setupCanAdvance(in) && in.page >= permissionPage && in.page <= tryPage;
}

// --- Model page -----------------------------------------------------------------------------

double downloadFraction(const VoiceCore::ModelDownloadProgress& progress) {
    // Progress without a known fraction counts as 0.
    return progress.fraction().value_or(0);
}

ModelCard modelCard(const DownloadState& downloads, bool recognizerProblem, bool busy, bool diagnostic) {
    using Phase = VoiceCore::ModelDownloadProgress::Phase;
    ModelCard card;
    card.ready = !recognizerProblem && !downloads.active;
    // A running download wins over an earlier failure, and returns before the enabling rule below,
    // so the cancel button stays enabled even while busy.
    if (downloads.active) {
        const double fraction = downloadFraction(downloads.progress);
        // Only the arc has a minimum, so that it is visible from the start; the text uses the real
        // fraction. At 0.004 the ring shows 0.02 and the centre "0%".
        card.ringFraction = std::max(fraction, 0.02);
        // Rounding down keeps "100%" for a complete download: 0.999 reads "99%".
        card.ringCentre = downloads.progress.phase == Phase::verifying
                              ? "確認中"
                              : std::to_string(int(std::floor(fraction * 100))) + "%";
        card.statusLine = downloads.statusLabel.value_or("ダウンロードしています");
        card.button = ModelCard::Button::cancel;
        card.buttonTitle = "中止";
        card.buttonPrimary = false;
        return card;
    }
    if (downloads.canRetry) {
        card.statusLine = downloads.failure.value_or("ダウンロードできませんでした");
        card.statusRed = true;
        card.button = ModelCard::Button::retry;
        card.buttonTitle = "もう一度";
    } else {
        card.statusLine = "日本語と英語に強い · このコンピューターの中だけで動作 · 約570MB";
        card.buttonTitle = "ダウンロード";
    }
    // Covers download and retry alike; starting either is blocked while busy or in a diagnostic
    // run.
    card.buttonEnabled = !busy && !diagnostic;
    return card;
}

std::string readyEngineLine(VoiceCore::EngineID engine) {
    std::string line(VoiceCore::displayName(engine));
    if (VoiceCore::isCloud(engine)) line += "（外部API）";
    return line;
}

// --- Try page -------------------------------------------------------------------------------

bool tryRecording(AppController::State state) { return state == AppController::State::recording; }

bool tryProcessing(AppController::State state) {
    return state == AppController::State::loading || state == AppController::State::transcribing;
}

std::string tryStatusLine(AppController::State state, bool heardEmpty, const std::string& shortcutLabel) {
    // The running states come first, so a second attempt shows its progress although something was
    // already heard.
    if (tryRecording(state)) return "聞いています…";
    if (tryProcessing(state)) return "文字にしています…";
    if (!heardEmpty) return "もう一度試すこともできます";
    return shortcutLabel + " を押しながら話して、離す";
}

TypewriterText::TypewriterText(const QString& text) : text_(text) {
    // ICU and QString both count UTF-16 units, so the offsets found here can cut text_ directly. A
    // family emoji of 8 units gives the boundaries 0 and 8, one character.
    const icu::UnicodeString unicode(reinterpret_cast<const UChar*>(text_.utf16()), int32_t(text_.size()));
    const auto found = VoiceCore::Graphemes::boundaries(unicode);
    boundaries_.assign(found.begin(), found.end());
    // count() is the size minus one, so prefix() needs at least one entry; without it the clamp
    // would run from 0 to -1.
    if (boundaries_.empty()) boundaries_.push_back(0);
}

QString TypewriterText::prefix(int characters) const {
    const int n = std::clamp(characters, 0, count());
    return text_.left(boundaries_[std::size_t(n)]);
}

// --- Components ------------------------------------------------------------------------------

KeyCapMetrics keyCapMetrics(bool small) {
    // The values follow the field order of KeyCapMetrics: font size, padding, minimum side, corner
    // radius, resting edge, travel.
    if (small) return {13, 8, 34, 7, 3, 2};
    return {22, 12, 72, 14, 5, 4};
}

KeyCapPose keyCapPose(bool pressed, bool reduced, bool small) {
    const KeyCapMetrics m = keyCapMetrics(small);
    KeyCapPose pose;
    pose.accentBorder = pressed;
    pose.borderWidth = pressed ? 2 : 1;
    pose.edgeOpacity = pressed ? 0.05 : 0.18;
    // Travel and pressed edge add up to the resting edge (4 + 1 = 5, small 2 + 1 = 3), so before
    // scaling the key sinks onto a lower edge that stays put.
    pose.edgeOffset = pressed ? 1 : m.restingEdge;
    // Reduced motion drops only the movement and the scaling; border and edge still show the
    // press.
    const bool moves = pressed && !reduced;
    pose.offsetY = moves ? m.travel : 0;
    pose.scale = moves ? 0.96 : 1;
    return pose;
}

QString keyCapAccessibleName(const QString& label) { return label + QString::fromUtf8(" キー"); }

PopInPose popInPose(bool shown, bool reduced) {
    // Under reduced motion the scale stays 1 and only the opacity tells hidden from shown, without
    // animation.
    return {shown || reduced ? 1.0 : 0.6, shown ? 1.0 : 0.0, !reduced};
}

bool ReadyPulseState::setActive(bool active, bool reduced) {
    if (active == active_) return false;
    // Stored before the reduced-motion exit, so glowing() goes dark when `active` drops even
    // though on_ keeps its value.
    active_ = active;
    // A state made active has on_ false, so it must go inactive and active again before it glows.
    if (reduced || on_ == active) return false;
    on_ = active;
    return true;
}

}  // namespace Hushwright::UI
