/*
 * Answers yes or no to whether text may be put into another application's field and whether a key
 * press closes the settings window. The target rules are plain conjunctions over facts the caller
 * has gathered, so one unfavourable fact is enough to refuse. The text itself is judged separately
 * by acceptableText.
 */
#include "VoiceCore/AutomaticInputPolicy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VoiceCore/TextTrimming.h"

namespace VoiceCore {

bool AutomaticInputPolicy::isSafe(bool trusted, bool secure, bool textRole, bool writable, bool selectionKnown,
                                  bool windowKnown, bool ownProcess, bool restrictedApp) {
    return trusted && !secure && textRole && writable && selectionKnown && windowKnown && !ownProcess &&
           !restrictedApp;
}

bool AutomaticInputPolicy::isSafeBlind(bool trusted, bool secure, bool secureInputActive, bool ownProcess,
                                       bool restrictedApp, bool windowKnown, bool focusLookupExhausted) {
    // With no element to ask, role, writability and selection are not required; active secure
    // input and an unfinished focus search refuse instead.
    return trusted && windowKnown && focusLookupExhausted && !secure && !secureInputActive && !ownProcess &&
           !restrictedApp;
}

bool AutomaticInputPolicy::compositionAllowsPaste(InputCompositionState state) {
    return state == InputCompositionState::clear || state == InputCompositionState::unsupported;
}

bool AutomaticInputPolicy::acceptableText(std::string_view text) {
    if (TextTrimming::isBlank(text)) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Bytes that are no scalar at all cannot be typed faithfully either.
        if (c < 0) return false;
        // These four are themselves control or format characters, so the exemption must precede
        // the category test. Carriage return is not among them: "a\r\nb" is refused.
        if (c == 0x09 || c == 0x0A || c == 0x200C || c == 0x200D) continue;
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return false;
    }
    return true;
}

bool SettingsEscapePolicy::shouldClose(std::uint16_t keyCode, bool settingsPage, bool keyWindow, bool sheetPresented,
                                       bool registeringKey) {
    return keyCode == escapeKeyCode && settingsPage && keyWindow && !sheetPresented && !registeringKey;
}

}  // namespace VoiceCore
