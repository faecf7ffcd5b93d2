/*
 * Builds the popover's action list from state flags and moves the focus around whichever list it
 * is given. Order matters: when the built list is passed on to next, the order of the pushes is
 * also the Tab order.
 */
#include "VoiceCore/MenuPopoverPolicy.h"

#include <algorithm>

namespace VoiceCore {

std::vector<MenuPopoverAction> MenuPopoverPolicy::actions(bool hasText, bool hasSelection, bool busy, bool canRetry,
                                                          bool needsPreparation) {
    using A = MenuPopoverAction;
    std::vector<A> list;
    if (needsPreparation) list.push_back(A::prepare);
    if (hasText) list.insert(list.end(), {A::expand, A::copy});
    // While busy, canRetry and hasSelection have no effect; cancel takes the place of both
    // actions.
    if (busy) {
        list.insert(list.end(), {A::cancel, A::history, A::dictionary});
    } else {
        if (canRetry) list.push_back(A::retry);
        list.insert(list.end(), {A::history, A::dictionary});
        if (hasSelection) list.push_back(A::registerSelection);
    }
    list.insert(list.end(), {A::settings, A::version, A::quit});
    return list;
}

std::optional<MenuPopoverAction> MenuPopoverPolicy::next(const std::vector<MenuPopoverAction>& in,
                                                         std::optional<MenuPopoverAction> after, bool backwards) {
    if (in.empty()) return std::nullopt;
    const auto found = after ? std::find(in.begin(), in.end(), *after) : in.end();
    if (found == in.end()) return backwards ? in.back() : in.front();
    const auto index = static_cast<std::size_t>(found - in.begin());
    const auto count = in.size();
    // The index is unsigned, so count is added before subtracting: from index 0 of 5, backwards
    // gives (0 + 5 - 1) % 5 = 4.
    return in[backwards ? (index + count - 1) % count : (index + 1) % count];
}

}  // namespace VoiceCore
