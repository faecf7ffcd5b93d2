#pragma once
// Names under which a Linux clipboard serves and reads the plain UTF-8 text:
// the X11 targets and the MIME types Wayland clients ask for.

#include <algorithm>
#include <array>
#include <string_view>

namespace Platform::Linux {

inline constexpr std::array<std::string_view, 5> clipboardTextAliases{
    "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT", "STRING"};

inline bool isClipboardTextAlias(std::string_view name) {
    return std::find(clipboardTextAliases.begin(), clipboardTextAliases.end(), name) != clipboardTextAliases.end();
}

} // namespace Platform::Linux
