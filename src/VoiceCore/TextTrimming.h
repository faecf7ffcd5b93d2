#pragma once
// White-space handling shared by the input policies: the platform's
// "whitespace and newlines" set is general categories Zs, Zl, Zp plus
// U+0009...U+000D and U+0085, applied per Unicode scalar.

#include <string>
#include <string_view>

namespace VoiceCore::TextTrimming {

bool isWhitespaceOrNewline(char32_t scalar);
// Both ends trimmed. Invalid UTF-8 bytes are kept as they are (never white space).
std::string trimmed(std::string_view text);
bool isBlank(std::string_view text);

}  // namespace VoiceCore::TextTrimming
