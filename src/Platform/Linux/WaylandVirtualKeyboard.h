#pragma once
// A keyboard device of our own on the Wayland seat, through the virtual
// keyboard protocol that wlroots compositors offer: text is typed through a
// keymap made for it (one key for each distinct character, a single level, so
// no modifier and no layout can change what arrives), and the paste shortcut
// goes through the base keymap (evdev rules, "us" layout). Keys go where the
// compositor's keyboard focus is, which the callers have checked.
//
//   Platform::Linux::VirtualKeyboardDevice keyboard(session.waylandDisplay);
//   if (keyboard.ready()) keyboard.type(U"日本語😀");
//
//   Platform::Linux::WaylandSyntheticInput input(session.waylandDisplay);  // SyntheticInput over it
//
// Each call blocks until the compositor has taken its events. One thread at a time.

#include "Platform/SyntheticInput.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Linux {

// Keymaps of the device, in the xkb text format.
namespace VirtualKeyboardKeymaps {
// The base keymap; empty (with `error` set) when xkb-data does not compile it.
std::string base(std::string& error);
// Keys 1, 2, … (evdev codes) bound to `keysyms` in order, each on a single level.
std::string forKeysyms(const std::vector<unsigned long>& keysyms);
} // namespace VirtualKeyboardKeymaps

class VirtualKeyboardDevice {
public:
    // `display`: a socket name in XDG_RUNTIME_DIR or an absolute socket path.
    explicit VirtualKeyboardDevice(const std::string& display);
    ~VirtualKeyboardDevice();
    VirtualKeyboardDevice(const VirtualKeyboardDevice&) = delete;
    VirtualKeyboardDevice& operator=(const VirtualKeyboardDevice&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // False when the compositor answered without the virtual keyboard: asking again will not help.
    bool offered() const { return offered_; }

    // An evdev key of the keymap in force (the base one between typings).
    bool key(std::uint32_t evdevKey, bool pressed);
    // The held modifiers (the keymap's mask): a virtual keyboard states them
    // itself, the compositor does not derive them from its keys.
    bool modifiers(std::uint32_t depressed);
    // Types the keysyms in runs of at most `keysPerKeymap` distinct ones, then
    // puts the base keymap back. `pause` between keys lets a slow client keep up.
    bool type(const std::vector<unsigned long>& keysyms, std::chrono::milliseconds pause);
    // Ctrl+V under the base keymap.
    bool pasteShortcut();

    // The most distinct characters one keymap carries: X clients behind the
    // compositor take key codes up to 255 only.
    static constexpr std::size_t keysPerKeymap = 200;

private:
    struct Connection;
    bool sendKeymap(const std::string& keymap);
    bool flush();

    std::unique_ptr<Connection> connection_;
    std::string baseKeymap_;
    std::uint32_t controlMask_ = 0;
    bool offered_ = true;
    std::string error_;
};

// Synthetic input in a wlroots session: typing and the paste shortcut through
// a virtual keyboard connected on first use (and again after a failure, unless
// the compositor has no virtual keyboard at all).
class WaylandSyntheticInput final : public SyntheticInput {
public:
    explicit WaylandSyntheticInput(std::string display);
    ~WaylandSyntheticInput() override;

    // The compositor offers the virtual keyboard.
    bool eventPostingAllowed() override;
    // Our own keymap types whatever layout the user has, so only an input
    // method framework can change what arrives.
    KeyboardInputSource currentInputSource() override;
    bool postPasteShortcut(std::int32_t pid, std::int64_t marker) override;
    std::unique_ptr<UnicodeKeystrokes> createUnicodeKeystrokes(const std::u16string& units) override;
    bool postUnicodeKeystrokes(const UnicodeKeystrokes& keystrokes, std::int32_t pid) override;

private:
    VirtualKeyboardDevice* device();

    std::string display_;
    std::unique_ptr<VirtualKeyboardDevice> device_;
};

} // namespace Platform::Linux
