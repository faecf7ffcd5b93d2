#pragma once
// Which routes this desktop session offers the recording key and the
// insertion, and what the settings and the permission views say of them.
// On X11 the key tap sees every window; on Wayland it sees only XWayland
// windows, and native windows are reached through the global-shortcuts
// portal, a sway binding whose `nop` command we hear over sway's IPC, or a
// compositor binding that runs `hushwright-key`.
//
//   SessionRoutes routes{.session = Platform::Linux::detectDesktopSession()};
//   if (!keyReachesEveryWindow(routes)) show(keyRouteText(routes));
//
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Linux/DesktopSession.h"
#include "VoiceCore/RecordingKeyBinding.h"

namespace Hushwright {

struct SessionRoutes {
    Platform::Linux::DesktopSession session{Platform::Linux::SessionKind::x11, Platform::Linux::Compositor::unknown, {}, {}, false, {}};
    // The desktop's global-shortcuts portal has bound the recording key.
    bool portalBound = false;
    // The keys the desktop bound it to, as the desktop describes them ("Ctrl+Alt+Space"); empty when none.
    std::string portalKeys;
    // A recording-key message has arrived since start: a binding runs the sender.
    bool commandSeen = false;
    // The desktop's custom shortcut runs the toggle (set up from the settings).
    bool desktopToggle = false;
};

// The recording key is seen whichever window has the focus.
bool keyReachesEveryWindow(const SessionRoutes& routes);
// One line on where the recording key is seen, for the permission views.
std::string keyRouteText(const SessionRoutes& routes);
// One line on how text reaches the focused field in this session.
std::string insertionRouteText(const SessionRoutes& routes);

// The lines a compositor's configuration needs so that the recording key
// (the key named by `key` and `binding`, as the settings store them) reaches
// the running copy: for sway the `nop` commands below, which sway only
// reports; for Hyprland exec lines running `command` (its words, the
// sender's path first) with "press" and "release". Empty when the
// compositor takes no such lines or the key cannot be bound there.
struct CompositorLines {
    std::string compositor;  // "sway", "Hyprland"
    std::string file;        // where the lines go
    std::vector<std::string> lines;
    std::string note;        // what the lines do, when it is not plain
};
// `keyName` is the settings' raw key name ("fn", "rightOption", "controlOptionSpace", "custom").
std::vector<CompositorLines> compositorBindingLines(std::string_view keyName,
                                                   const std::optional<VoiceCore::RecordingKeyBinding>& binding,
                                                   const std::vector<std::string>& command);

// sway's binding commands for the key's edges: `nop` makes sway do nothing
// else, and sway's binding event hands the text to the running copy.
inline constexpr std::string_view swayPressCommand = "nop hushwright-key press";
inline constexpr std::string_view swayReleaseCommand = "nop hushwright-key release";
// The edge a sway binding's command stands for (true: the press); none for any other text.
std::optional<bool> swayBindingEdge(std::string_view command);

// `words` as one command line for `sh -c` (compositors run exec lines through
// the shell), each word quoted where the shell would split or expand it.
std::string shellCommand(const std::vector<std::string>& words);

// The key as the global-shortcuts portal's preferred trigger, in the
// shortcuts' notation: modifiers and a key name ("CTRL+ALT+space"). None for
// a key the portal cannot bind (a lone modifier such as right Alt, Fn),
// leaving the choice to the desktop.
std::optional<std::string> portalTrigger(std::string_view keyName,
                                         const std::optional<VoiceCore::RecordingKeyBinding>& binding);

// What the settings say of a recording key the portal cannot bind, with
// Ctrl+Alt+Space offered instead; none when the portal takes the key or the
// session has no portal to speak of.
std::optional<std::string> portalKeyNote(const SessionRoutes& routes, std::string_view keyName,
                                         const std::optional<VoiceCore::RecordingKeyBinding>& binding);

// The key as a GNOME custom shortcut's binding ("<Control><Alt>space"); none
// for keys GNOME cannot bind alone (Fn, right Alt).
std::optional<std::string> gnomeBinding(std::string_view keyName,
                                        const std::optional<VoiceCore::RecordingKeyBinding>& binding);

} // namespace Hushwright
