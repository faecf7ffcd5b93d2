/*
 * Passes key codes straight to one owned device, and turns text into a list of keysyms that the
 * device gets in a single call. Apart from text that yields no keysyms, each result is the
 * device's own answer.
 */
#include "support/VirtualKeyboard.h"

#include "Platform/Linux/WaylandVirtualKeyboard.h"

#include <xkbcommon/xkbcommon.h>

#include <vector>

namespace TestSupport {
namespace {

// Code points of UTF-8 text; a malformed byte stands for U+FFFD.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or
        // an invalid lead. For ü (C3 BC) the length is 2, the mask 0x7F >> 2 keeps 3, and (3 << 6)
        // | 0x3C gives U+00FC.
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text costs one byte, then decoding resumes.
        if (length == 0 || i + std::size_t(length) > text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + std::size_t(k)]) & 0x3F);
        out.push_back(cp);
        i += std::size_t(length);
    }
    return out;
}

xkb_keysym_t keysymFor(char32_t cp) {
    if (cp == '\n') return XKB_KEY_Return;
    if (cp == '\t') return XKB_KEY_Tab;
    if (cp == '\b') return XKB_KEY_BackSpace;
    return xkb_utf32_to_keysym(cp);
}

} // namespace

VirtualKeyboard::VirtualKeyboard(const std::string& display)
    : device_(std::make_unique<Platform::Linux::VirtualKeyboardDevice>(display)) {}

VirtualKeyboard::~VirtualKeyboard() = default;

bool VirtualKeyboard::ready() const { return device_->ready(); }
const std::string& VirtualKeyboard::error() const { return device_->error(); }

bool VirtualKeyboard::press(std::uint32_t evdevKey) { return device_->key(evdevKey, true); }
bool VirtualKeyboard::release(std::uint32_t evdevKey) { return device_->key(evdevKey, false); }
// A failed press sends no release.
bool VirtualKeyboard::tap(std::uint32_t evdevKey) { return press(evdevKey) && release(evdevKey); }
bool VirtualKeyboard::modifiers(std::uint32_t depressed) { return device_->modifiers(depressed); }

bool VirtualKeyboard::type(std::string_view utf8, std::chrono::milliseconds pause) {
    std::vector<unsigned long> keysyms;
    // Characters without a keysym are dropped silently; a list left empty counts as success.
    for (char32_t cp : codePoints(utf8))
        if (const xkb_keysym_t keysym = keysymFor(cp); keysym != XKB_KEY_NoSymbol) keysyms.push_back(keysym);
    return keysyms.empty() || device_->type(keysyms, pause);
}

} // namespace TestSupport
