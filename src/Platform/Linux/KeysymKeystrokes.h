#pragma once
// Text as keysyms, one per character (Return for a line feed, Tab for a tab),
// for the backends that type by mapping keys onto keysyms: XTest remaps spare
// key codes, the Wayland virtual keyboard sends a keymap made for the text.
// X11 and xkbcommon number keysyms alike.
//
//   auto keys = KeysymKeystrokes::make(u"日本語😀");   // null for a lone surrogate or a control character
//   keys->units() == u"日本語😀";

#include "Platform/SyntheticInput.h"

#include <memory>
#include <string>
#include <vector>

namespace Platform::Linux {

class KeysymKeystrokes final : public UnicodeKeystrokes {
public:
    static std::unique_ptr<KeysymKeystrokes> make(const std::u16string& units);
    explicit KeysymKeystrokes(std::vector<unsigned long> keysyms) : keysyms(std::move(keysyms)) {}
    std::u16string units() const override;

    std::vector<unsigned long> keysyms;
};

// An input method framework is configured for this session's clients (ibus,
// fcitx, uim, scim), so typed keys would be composed by it.
bool inputMethodFrameworkConfigured();

} // namespace Platform::Linux
