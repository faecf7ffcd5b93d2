/*
 * Picks the insertion route from six yes/no answers, where the first rule that fits decides. The
 * overload for stored facts wraps each value as a question and calls the other one, so the order
 * of the rules stands in one place.
 */
#include "Hushwright/Input/InsertionRoute.h"

namespace Hushwright {

InsertionRoute chooseInsertionRoute(const InsertionRouteQuestions& ask) {
    if (ask.targetOnXServer())
        return InsertionRoute::clipboardPaste;
    if (ask.editableText())
        return InsertionRoute::editableText;
    // Both routes left below send keys from this keyboard, so without it the last three questions
    // go unasked.
    if (!ask.virtualKeyboard())
        return InsertionRoute::copyOnly;
    if (ask.inputMethodReady())
        return InsertionRoute::unicodeTyping;
    if (ask.dataControl() && !ask.gtk3())
        return InsertionRoute::clipboardPaste;
    return InsertionRoute::copyOnly;
}

InsertionRoute chooseInsertionRoute(const InsertionRouteFacts& facts) {
    auto known = [](bool answer) { return [answer] { return answer; }; };
    return chooseInsertionRoute(InsertionRouteQuestions{known(facts.targetOnXServer), known(facts.editableText),
                                                        known(facts.virtualKeyboard), known(facts.dataControl),
                                                        known(facts.inputMethodReady), known(facts.gtk3)});
}

} // namespace Hushwright
