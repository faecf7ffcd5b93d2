#include "Platform/Linux/AtspiFocus.h"
#include "Platform/Linux/AtspiApplications.h"

#include <algorithm>

namespace Platform::Atspi {

namespace {

// How many of the application's matches are looked at.
constexpr int matchLimit = 16;
// The application goes through its whole window for a match: longer than a lookup's read.
constexpr int matchTimeoutMs = 1000;

// A focused field is the focus itself, whatever its parts say (Qt's text
// edit shows a focused viewport inside); any other focused element may hold
// the real focus inside (a word processor's document panel around its paragraph).
bool endsTheSearch(const Ref& element) {
    switch (roleOf(element, lookupTimeoutMs).value_or(ATSPI_ROLE_INVALID)) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_TERMINAL:
        return true;
    default:
        return false;
    }
}

// The walk from the last of `ancestors` (its root; before it the way down to
// the element, the element's parent first) reaches the element whose states
// are `states`: it holds the focus, and below the root's own children every
// element on the way is shown (the walk passes over hidden ones), and no
// focused field on the way ends the walk before it.
bool walkReaches(const std::vector<Ref>& ancestors, std::optional<std::uint64_t> states) {
    if (!has(states, ATSPI_STATE_FOCUSED))
        return false;
    // Depth below the root: the element's is the number of its ancestors up to it.
    if (ancestors.size() >= 2 && !shown(states))
        return false;
    for (std::size_t i = 0; i < ancestors.size(); ++i) {
        const auto ancestorStates = statesOf(ancestors[i], lookupTimeoutMs);
        const std::size_t depth = ancestors.size() - 1 - i;
        if (depth >= 2 && !shown(ancestorStates))
            return false;
        if (has(ancestorStates, ATSPI_STATE_FOCUSED) && endsTheSearch(ancestors[i]))
            return false;
    }
    return true;
}

// The ancestors of `element` from its parent up to `root`, root last; none
// when `root` is not among its first ones or a read fails.
std::optional<std::vector<Ref>> wayUpTo(const Ref& element, const Ref& root) {
    std::vector<Ref> way;
    Ref current = element;
    for (int i = 0; i < searchDepth; ++i) {
        bool ok = true;
        Ref parent = parentOf(current, ok, lookupTimeoutMs);
        if (!ok || !parent)
            return std::nullopt;
        way.push_back(parent);
        if (parent == root)
            return way;
        prefetch({parent}, {Ask::parent, Ask::states});
        current = std::move(parent);
    }
    return std::nullopt;
}

// The focused element below `root` as the application itself matches the
// focused state (its Collection), provided it is what the walk would find;
// none where the application cannot match or names nothing the walk stops at.
Ref matchedFocus(const Ref& root) {
    const gint32 words[2] = {gint32(1) << ATSPI_STATE_FOCUSED, 0};
    GVariant* rule = g_variant_new(
        "(@aii@a{ss}i@aii@asib)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, words, 2, sizeof(gint32)),
        ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0),
        ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
        ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
        ATSPI_Collection_MATCH_ALL, FALSE);
    auto reply = call(root, collectionInterface, "GetMatches",
                      g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                    matchLimit, TRUE),
                      "(a(so))", matchTimeoutMs);
    if (!reply)
        return {};
    std::vector<Ref> matches;
    auto list = reply.child(0);
    for (gsize i = 0; i < g_variant_n_children(list.v); ++i) {
        auto reference = list.child(i);
        if (auto match = referenced(root, reference.v); match && match.name == root.name)
            matches.push_back(std::move(match));
    }
    prefetch(matches, {Ask::states, Ask::parent});
    // In the application's order a container comes before what it holds: a
    // later match inside the one taken is the focus the walk goes on to.
    Ref taken;
    for (const auto& match : matches) {
        auto way = wayUpTo(match, root);
        if (!way || !walkReaches(*way, statesOf(match, lookupTimeoutMs)))
            continue;
        if (!taken || (!endsTheSearch(taken) && std::find(way->begin(), way->end(), taken) != way->end()))
            taken = match;
    }
    return taken;
}

} // namespace

Ref focusedIn(const Ref& root, int depth, int& budget, std::optional<std::uint64_t> states) {
    if (!root || depth > searchDepth || --budget < 0)
        return {};
    // A large window costs a read an object: where the application can say, it is asked first.
    if (depth == 0 && !has(states, ATSPI_STATE_FOCUSED)) {
        if (auto matched = matchedFocus(root))
            return matched;
    }
    if (!states)
        states = statesOf(root, lookupTimeoutMs);
    if (has(states, ATSPI_STATE_FOCUSED))
        return endsTheSearch(root) ? root : focusedBelow(root, depth, budget, *states).value_or(root);
    return focusedBelow(root, depth, budget, states.value_or(0)).value_or(Ref{});
}

std::optional<Ref> focusedBelow(const Ref& root, int depth, int& budget, std::uint64_t states) {
    const auto children = childrenOf(root, 512, has(states, ATSPI_STATE_MANAGES_DESCENDANTS));
    prefetch(children, {Ask::states});
    for (const auto& child : children) {
        auto childStates = statesOf(child, lookupTimeoutMs);
        if (depth > 0 && !shown(childStates))
            continue;
        if (auto found = focusedIn(child, depth + 1, budget, childStates))
            return found;
    }
    return std::nullopt;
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
    if (!walkReaches(lineage.ancestors, states))
        return false;
    if (endsTheSearch(hint))
        return true;
    // A focus inside the hint is where the search goes on to.
    int budget = searchNodes;
    return !focusedBelow(hint, static_cast<int>(lineage.ancestors.size()), budget, *states);
}

} // namespace Platform::Atspi
