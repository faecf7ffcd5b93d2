#pragma once
// Key events this process synthesises itself. The sender notes each one just
// before posting it; the key tap claims it when it comes back, and so tells
// this process's own synthetic events from those of other programs.
//
//   SyntheticInputLedger::note(keycode, true);  XTestFakeKeyEvent(...);
//   bool own = SyntheticInputLedger::claim(keycode, true);   // on the tap thread
//
// Native key codes. Thread-safe; a note unclaimed for 2 s is forgotten.

#include <cstdint>

namespace Platform::SyntheticInputLedger {

void note(std::uint32_t nativeKeyCode, bool down);
bool claim(std::uint32_t nativeKeyCode, bool down);

} // namespace Platform::SyntheticInputLedger
