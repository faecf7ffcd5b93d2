#pragma once
// The focused element of a window, found by a search of its tree, and the
// way up from an element to its window. Internal to the Linux accessibility layer.
//
//   int budget = Atspi::searchNodes;
//   const auto focused = Atspi::focusedIn(window, 0, budget);

#include "Platform/Linux/AtspiBus.h"

namespace Platform::Atspi {

inline constexpr int searchDepth = 40;
inline constexpr int searchNodes = 4000;

// The focused descendant of `root` (itself included), depth first; `states`
// are root's, when already read. The search holds its reads, so that each
// object's states are asked once, also outside a caller's hold. Below the
// root's own children, hidden elements are passed over. A focused field
// (entry, text, paragraph…) is the answer; any other focused element with a
// focus inside (a word processor's document panel around its paragraph)
// gives the inner one.
Ref focusedIn(const Ref& root, int depth, int& budget, std::optional<std::uint64_t> states = std::nullopt);
// The search below `root` alone, whose states are `states`; none when nothing there holds the focus.
std::optional<Ref> focusedBelow(const Ref& root, int depth, int& budget, std::uint64_t states);

// The ancestors of an element up to its window, and their application.
struct Lineage {
    std::vector<Ref> ancestors; // from the parent up, the window last
    Ref application;
};

// The window of `element`: the ancestor just below its application; none
// when it has none or a read fails. `lineage`, when given, gets the way there.
Ref windowOf(const Ref& element, int timeoutMs, bool& ok, Lineage* lineage = nullptr);

// `hint` still holds the focus, as the desktop's search would find it: a fresh
// read shows it focused, inside a window that is the active one of its
// application (on the same connection, so the same process); below the
// window's own children every element on the way is shown (the search passes
// over hidden ones), and nothing inside it holds a focus of its own.
bool stillFocusedHere(const Ref& hint, const Ref& desktop);

} // namespace Platform::Atspi
