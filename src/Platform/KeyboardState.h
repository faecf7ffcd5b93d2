#pragma once
// What the keyboard holds right now, in the design's key codes and flags.
//
//   if (keyboard.keyDown(49)) ...;                 // Space is held
//   std::uint64_t flags = keyboard.modifierFlags();
//
// Main thread.

#include <cstdint>

namespace Platform {

class KeyboardState {
public:
    virtual ~KeyboardState() = default;
    virtual bool keyDown(std::uint16_t keyCode) = 0;
    // Shift, Control, Option and Command flags (KeyEvents) now down.
    virtual std::uint64_t modifierFlags() = 0;
};

} // namespace Platform
