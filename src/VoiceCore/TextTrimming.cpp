/*
 * Strips Unicode white space from both ends of UTF-8 text by decoding one scalar at a time inward
 * from each end, and calls a text blank when nothing is left.
 */
#include "VoiceCore/TextTrimming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace VoiceCore::TextTrimming {

bool isWhitespaceOrNewline(char32_t scalar) {
    // These are control characters (category Cc), which the separator categories below would miss.
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    const auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string trimmed(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // ICU gives a negative value for ill-formed bytes, so trimming stops in front of them.
        if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
        begin = next;
    }
    std::int32_t end = length;
    // Stopping at begin makes an all-blank text come out empty.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, 0, previous, c);
        if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

}  // namespace VoiceCore::TextTrimming
