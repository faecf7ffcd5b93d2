#include "Platform/Linux/XTestKeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "Platform/SyntheticInputLedger.h"

namespace Platform::Linux::XTestKeys {

std::vector<unsigned> spareKeycodes(Display* display, std::size_t limit) {
    std::vector<unsigned> spare;
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    if (!map) return spare;
    for (int code = maxCode; code >= minCode && spare.size() < limit; --code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
        if (empty) spare.push_back(static_cast<unsigned>(code));
    }
    XFree(map);
    return spare;
}

void fakeKey(Display* display, unsigned keycode, bool down, bool own) {
    if (own) SyntheticInputLedger::note(keycode, down);
    XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
}

} // namespace Platform::Linux::XTestKeys
