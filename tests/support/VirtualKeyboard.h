#pragma once
// A keyboard device of the test's own on a Wayland seat, through the virtual
// keyboard protocol: a wlroots compositor started without input devices gets
// its keys from here. Keys are evdev codes (linux/input-event-codes.h) in the
// base keymap (evdev rules, "us" layout), so a compositor binding on a keysym
// sees them as a physical key. type() sends each character through a keymap
// made for that string, so any text types exactly, whatever the layout: the
// application's own device (Platform::Linux::VirtualKeyboardDevice) does the work.
//
//   TestSupport::VirtualKeyboard keyboard(session.waylandSocket());
//   ASSERT_TRUE(keyboard.ready()) << keyboard.error();
//   keyboard.press(KEY_F13); keyboard.release(KEY_F13);
//   keyboard.type("日本語テスト😀ü");

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Platform::Linux {
class VirtualKeyboardDevice;
}

namespace TestSupport {

class VirtualKeyboard {
public:
    // `display`: a socket name in XDG_RUNTIME_DIR or an absolute socket path.
    explicit VirtualKeyboard(const std::string& display);
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    bool ready() const;
    const std::string& error() const;

    // Each waits until the compositor has taken the event; false when the connection failed.
    bool press(std::uint32_t evdevKey);
    bool release(std::uint32_t evdevKey);
    bool tap(std::uint32_t evdevKey);
    // The held modifiers as a hardware keyboard's state has them after a modifier key's
    // edge (Shift 1, Control 4, Mod1 8); press() and release() leave them as they are.
    bool modifiers(std::uint32_t depressed);
    // Types UTF-8 text (a newline as Return, a tab as Tab), then puts the base keymap back.
    // `pause` between keys lets a slow client keep up with its keymap changes.
    bool type(std::string_view utf8, std::chrono::milliseconds pause = std::chrono::milliseconds(5));

private:
    std::unique_ptr<Platform::Linux::VirtualKeyboardDevice> device_;
};

} // namespace TestSupport
