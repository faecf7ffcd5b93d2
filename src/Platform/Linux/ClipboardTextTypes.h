#pragma once
// Names under which a Linux clipboard serves and reads the plain UTF-8 text:
// the X11 targets and the MIME types Wayland clients ask for. X11's STRING
// holds ISO 8859-1 (so only a text within it can be given so), and TEXT lets
// the owner choose a concrete type: ours is UTF8_STRING.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Linux {

inline constexpr std::array<std::string_view, 5> clipboardTextAliases{
    "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT", "STRING"};

inline constexpr std::string_view latin1TextTarget = "STRING";
inline constexpr std::string_view anyTextTarget = "TEXT";

inline bool isClipboardTextAlias(std::string_view name) {
    return std::find(clipboardTextAliases.begin(), clipboardTextAliases.end(), name) != clipboardTextAliases.end();
}

// The UTF-8 `text` in ISO 8859-1; none when it holds a character beyond U+00FF or is not UTF-8.
inline std::optional<std::string> latin1FromUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            continue;
        }
        // Two-byte forms from C2 and C3 lead bytes are exactly U+0080 to U+00FF.
        if ((byte != 0xC2 && byte != 0xC3) || i + 1 >= text.size())
            return std::nullopt;
        const auto next = static_cast<unsigned char>(text[++i]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        out.push_back(static_cast<char>(((byte & 0x1F) << 6) | (next & 0x3F)));
    }
    return out;
}

} // namespace Platform::Linux
