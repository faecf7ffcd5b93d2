#pragma once
// A GNOME custom keyboard shortcut of our own (the media-keys plugin's
// `custom-keybindings` list and one relocatable entry under our own path),
// for GNOME sessions without the global-shortcuts portal. GNOME runs its
// command once per key press, so it can only toggle a recording.
//
//   auto outcome = GnomeCustomShortcut::install({"Hushwright 録音", "/opt/Hushwright.app/bin/hushwright-key toggle",
//                                               "<Control><Alt>space"});
//
// Other entries of the list are kept as they are. Any thread (GSettings).

#include <optional>
#include <string>

namespace Platform::Linux::GnomeCustomShortcut {

// Our entry's path among the custom keybindings.
inline constexpr const char* entryPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/hushwright/";

struct Entry {
    std::string name, command, binding;
    friend bool operator==(const Entry&, const Entry&) = default;
};

enum class Outcome { installed, noSchema, failed };

// Whether the desktop's schema is installed (GNOME's settings daemon).
bool available();
// Writes our entry and lists its path once.
Outcome install(const Entry& entry);
// Our entry as it is stored now; none when it is not listed.
std::optional<Entry> installed();
// Removes our path from the list and resets our entry.
bool remove();

} // namespace Platform::Linux::GnomeCustomShortcut
