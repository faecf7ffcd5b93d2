/*
 * Translates X11 keysyms, keycodes and modifier masks into the design's key codes and flags
 * through fixed tables. designCodeOfKeycode looks up a keysym and passes it to designCode, whose
 * modifier codes modifierFlag turns into flags; flagsOfState starts from an event's mask instead.
 * No state is kept between calls.
 */
#include "Platform/Linux/X11KeyTable.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>

#include "Platform/KeyEventSource.h"

namespace Platform::Linux::X11KeyTable {

namespace KE = KeyEvents;

// The Fn keysym (XF86XK_Fn), spelt out: its header macro does not survive the header.
constexpr unsigned long fnKeysym = 0x100811D0;

// Tables are indexed by distance from the first letter or digit: v is 21 after a, giving 9, and
// digit 0 gives 29. Code 0 is the letter a, so an unknown key needs notNamed rather than 0.
std::uint16_t designCode(unsigned long sym) {
    static const std::array<std::uint16_t, 26> letters = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                                          45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
    static const std::array<std::uint16_t, 10> digits = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    if (sym >= XK_a && sym <= XK_z) return letters[sym - XK_a];
    // Capitals share the table, so Shift does not change a key's code.
    if (sym >= XK_A && sym <= XK_Z) return letters[sym - XK_A];
    if (sym >= XK_0 && sym <= XK_9) return digits[sym - XK_0];
    switch (sym) {
    case XK_space: return KE::space;
    case XK_Escape: return KE::escape;
    case XK_Return: return 36;
    case XK_KP_Enter: return 76;
    case XK_comma: return 43;
    case XK_Tab:
    // Shift+Tab commonly arrives as this keysym, yet it is the same key.
    case XK_ISO_Left_Tab: return 48;
    case XK_BackSpace: return 51;
    case XK_Shift_L: return KE::shift;
    case XK_Shift_R: return KE::rightShift;
    case XK_Control_L: return KE::control;
    case XK_Control_R: return KE::rightControl;
    case XK_Alt_L: return KE::option;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift: return KE::rightOption;
    case XK_Super_L:
    case XK_Meta_L: return KE::command;
    case XK_Super_R:
    case XK_Meta_R: return KE::rightCommand;
    case XK_Caps_Lock: return KE::capsLock;
    case fnKeysym: return KE::fn;
    default: return notNamed;
    }
}

std::uint16_t designCodeOfKeycode(Display* display, unsigned keycode) {
    if (!display || keycode > 255) return notNamed;
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    // Asking the server for a keycode outside its range is a protocol error, so the range is
    // checked first.
    if (int(keycode) < minCode || int(keycode) > maxCode) return notNamed;
    KeySym* syms = XGetKeyboardMapping(display, KeyCode(keycode), 1, &perCode);
    if (!syms) return notNamed;
    // The keysym is copied out before the list is freed.
    const KeySym sym = perCode > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return designCode(sym);
}

// Left and right keys share one flag. Caps Lock has a code but no flag here, so it gives 0.
std::uint64_t modifierFlag(std::uint16_t code) {
    switch (code) {
    case KE::shift:
    case KE::rightShift: return KE::shiftFlag;
    case KE::control:
    case KE::rightControl: return KE::controlFlag;
    case KE::option:
    case KE::rightOption: return KE::optionFlag;
    case KE::command:
    case KE::rightCommand: return KE::commandFlag;
    case KE::fn: return KE::secondaryFnFlag;
    default: return 0;
    }
}

// Masks combine: Shift and Mod1 (1 + 8 = 9) give the shift and option flags. Other bits, such as
// Lock, are ignored.
std::uint64_t flagsOfState(unsigned state) {
    std::uint64_t flags = 0;
    if (state & ShiftMask) flags |= KE::shiftFlag;
    if (state & ControlMask) flags |= KE::controlFlag;
    if (state & Mod1Mask) flags |= KE::optionFlag;
    if (state & Mod4Mask) flags |= KE::commandFlag;
    return flags;
}

} // namespace Platform::Linux::X11KeyTable
