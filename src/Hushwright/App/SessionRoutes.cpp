/*
 * Turns the facts gathered about a desktop session into answers: whether the recording key is seen
 * in each window, what the settings say about it, and which binding to give a compositor, the
 * portal or GNOME. The status functions read a SessionRoutes and return fixed texts. The binding
 * functions go through boundKey, which spells one key in the notations needed, so a key it refuses
 * gets no binding from any of them. The functions keep no state, so they can be called in any
 * order.
 */
#include "Hushwright/App/SessionRoutes.h"

#include <algorithm>
#include <cctype>

namespace Hushwright {

using Platform::Linux::SessionKind;

// On Wayland one working route is enough, and it may be the portal, a command that has already
// arrived or the desktop's toggle. XWayland alone does not count, because native windows would
// still miss the key.
bool keyReachesEveryWindow(const SessionRoutes& routes) {
    switch (routes.session.kind) {
    case SessionKind::x11:
        return true;
    case SessionKind::waylandWithXWayland:
    case SessionKind::waylandOnly:
        return routes.portalBound || routes.commandSeen || routes.desktopToggle;
    case SessionKind::none:
        break;
    }
    return false;
}

// The sessions with a fixed answer return from the switch, and both Wayland kinds go on to the
// routes. These are tried in order, portal, then received command, then toggle, and the first that
// holds gives the text; with the portal bound and a command seen, the portal is named.
std::string keyRouteText(const SessionRoutes& routes) {
    switch (routes.session.kind) {
    case SessionKind::x11:
        return "X11：どのウィンドウでも録音キーを検出します";
    case SessionKind::none:
        return "画面に接続していないため検出できません";
    case SessionKind::waylandWithXWayland:
    case SessionKind::waylandOnly:
        break;
    }
    if (routes.portalBound) {
        // Names the place where the user changes the key: KDE's own settings page, or a general
        // wording for other desktops.
        const std::string where = routes.session.compositor == Platform::Linux::Compositor::kde
                                      ? "システム設定の「ショートカット」"
                                      : "デスクトップのショートカットの設定";
        if (routes.portalKeys.empty())
            return "Wayland：デスクトップのショートカット（ポータル）に登録しましたが、キーが割り当てられていません。" + where +
                   "で Hushwright の録音キーにキーを割り当ててください";
        return "Wayland：デスクトップのショートカット（ポータル）で検出します。キー：" + routes.portalKeys + "（" + where +
               "で変更できます）";
    }
    if (routes.commandSeen)
        return "Wayland：コンポジターのキー割り当てから受け取っています";
    if (routes.desktopToggle)
        return "Wayland：カスタムショートカットで録音を開始・停止します（押している間だけの録音はできません）";
    return "Wayland：XWayland のウィンドウでだけ検出できます。ほかのウィンドウでも使うには、録音キーの設定にあるキー割り当てを追加してください";
}

std::string insertionRouteText(const SessionRoutes& routes) {
    switch (routes.session.kind) {
    case SessionKind::x11:
        return "X11：アクセシビリティ、クリップボードの貼り付け、キー入力で入力します";
    case SessionKind::none:
        return "画面に接続していないため入力できません";
    case SessionKind::waylandWithXWayland:
    case SessionKind::waylandOnly:
        break;
    }
    return "Wayland：XWayland のウィンドウには X11 と同じ方法で、ほかのウィンドウにはアクセシビリティで入力します。"
           "入力先を確かめられないときはコピーだけにします";
}

namespace {

// The binding's key as an XKB key name ("a", "7", "space").
std::optional<std::string> keyName(const VoiceCore::RecordingKeyBinding& binding) {
    // The table's name is lowered for the notations below, so "A" becomes "a". A key code without
    // an entry gives none, and the callers then offer no binding for it.
    const auto found = VoiceCore::RecordingKeyBinding::names().find(binding.keyCode);
    if (found == VoiceCore::RecordingKeyBinding::names().end())
        return std::nullopt;
    std::string name = found->second;
    for (auto& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// One key in the notations of sway and Hyprland. An empty hyprMods also tells portalTrigger and
// gnomeBinding that the key is a lone modifier, so a new key without modifiers would be refused
// there too.
struct BoundKey {
    std::string swayKey;       // "Control+Mod1+space", "Alt_R"
    std::string hyprMods;      // "CTRL ALT", ""
    std::string hyprKey;       // "space", "Alt_R"
    std::string hyprReleaseMods;
};

// Picks the key from the settings' name: right Alt is written out directly, and the other two take
// their name from the same key table. "custom" without a stored binding, an unknown name or a key
// code missing from the table gives none. With Shift and the key "a" the result is
// "Control+Mod1+Shift+a" for sway, and "CTRL ALT SHIFT" with "a" for Hyprland.
std::optional<BoundKey> boundKey(std::string_view key, const std::optional<VoiceCore::RecordingKeyBinding>& binding) {
    if (key == "rightOption")
        // Releasing a modifier key still carries its own modifier.
        return BoundKey{"Alt_R", "", "Alt_R", "ALT"};
    std::optional<VoiceCore::RecordingKeyBinding> chosen;
    if (key == "controlOptionSpace")
        chosen = VoiceCore::RecordingKeyBinding(49, false);
    else if (key == "custom")
        chosen = binding;
    if (!chosen)
        return std::nullopt;  // Fn never reaches the compositor as a key of its own
    const auto name = keyName(*chosen);
    if (!name)
        return std::nullopt;
    // SHIFT has to stay last, since gnomeBinding finds it by the end of this text.
    const std::string mods = chosen->shift ? "CTRL ALT SHIFT" : "CTRL ALT";
    return BoundKey{std::string("Control+Mod1+") + (chosen->shift ? "Shift+" : "") + *name, mods, *name, mods};
}

} // namespace

// Builds a press line and a release line for both compositors, as holding the key needs both
// edges. Right Alt gives Hyprland "bind = , Alt_R, ..." for the press but "bindr = ALT, Alt_R,
// ..." for the release. The sway lines do not use `command`; only the Hyprland lines start the
// sender.
std::vector<CompositorLines> compositorBindingLines(std::string_view key,
                                                   const std::optional<VoiceCore::RecordingKeyBinding>& binding,
                                                   const std::vector<std::string>& command) {
    const auto bound = boundKey(key, binding);
    if (!bound)
        return {};
    // Copies the words before adding the edge, so that "press" does not end up in the release line
    // as well.
    auto run = [&](const char* edge) {
        auto words = command;
        words.emplace_back(edge);
        return shellCommand(words);
    };
    return {
        {"sway",
         "~/.config/sway/config",
         {"bindsym --no-repeat " + bound->swayKey + " " + std::string(swayPressCommand),
          "bindsym --release " + bound->swayKey + " " + std::string(swayReleaseCommand)},
         "この2行は sway に何も起動させず、起動中のアプリが sway から直接受け取ります"},
        {"Hyprland",
         "~/.config/hypr/hyprland.conf",
         {"bind = " + bound->hyprMods + ", " + bound->hyprKey + ", exec, " + run("press"),
          "bindr = " + bound->hyprReleaseMods + ", " + bound->hyprKey + ", exec, " + run("release")},
         {}},
    };
}

// The whole text has to match. The constants are the same ones compositorBindingLines writes, so
// changing them leaves lines already copied into a sway configuration unrecognised.
std::optional<bool> swayBindingEdge(std::string_view command) {
    if (command == swayPressCommand)
        return true;
    if (command == swayReleaseCommand)
        return false;
    return std::nullopt;
}

// Joins the words with single spaces, leaving those made only of letters, digits and the listed
// signs bare. The rest are quoted: "my app" becomes 'my app', and "it's" becomes 'it'\''s'.
std::string shellCommand(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty())
            line += ' ';
        // An empty word is not plain: it has to become '' or the shell would drop it and shift the
        // words after it. The unsigned char parameter matters too, as isalnum is undefined for
        // negative values.
        const bool plain = !word.empty() && std::ranges::all_of(word, [](unsigned char c) {
            return std::isalnum(c) || std::string_view("/._-+=:,@%").find(char(c)) != std::string_view::npos;
        });
        if (plain) {
            line += word;
            continue;
        }
        // Single quotes keep everything but a single quote, which closes, is escaped and reopens.
        line += '\'';
        for (const char c : word)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

// Reuses the Hyprland modifiers with "+" in place of the spaces, so "CTRL ALT SHIFT" and "a"
// become "CTRL+ALT+SHIFT+a".
std::optional<std::string> portalTrigger(std::string_view key,
                                         const std::optional<VoiceCore::RecordingKeyBinding>& binding) {
    const auto bound = boundKey(key, binding);
    // A lone modifier is no shortcut to the portal: Plasma made a garbage key of "Alt_R".
    if (!bound || bound->hyprMods.empty())
        return std::nullopt;
    std::string trigger = bound->hyprMods;
    for (auto& c : trigger)
        if (c == ' ')
            c = '+';
    return trigger + "+" + bound->hyprKey;
}

// Off Wayland there is nothing to say, and elsewhere than on KDE the note waits until the portal
// has bound. On KDE it appears even before that. portalTrigger decides whether the key is
// possible, so the note and the registration agree.
std::optional<std::string> portalKeyNote(const SessionRoutes& routes, std::string_view key,
                                         const std::optional<VoiceCore::RecordingKeyBinding>& binding) {
    if (!Platform::Linux::onWayland(routes.session) ||
        (routes.session.compositor != Platform::Linux::Compositor::kde && !routes.portalBound))
        return std::nullopt;
    if (portalTrigger(key, binding))
        return std::nullopt;
    // The general wording covers the remaining cases, such as "custom" with no stored binding or
    // with a key code that has no name.
    const std::string name = key == "fn" ? "Fn" : key == "rightOption" ? "右 Alt" : "このキー";
    return name + " はデスクトップのショートカットに登録できないため、Wayland のウィンドウでは録音キーが届きません。"
                  "Ctrl + Alt + Space にすると、どのウィンドウでも使えます";
}

// Control and Alt are written out because boundKey gives both to each key that has modifiers at
// all; only Shift varies. "CTRL ALT SHIFT" with "a" becomes "<Control><Alt><Shift>a".
std::optional<std::string> gnomeBinding(std::string_view key,
                                        const std::optional<VoiceCore::RecordingKeyBinding>& binding) {
    const auto bound = boundKey(key, binding);
    if (!bound || bound->hyprMods.empty())
        return std::nullopt;
    return std::string("<Control><Alt>") + (bound->hyprMods.ends_with("SHIFT") ? "<Shift>" : "") + bound->hyprKey;
}

} // namespace Hushwright
