/*
 * Converts UTF-16 text to X keysyms, one per character, and back again. make refuses the whole
 * text with null if any character has no keystroke here, so no partial text results; units
 * reverses its mapping. A separate check reads the environment for signs of an input method.
 */
#include "Platform/Linux/KeysymKeystrokes.h"

#include <cstdlib>
#include <string_view>

namespace Platform::Linux {

namespace {
constexpr unsigned long returnKeysym = 0xff0d;
constexpr unsigned long tabKeysym = 0xff09;
// Added to code points beyond Latin-1: U+3042 becomes 0x01003042.
constexpr unsigned long unicodeKeysyms = 0x01000000;
} // namespace

std::unique_ptr<KeysymKeystrokes> KeysymKeystrokes::make(const std::u16string& units) {
    std::vector<unsigned long> keysyms;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return nullptr;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // increment consumes the low half, which would otherwise be refused as a lone one.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return nullptr;
        }
        // Newline and tab must be tested before the control characters, which are refused.
        if (c == U'\n')
            keysyms.push_back(returnKeysym);
        else if (c == U'\t')
            keysyms.push_back(tabKeysym);
        else if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))
            keysyms.push_back(c);
        else if (c < 0x20 || c == 0x7F)
            return nullptr;
        else
            keysyms.push_back(unicodeKeysyms + c);
    }
    return std::make_unique<KeysymKeystrokes>(std::move(keysyms));
}

std::u16string KeysymKeystrokes::units() const {
    std::u16string out;
    for (unsigned long k : keysyms) {
        char32_t c = 0;
        // Return and tab come first: as plain values they would turn into U+FF0D and U+FF09.
        if (k == returnKeysym)
            c = U'\n';
        else if (k == tabKeysym)
            c = U'\t';
        else if (k >= unicodeKeysyms)
            c = static_cast<char32_t>(k - unicodeKeysyms);
        else
            c = static_cast<char32_t>(k);
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

bool inputMethodFrameworkConfigured() {
    auto framework = [](std::string_view name) {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v || !*v)
            return false;
        const std::string_view s(v);
        // A known name counts in any of the variables; XMODIFIERS also counts with another "@im="
        // value, except "@im=none".
        return s.find("ibus") != s.npos || s.find("fcitx") != s.npos || s.find("uim") != s.npos ||
               s.find("scim") != s.npos ||
               (name == "XMODIFIERS" && s.find("@im=") != s.npos && s.find("@im=none") == s.npos);
    };
    return framework("XMODIFIERS") || framework("GTK_IM_MODULE") || framework("QT_IM_MODULE");
}

} // namespace Platform::Linux
