#pragma once
// What the menu-bar popover shows and offers for one state of the controller:
// the derived conditions, the header, status and primary action, the rows,
// the seven-day card's texts and bars and where the popover window goes. Pure
// functions, tested alone.
//
//   auto facts = PopoverFacts::of(controller, session.hasSelection());
//   auto actions = popoverActions(facts);          // what Tab and Return walk

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QPoint>
#include <QRect>
#include <QSize>

#include "Hushwright/App/AppController.h"
#include "VoiceCore/DictationStats.h"
#include "VoiceCore/MenuPopoverPolicy.h"

namespace Hushwright::UI {

using VoiceCore::MenuPopoverAction;

// The controller's values the popover depends on.
struct PopoverFacts {
    AppController::State state = AppController::State::idle;
    bool busy = false;
    bool microphoneAllowed = true;
    bool shortcutAvailable = true;
    bool accessibilityAllowed = true;
    bool lastInputRequested = false;
    bool hasRetrySamples = false;
    bool recentTextEmpty = true;
    bool toggleMode = false;
    bool hasSelection = false;

    static PopoverFacts of(AppController& controller, bool hasSelection);
};

bool popoverRecovery(const PopoverFacts& f);
bool popoverPermissionNeeded(const PopoverFacts& f);
bool popoverHidesCompletionStatus(const PopoverFacts& f);
// The offered actions, in order (the coordinator's and the view's list).
std::vector<MenuPopoverAction> popoverActions(const PopoverFacts& f);

// Header: "処理中", "要確認" or "準備完了"; the dot is amber when warning and
// breathes only when ready.
std::string popoverHeaderLabel(const PopoverFacts& f);
bool popoverDotWarning(const PopoverFacts& f);
bool popoverDotPulses(const PopoverFacts& f);

enum class PopoverStatus { hidden, busy, recovery, permission, ready };
PopoverStatus popoverStatus(const PopoverFacts& f);
// Title and second line of the recovery and permission statuses; for the
// ready status the title is empty and the line follows the key cap.
struct StatusTexts {
    std::string title;
    std::string detail;
};
StatusTexts popoverStatusTexts(const PopoverFacts& f);

struct PrimaryAction {
    std::string label;
    MenuPopoverAction action;
    bool primary = false;
    friend bool operator==(const PrimaryAction&, const PrimaryAction&) = default;
};
std::optional<PrimaryAction> popoverPrimaryAction(const PopoverFacts& f);

struct MenuRow {
    std::string title;
    std::string icon;      // image "menu-<icon>"
    std::string shortcut;  // empty: none
    MenuPopoverAction action;
    std::string objectName;
};
// The shortcut of the settings row, as Linux programs write it.
inline constexpr std::string_view settingsShortcutText = "Ctrl+,";
std::vector<MenuRow> popoverRows(const PopoverFacts& f);

// The card is shown when nothing else needs the user and the week holds a session.
bool popoverShowsStats(const PopoverFacts& f, const VoiceCore::DictationStats& stats);
// "タイピングより約N分はやく", or "N回 声で入力" below one minute.
std::string weekSecondLine(const VoiceCore::DictationStats& stats);
// Bar heights in points, oldest first: at least 3, up to 26 for the busiest day.
std::vector<double> weekBarHeights(const VoiceCore::DictationStats& stats, bool grown, bool reduced);
inline constexpr std::string_view weekHelpText = "タイピングは1分あたり50字として計算した目安です";

// The update notice above the status: a staged update to restart into wins
// over one that was only found; none while busy.
struct UpdateNotice {
    bool prepared = false;  // true: the button applies it; false: it opens the version tab
    std::string text;
    std::string button;
    std::string accessibleName;
    friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};
std::optional<UpdateNotice> popoverUpdateNotice(bool busy, const std::optional<std::string>& preparedLabel,
                                                const std::optional<std::pair<std::string, std::string>>& available);

// The popover's top-left corner: centred beside the tray icon inside its
// screen's available area, below it when the icon is in the upper half and
// above it otherwise; without an icon geometry, the top-right corner of the
// primary screen's available area.
QPoint popoverOrigin(const std::optional<QRect>& icon, const std::vector<QRect>& screens, int primaryIndex,
                     QSize size);

}  // namespace Hushwright::UI
