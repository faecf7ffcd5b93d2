#pragma once
// Fixed rules for automatic insertion into another application's field, and
// the rule for closing the settings window with Escape. Stateless; any thread.

#include <cstdint>
#include <string_view>

#include "VoiceCore/InputDiagnostic.h"

namespace VoiceCore {

namespace AutomaticInputPolicy {

// A captured target with a known, writable text element.
bool isSafe(bool trusted, bool secure, bool textRole, bool writable, bool selectionKnown, bool windowKnown,
            bool ownProcess, bool restrictedApp);

// A "blind" paste: no element found, but a known window and a finished,
// fruitless search for the focused element.
bool isSafeBlind(bool trusted, bool secure, bool secureInputActive, bool ownProcess, bool restrictedApp,
                 bool windowKnown, bool focusLookupExhausted);

// Only a target without marked text (or one that does not report it) may take a paste.
bool compositionAllowsPaste(InputCompositionState state);

// Not blank, and no control or format character other than tab, line feed,
// ZWNJ and ZWJ anywhere - also inside white space a trim would remove.
// Invalid UTF-8 is refused.
bool acceptableText(std::string_view text);

}  // namespace AutomaticInputPolicy

namespace SettingsEscapePolicy {

inline constexpr std::uint16_t escapeKeyCode = 53;

bool shouldClose(std::uint16_t keyCode, bool settingsPage, bool keyWindow, bool sheetPresented, bool registeringKey);

}  // namespace SettingsEscapePolicy

}  // namespace VoiceCore
