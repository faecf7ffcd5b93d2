#include "Platform/Linux/AtspiFocus.h"
#include "Platform/Linux/AtspiApplications.h"

namespace Platform::Atspi {

Ref focusedIn(const Ref& root, int depth, int& budget, std::optional<std::uint64_t> states) {
    if (!root || depth > searchDepth || --budget < 0)
        return {};
    if (!states)
        states = statesOf(root, lookupTimeoutMs);
    if (has(states, ATSPI_STATE_FOCUSED))
        return root;
    const auto children = childrenOf(root, 512, has(states, ATSPI_STATE_MANAGES_DESCENDANTS));
    prefetch(children, {Ask::states});
    for (const auto& child : children) {
        auto childStates = statesOf(child, lookupTimeoutMs);
        if (depth > 0 && !shown(childStates))
            continue;
        if (auto found = focusedIn(child, depth + 1, budget, childStates))
            return found;
    }
    return {};
}

Ref windowOf(const Ref& element, int timeoutMs, bool& ok, Lineage* lineage) {
    ok = true;
    Ref current = element;
    std::vector<Ref> ancestors;
    for (int i = 0; i < searchDepth && current; ++i) {
        Ref parent = parentOf(current, ok, timeoutMs);
        if (!ok || !parent)
            return {};
        // What the capture asks of each ancestor next, in one wait.
        prefetch({parent}, {Ask::role, Ask::parent, Ask::states}, timeoutMs);
        if (roleOf(parent, timeoutMs) == ATSPI_ROLE_APPLICATION) {
            if (lineage)
                *lineage = Lineage{std::move(ancestors), std::move(parent)};
            return current;
        }
        ancestors.push_back(parent);
        current = std::move(parent);
    }
    return {};
}

// `hint` still holds the focus, as the desktop's search would find it: a fresh
// read shows it focused, inside a window that is the active one of its
// application (on the same connection, so the same process); no ancestor on
// the way down holds the focus itself (the search would stop there), and below
// the window's own children every element on the way is shown (the search
// passes over hidden ones).
bool stillFocusedHere(const Ref& hint, const Ref& desktop) {
    if (!hint || !desktop || hint.bus != desktop.bus)
        return false;
    // With the states, what the capture asks of its field next.
    prefetch({hint}, {Ask::states, Ask::parent, Ask::role, Ask::interfaces});
    const auto states = statesOf(hint, lookupTimeoutMs);
    if (!has(states, ATSPI_STATE_FOCUSED))
        return false;
    bool ok = true;
    Lineage lineage;
    Ref window = windowOf(hint, lookupTimeoutMs, ok, &lineage);
    if (!window || window.name != hint.name)
        return false;
    const Ref& app = lineage.application;
    if (!app || app.name != hint.name || !(activeWindowOf(app) == window))
        return false;
    // Depth below the window: the hint's is the number of its ancestors up to it.
    const auto& ancestors = lineage.ancestors;
    if (ancestors.size() >= 2 && !shown(states))
        return false;
    for (std::size_t i = 0; i < ancestors.size(); ++i) {
        const auto ancestorStates = statesOf(ancestors[i], lookupTimeoutMs);
        const std::size_t depth = ancestors.size() - 1 - i;
        if (has(ancestorStates, ATSPI_STATE_FOCUSED) || (depth >= 2 && !shown(ancestorStates)))
            return false;
    }
    return true;
}

} // namespace Platform::Atspi
