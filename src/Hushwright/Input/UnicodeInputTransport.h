#pragma once
// Types a whole text into another process as Unicode keystrokes instead of
// going through the clipboard, and tells whether the active keyboard input
// source lets such keystrokes arrive unchanged (only a plain, ASCII-capable
// keyboard layout does; an input method would compose them).
//
//   if (UnicodeInputTransport::inputMethodDiagnostic(input).unicodeRouteVerified())
//       UnicodeInputTransport::send(input, "こんにちは", pid);
//
// Main thread only. Nothing is posted unless every check passed.

#include "Platform/SyntheticInput.h"
#include "VoiceCore/InputDiagnostic.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Hushwright::UnicodeInputTransport {

inline constexpr std::size_t maximumUTF16Length = 16384;

// True only when every keystroke was posted.
bool send(Platform::SyntheticInput& input, std::string_view text, std::int32_t pid);
VoiceCore::InputMethodDiagnostic inputMethodDiagnostic(Platform::SyntheticInput& input);

} // namespace Hushwright::UnicodeInputTransport
