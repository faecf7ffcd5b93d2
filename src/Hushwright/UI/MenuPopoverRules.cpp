/*
 * Turns the controller's current state into the texts, actions and geometry of the popover.
 * PopoverFacts::of reads the controller, and the status, action and row functions then work from
 * those facts alone. Two derived conditions, recovery and permission needed, feed the dot, header,
 * status, primary button and stats card, so a change to either reaches all of them. Several
 * functions return at the first match, which makes the order of their tests the priority between
 * busy, recovery and permission.
 */
#include "Hushwright/UI/MenuPopoverRules.h"

#include <algorithm>


namespace Hushwright::UI {

using State = AppController::State;
using A = MenuPopoverAction;

PopoverFacts PopoverFacts::of(AppController& controller, bool hasSelection) {
    PopoverFacts f;
    f.state = controller.state();
    f.busy = controller.isBusy();
    f.microphoneAllowed = controller.microphoneAllowed();
    f.shortcutAvailable = controller.shortcutAvailable();
    f.accessibilityAllowed = controller.accessibilityAllowed();
    f.lastInputRequested = controller.lastInputRequested();
    f.hasRetrySamples = !controller.samplesForRetry().empty();
    f.recentTextEmpty = controller.recentText().empty();
    f.toggleMode = controller.settings().recordingMode == VoiceCore::RecordingMode::toggle;
    f.hasSelection = hasSelection;
    return f;
}

// A completed run counts as recovery too when no input was requested for its result, since the
// text then still has to be fetched by hand.
bool popoverRecovery(const PopoverFacts& f) {
    return (f.state == State::completed && !f.lastInputRequested) || f.state == State::failed;
}

bool popoverPermissionNeeded(const PopoverFacts& f) {
    return !f.microphoneAllowed || !f.shortcutAvailable || !f.accessibilityAllowed;
}

// popoverStatus tests this before anything else, so busy and missing permissions must be excluded
// here or they would be hidden as well.
bool popoverHidesCompletionStatus(const PopoverFacts& f) {
    return f.state == State::completed && f.lastInputRequested && !popoverPermissionNeeded(f) && !f.busy;
}

std::vector<MenuPopoverAction> popoverActions(const PopoverFacts& f) {
    const bool needs = popoverPermissionNeeded(f);
    // Same condition as the retry button in popoverPrimaryAction. Change both together, or the
    // keys and the button would offer different actions.
    const bool canRetry = !needs && !f.busy && f.state == State::failed && f.hasRetrySamples;
    return VoiceCore::MenuPopoverPolicy::actions(false, f.hasSelection, f.busy, canRetry, needs && !f.busy);
}

std::string popoverHeaderLabel(const PopoverFacts& f) {
    if (f.busy) return "処理中";
    if (popoverDotWarning(f)) return "要確認";
    return "準備完了";
}

bool popoverDotWarning(const PopoverFacts& f) { return popoverRecovery(f) || popoverPermissionNeeded(f); }

bool popoverDotPulses(const PopoverFacts& f) { return !f.busy && !popoverDotWarning(f); }

// Recovery comes before permission: a failed run with a missing permission shows the recovery
// texts, while its primary button is still the settings one.
PopoverStatus popoverStatus(const PopoverFacts& f) {
    if (popoverHidesCompletionStatus(f)) return PopoverStatus::hidden;
    if (f.busy) return PopoverStatus::busy;
    if (popoverRecovery(f)) return PopoverStatus::recovery;
    if (popoverPermissionNeeded(f)) return PopoverStatus::permission;
    return PopoverStatus::ready;
}

StatusTexts popoverStatusTexts(const PopoverFacts& f) {
    switch (popoverStatus(f)) {
    case PopoverStatus::recovery:
        return {f.state == State::failed ? "文字起こしを確認してください" : "入力を確認できません",
                f.recentTextEmpty ? "設定や録音内容を確認してください" : "結果は履歴からコピーできます"};
    case PopoverStatus::permission:
        // The microphone has its own text and comes first; a missing shortcut or accessibility
        // permission shares the general one.
        if (!f.microphoneAllowed) return {"マイクが見つかりません", "サウンドの設定で使うマイクを選んでください"};
        return {"入力の許可を確認してください", "設定の「権限」で確認できます"};
    case PopoverStatus::ready:
        return {"", f.toggleMode ? "で録音を開始・停止" : "を押しながら話す"};
    case PopoverStatus::busy:
    case PopoverStatus::hidden:
        break;
    }
    return {};
}

// Empty when nothing is left to press, for example after a failure without retry samples while all
// permissions are present.
std::optional<PrimaryAction> popoverPrimaryAction(const PopoverFacts& f) {
    const bool needs = popoverPermissionNeeded(f);
    if (f.busy) return PrimaryAction{"キャンセル", A::cancel, false};
    if (!needs && f.state == State::failed && f.hasRetrySamples)
        return PrimaryAction{"文字起こしを再試行", A::retry, false};
    if (needs) return PrimaryAction{f.microphoneAllowed ? "設定を開く" : "マイク設定を開く", A::prepare, true};
    return std::nullopt;
}

std::vector<MenuRow> popoverRows(const PopoverFacts& f) {
    std::vector<MenuRow> rows{
        {"履歴", "clock", "", A::history, "pamuli.menu.history"},
        {"辞書", "book", "", A::dictionary, "pamuli.menu.dictionary"},
    };
    if (f.hasSelection && !f.busy)
        rows.push_back({"選択中の単語を登録…", "plus", "", A::registerSelection, "pamuli.menu.registerSelection"});
    rows.push_back({"設定…", "settings", std::string(settingsShortcutText), A::settings, "pamuli.menu.settings"});
    return rows;
}

bool popoverShowsStats(const PopoverFacts& f, const VoiceCore::DictationStats& stats) {
    return !f.busy && !popoverRecovery(f) && !popoverPermissionNeeded(f) && stats.sessions >= 1;
}

std::string weekSecondLine(const VoiceCore::DictationStats& stats) {
    const auto minutes = stats.savedMinutes();
    if (minutes < 1) return std::to_string(stats.sessions) + "回 声で入力";
    return "タイピングより約" + std::to_string(minutes) + "分はやく";
}

std::vector<double> weekBarHeights(const VoiceCore::DictationStats& stats, bool grown, bool reduced) {
    // Starting at 1 keeps the division below valid for a week of zeros.
    std::int64_t scale = 1;
    for (auto value : stats.daily) scale = std::max(scale, value);
    std::vector<double> heights;
    for (auto value : stats.daily) {
        const double full = double(value) * 26.0 / double(scale);
        // With a busiest day of 40, a day of 10 gets 10 * 26 / 40 = 6.5, and a day of 2 gets 1.3,
        // raised to 3. Before growing, each bar is 3 unless reduced is set, which gives the full
        // height at once.
        heights.push_back(std::max(3.0, grown || reduced ? full : 0.0));
    }
    return heights;
}

std::optional<UpdateNotice> popoverUpdateNotice(bool busy, const std::optional<std::string>& preparedLabel,
                                                const std::optional<std::pair<std::string, std::string>>& available) {
    if (busy) return std::nullopt;
    if (preparedLabel)
        return UpdateNotice{true, *preparedLabel + " の準備ができました", "再起動して更新",
                            *preparedLabel + " の準備ができました。再起動して更新"};
    if (available) {
        const std::string version = "新しい版 v" + available->first + " (" + available->second + ")";
        return UpdateNotice{false, version + " があります", "更新", version + " があります。更新画面を開く"};
    }
    return std::nullopt;
}

QPoint popoverOrigin(const std::optional<QRect>& icon, const std::vector<QRect>& screens, int primaryIndex,
                     QSize size) {
    if (screens.empty()) return icon ? icon->bottomLeft() : QPoint(0, 0);
    const QRect primary = screens[std::size_t(std::clamp(primaryIndex, 0, int(screens.size()) - 1))];
    // QRect::right() and bottom() are the last pixel inside, hence the + 1. The inner max keeps
    // the upper bound from falling below the lower one, which std::clamp requires; a popover
    // larger than the area is pinned to its left or top edge.
    const auto inside = [&](QRect area, QPoint p) {
        const int x = std::clamp(p.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width()));
        const int y = std::clamp(p.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
        return QPoint(x, y);
    };
    if (!icon || !icon->isValid()) return inside(primary, QPoint(primary.right() + 1 - size.width(), primary.top()));
    // An icon whose centre lies in none of the areas keeps the primary one.
    QRect area = primary;
    for (const auto& screen : screens)
        if (screen.contains(icon->center())) {
            area = screen;
            break;
        }
    const int x = icon->x() + icon->width() / 2 - size.width() / 2;
    const bool upper = icon->y() + icon->height() / 2 < area.y() + area.height() / 2;
    // An icon at y 0 with height 24 puts the popover at 29. One at y 1056 with a popover 400 high
    // gives 652, so its bottom edge ends 4 above the icon.
    const int y = upper ? icon->y() + icon->height() + 5 : icon->y() - 4 - size.height();
    return inside(area, QPoint(x, y));
}

}  // namespace Hushwright::UI
