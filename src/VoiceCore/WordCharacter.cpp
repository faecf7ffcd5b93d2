/*
 * Classifies Unicode scalars by value range and ICU category, and converts between UTF-8 and ICU's
 * UTF-16. The UTF-8 word test decodes its input and hands the whole range to the UTF-16 one, so
 * both give the same answer. No state is kept between calls.
 */
#include "VoiceCore/WordCharacter.h"

#include <cstdint>

#include <unicode/uchar.h>

namespace VoiceCore::WordCharacter {

namespace {

// Scripts written without spaces between words.
bool inUnspacedRange(UChar32 c) {
    return (c >= 0x3005 && c <= 0x3007) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x3FFFF);
}

bool isWordScalar(UChar32 c) {
    // U+005F is punctuation to Unicode, so the category mask alone would miss it.
    return c == 0x5F || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

bool isSpacedWord(const icu::UnicodeString& text, int32_t start, int32_t limit) {
    bool word = false;
    for (int32_t i = start; i < limit;) {
        const UChar32 c = text.char32At(i);
        // One such scalar decides, whatever came before: "aあ" is false although "a" had already
        // set word.
        if (inUnspacedRange(c)) return false;
        word = word || isWordScalar(c);
        i += U16_LENGTH(c);
    }
    return word;
}

bool isSpacedWord(std::string_view character) {
    const auto text = fromUTF8(character);
    return isSpacedWord(text, 0, text.length());
}

icu::UnicodeString fromUTF8(std::string_view text) {
    constexpr std::size_t limit = INT32_MAX / 2;  // each byte yields at most one unit; leave headroom
    if (text.size() > limit) {
        // text[cut] is the first byte dropped; stepping back off continuation bytes puts the cut
        // before a lead byte, so no sequence is split.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isWhitespaceOrNewline(UChar32 c) {
    // Tab, the line breaks and U+2028/U+2029 lie outside the space separator category, hence the
    // explicit values.
    return c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           u_charType(c) == U_SPACE_SEPARATOR;
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t limit = text.length();
    while (start < limit) {
        const UChar32 c = text.char32At(start);
        if (!isWhitespaceOrNewline(c)) break;
        start += U16_LENGTH(c);
    }
    // For all-white text start has already reached limit, so this loop is skipped and the result
    // is empty.
    while (limit > start) {
        const UChar32 c = text.char32At(limit - 1);
        if (!isWhitespaceOrNewline(c)) break;
        limit -= U16_LENGTH(c);
    }
    if (start == 0 && limit == text.length()) return text;
    return icu::UnicodeString(text, start, limit - start);
}

}  // namespace VoiceCore::WordCharacter
