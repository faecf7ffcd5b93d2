/*
 * Answers which keys and modifiers are held by asking the X server afresh on each call, over a
 * display connection the object owns; without a display nothing counts as held.
 */
#include "Platform/Linux/X11KeyboardState.h"

#include <X11/Xlib.h>

#include "Platform/Linux/X11KeyTable.h"

namespace Platform::Linux {

X11KeyboardState::X11KeyboardState(std::string displayName)
    : display_(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str())) {}

X11KeyboardState::~X11KeyboardState() {
    if (display_) XCloseDisplay(display_);
}

bool X11KeyboardState::keyDown(std::uint16_t keyCode) {
    if (!display_) return false;
    char keys[32];
    XQueryKeymap(display_, keys);
    // X keycodes start at 8, one bit each: keycode 38 is bit 6 of byte 4.
    for (unsigned kc = 8; kc < 256; ++kc)
        if ((keys[kc / 8] & (1 << (kc % 8))) && X11KeyTable::designCodeOfKeycode(display_, kc) == keyCode)
            return true;
    return false;
}

std::uint64_t X11KeyboardState::modifierFlags() {
    if (!display_) return 0;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y, &mask)) return 0;
    return X11KeyTable::flagsOfState(mask);
}

} // namespace Platform::Linux
