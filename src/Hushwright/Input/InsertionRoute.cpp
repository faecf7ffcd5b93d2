#include "Hushwright/Input/InsertionRoute.h"

namespace Hushwright {

InsertionRoute chooseInsertionRoute(const InsertionRouteFacts& facts) {
    if (facts.targetOnXServer)
        return InsertionRoute::clipboardPaste;
    if (facts.editableText)
        return InsertionRoute::editableText;
    if (facts.virtualKeyboard && facts.inputMethodReady)
        return InsertionRoute::unicodeTyping;
    if (facts.virtualKeyboard && facts.dataControl && !facts.gtk3)
        return InsertionRoute::clipboardPaste;
    return InsertionRoute::copyOnly;
}

} // namespace Hushwright
