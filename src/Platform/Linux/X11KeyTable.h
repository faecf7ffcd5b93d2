#pragma once
// The one translation of X11 keys into the design's virtual key codes and
// modifier flags, shared by the key tap and by the keyboard handling of our
// own windows (the popover's keys, the recording-key sheet).
//
//   std::uint16_t code = X11KeyTable::designCode(keysym);     // 0xFFFF: a key the system names not
//   std::uint64_t flags = X11KeyTable::flagsOfState(event.state);
//
// Letters, digits, Space, Escape, Return, Tab, BackSpace; Shift, Control, Alt
// (Option), Super (Command); the right Alt key is the right Option key whether
// it reports Alt_R or ISO_Level3_Shift; XF86Fn is Fn.

#include <cstdint>

typedef struct _XDisplay Display;

namespace Platform::Linux::X11KeyTable {

inline constexpr std::uint16_t notNamed = 0xFFFF;

std::uint16_t designCode(unsigned long keysym);
// The design code of a native key by its physical position (the keysym of its
// first column, as the key tap reads it); notNamed without a display.
std::uint16_t designCodeOfKeycode(Display* display, unsigned keycode);
// The modifier flag a modifier key's design code stands for; 0 for other keys.
std::uint64_t modifierFlag(std::uint16_t code);
// Flags of an X11 state mask: ShiftMask, ControlMask, Mod1 (Alt), Mod4 (Super).
std::uint64_t flagsOfState(unsigned state);

} // namespace Platform::Linux::X11KeyTable
