/*
 * Turns UTF-8 text into UTF-16 units, has the platform layer build keystrokes from them, and posts
 * those to one process. The input source is examined before and after the build, and each check
 * that fails returns false ahead of the single post at the end.
 */
#include "Hushwright/Input/UnicodeInputTransport.h"

#include "VoiceCore/WordCharacter.h"

#include <optional>
#include <string>

namespace Hushwright::UnicodeInputTransport {

namespace {

std::optional<std::string> currentSourceID(Platform::SyntheticInput& input) {
    return input.currentInputSource().identifier;
}

} // namespace

VoiceCore::InputMethodDiagnostic inputMethodDiagnostic(Platform::SyntheticInput& input) {
    using Kind = VoiceCore::InputMethodDiagnostic::Kind;
    using Type = Platform::KeyboardInputSource::Type;
    auto source = input.currentInputSource();
    Kind kind = Kind::unknown;
    switch (source.type) {
    case Type::keyboardLayout:
        kind = Kind::keyboardLayout;
        break;
    case Type::inputMode:
        kind = Kind::inputMode;
        break;
    case Type::inputMethod:
        kind = Kind::inputMethod;
        break;
    case Type::other:
    case Type::unreadable:
        kind = Kind::unknown;
        break;
    }
    return VoiceCore::InputMethodDiagnostic(kind, source.asciiCapable);
}

bool send(Platform::SyntheticInput& input, std::string_view text, std::int32_t pid) {
    auto unicode = VoiceCore::WordCharacter::fromUTF8(text);
    std::u16string units(reinterpret_cast<const char16_t*>(unicode.getBuffer()),
                         static_cast<std::size_t>(unicode.length()));
    auto sourceID = currentSourceID(input);
    // Two absent identifiers would compare equal in the last check, so a source without one is
    // refused here.
    if (!sourceID)
        return false;
    if (!inputMethodDiagnostic(input).unicodeRouteVerified())
        return false;
    // The limit counts UTF-16 units, so an emoji outside the Basic Multilingual Plane uses two of
    // the 16384. Process 1 is init, and zero or a negative number names no single process.
    if (units.empty() || units.size() > maximumUTF16Length || pid <= 1)
        return false;
    auto keystrokes = input.createUnicodeKeystrokes(units);
    if (!keystrokes)
        return false;
    // The built keystrokes must carry exactly the requested units, or a shortened or altered text
    // would be typed.
    if (keystrokes->units() != units)
        return false;
    // A switch of input source in between would compose the keystrokes differently.
    if (!inputMethodDiagnostic(input).unicodeRouteVerified() || currentSourceID(input) != sourceID)
        return false;
    return input.postUnicodeKeystrokes(*keystrokes, pid);
}

} // namespace Hushwright::UnicodeInputTransport
