#pragma once
// Which way a dictated text goes into one target, from what the session, the
// target's window and its field offer:
// - a window of the X server (X11, or XWayland in a Wayland session): the
//   clipboard and the paste shortcut, as ever;
// - a native Wayland window: the field's own editable text through AT-SPI;
//   else typed keys through the compositor's virtual keyboard (wlroots) when
//   no input method composes them; else the Wayland clipboard with the paste
//   shortcut from that keyboard, except into GTK 3, whose Wayland paste fails;
//   else nothing is inserted and the text stays for copying.
//
//   auto route = Hushwright::chooseInsertionRoute(facts);

#include <functional>

namespace Hushwright {

enum class InsertionRoute { editableText, clipboardPaste, unicodeTyping, copyOnly };

struct InsertionRouteFacts {
    bool targetOnXServer = true;     // the target's window is an X11 client (XWayland included)
    bool editableText = false;       // its focused field offers AT-SPI editable text
    bool virtualKeyboard = false;    // the compositor offers the virtual-keyboard protocol
    bool dataControl = false;        // the compositor offers the data-control clipboard
    bool inputMethodReady = false;   // typed keys reach the field as typed
    bool gtk3 = false;               // the target's toolkit is GTK 3
};

InsertionRoute chooseInsertionRoute(const InsertionRouteFacts& facts);

// The same facts as questions, each asked only when the choice turns on it:
// an answer may cost a round trip to another program, and whether the virtual
// keyboard works is known only once it has been added to the user's seat.
struct InsertionRouteQuestions {
    std::function<bool()> targetOnXServer, editableText, virtualKeyboard, dataControl, inputMethodReady, gtk3;
};

InsertionRoute chooseInsertionRoute(const InsertionRouteQuestions& ask);

} // namespace Hushwright
