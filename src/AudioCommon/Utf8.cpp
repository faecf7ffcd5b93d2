/*
 * Strict UTF-8 decoding, checking, repair and encoding, with no state kept between calls. decodeAt
 * alone decides whether a multi-byte sequence is well formed; isValid walks a text with it and
 * skips ASCII without a call. repaired returns a plain copy of a text that passes isValid and goes
 * through ICU only for the rest, while append is the inverse of decodeAt for one code point.
 */
#include "AudioCommon/Utf8.h"

#include <unicode/unistr.h>

#include <cstring>

namespace AudioCommon::Utf8 {

std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return std::pair{char32_t(lead), std::size_t(1)};
    std::size_t length;
    char32_t cp;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the text
    // is rejected instead of read past.
    if (pos + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Catches what the bit patterns let through: C0 80 decodes to 0, below the two-byte minimum of
    // 0x80, and F4 90 80 80 gives 0x110000, one past the last code point.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, length};
}

bool isValid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        // ASCII eight bytes at a time: most text, and most of every model vocabulary.
        if (text.size() - pos >= 8) {
            // memcpy because pos need not be aligned for a 64-bit load. The mask tests the top bit
            // of eight bytes at once, so the host's byte order makes no difference.
            std::uint64_t word;
            std::memcpy(&word, text.data() + pos, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const auto decoded = decodeAt(text, pos);
        if (!decoded) return false;
        pos += decoded->second;
    }
    return true;
}

std::string repaired(std::string_view bytes) {
    if (isValid(bytes)) return std::string(bytes);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
}

// The branch limits pick the shortest form, the only one decodeAt accepts back. U+3042 takes the
// third branch and gives E3 81 82.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace AudioCommon::Utf8
