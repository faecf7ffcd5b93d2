#pragma once
// Which actions the menu-bar popover offers for a given state, in which
// order, how Tab / Shift-Tab move the focus through them, and the popover's size.

#include <optional>
#include <vector>

#include "VoiceCore/Json.h"

namespace VoiceCore {

enum class MenuPopoverAction {
    prepare,
    expand,
    copy,
    restore,
    registerSelection,
    cancel,
    retry,
    history,
    dictionary,
    settings,
    version,
    quit,
};

template <>
struct EnumRawValues<MenuPopoverAction> {
    using A = MenuPopoverAction;
    static constexpr std::string_view typeName = "MenuPopoverAction";
    static constexpr std::array<std::pair<A, std::string_view>, 12> cases{{
        {A::prepare, "prepare"},
        {A::expand, "expand"},
        {A::copy, "copy"},
        {A::restore, "restore"},
        {A::registerSelection, "registerSelection"},
        {A::cancel, "cancel"},
        {A::retry, "retry"},
        {A::history, "history"},
        {A::dictionary, "dictionary"},
        {A::settings, "settings"},
        {A::version, "version"},
        {A::quit, "quit"},
    }};
};

struct MenuPopoverPolicy {
    static constexpr double width = 320;   // points: the content width
    static constexpr double height = 400;  // points: the content must not be taller

    // `restore` is never offered.
    static std::vector<MenuPopoverAction> actions(bool hasText, bool hasSelection, bool busy, bool canRetry,
                                                  bool needsPreparation);

    // Tab (forward) / Shift-Tab (backwards) with wrap-around; nothing focused or
    // a focus outside the list starts at the first (last when backwards).
    static std::optional<MenuPopoverAction> next(const std::vector<MenuPopoverAction>& in,
                                                 std::optional<MenuPopoverAction> after, bool backwards);
};

}  // namespace VoiceCore
