#pragma once
// Opens the desktop's settings panes and web pages for the user.
//
//   if (!opener.openURL("https://example.org/")) showFailure();
//
// Main thread. Nothing goes through a shell: the programs and their arguments
// are fixed, the URL is one argument. A program that is missing is a failed open.

#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// The desktop's settings panel for a privacy anchor of the design:
// "Privacy_Microphone" → "sound", "Privacy_Accessibility" → "universal-access",
// "Privacy_ListenEvent" → "keyboard"; none for any other text.
inline std::optional<std::string> privacySettingsPanel(std::string_view anchor) {
    if (anchor == "Privacy_Microphone") return "sound";
    if (anchor == "Privacy_Accessibility") return "universal-access";
    if (anchor == "Privacy_ListenEvent") return "keyboard";
    return std::nullopt;
}

class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    // The keyboard pane of the desktop's settings.
    virtual bool openKeyboardSettings() = 0;
    // A pane of the desktop's settings by its panel name ("privacy", "keyboard", ...).
    virtual bool openSettingsPanel(const std::string& panel) = 0;
    // An http(s) URL in the user's browser; any other scheme is refused.
    virtual bool openURL(const std::string& url) = 0;
};

} // namespace Platform
