/*
 * Types text and sends Ctrl+V from a keyboard of its own on the Wayland seat. The device's
 * constructor compiles the base keymap, connects, binds the seat and manager, and leaves the base
 * keymap in force. Typing swaps in keymaps built for the text and then puts the base one back,
 * which the paste shortcut relies on. A failed round trip in flush() sets error_ and so ends
 * ready(). WaylandSyntheticInput gets its device through device(), which connects on first need
 * and replaces a failed one.
 */
#include "Platform/Linux/WaylandVirtualKeyboard.h"

#include "Platform/Linux/KeysymKeystrokes.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace Platform::Linux {

namespace {

// XKB keycodes are evdev codes plus 8: KEY_V, evdev 47, is keycode 55 in a keymap.
constexpr std::uint32_t evdevToXkb = 8;

std::uint32_t milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
}

} // namespace

namespace VirtualKeyboardKeymaps {

std::string base(std::string& error) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) {
        error = "xkbcommon has no context";
        return {};
    }
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::string text;
    if (keymap) {
        if (char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)) {
            text = s;
            std::free(s);
        }
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    if (text.empty())
        error = "the us keymap does not compile (is xkb-data installed?)";
    return text;
}

// The keysym at index i gets evdev code i + 1 and keycode i + 9. For a and b this gives K9 = 9 and
// K10 = 10, with a maximum of 11. type() presses the same numbers, so both must count from 1.
std::string forKeysyms(const std::vector<unsigned long>& keysyms) {
    std::string keycodes, symbols;
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
        const auto code = std::to_string(i + 1 + evdevToXkb);
        keycodes += "  <K" + code + "> = " + code + ";\n";
        char name[64];
        xkb_keysym_get_name(static_cast<xkb_keysym_t>(keysyms[i]), name, sizeof name);
        symbols += "  key <K" + code + "> { [ " + name + " ] };\n";
    }
    return "xkb_keymap {\n"
           "xkb_keycodes \"typed\" {\n  minimum = 8;\n  maximum = " +
           std::to_string(keysyms.size() + 1 + evdevToXkb) + ";\n" + keycodes +
           "};\n"
           "xkb_types \"typed\" { include \"complete\" };\n"
           "xkb_compatibility \"typed\" { include \"complete\" };\n"
           "xkb_symbols \"typed\" {\n" +
           symbols + "};\n};\n";
}

} // namespace VirtualKeyboardKeymaps

// Owns the proxies and the display. Pointers may be null, since the constructor can stop early;
// the display goes last because the proxies need it.
struct VirtualKeyboardDevice::Connection {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;

    ~Connection() {
        if (keyboard)
            zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager)
            zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat)
            wl_seat_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        if (display) {
            // Destroy requests are only queued until something sends them; the round trip gets
            // them out before the socket closes.
            wl_display_roundtrip(display);
            wl_display_disconnect(display);
        }
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t) {
        auto* self = static_cast<Connection*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat)
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !self->manager)
            self->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
};

VirtualKeyboardDevice::VirtualKeyboardDevice(const std::string& display) {
    baseKeymap_ = VirtualKeyboardKeymaps::base(error_);
    if (!error_.empty())
        return;
    // The mask is taken from the same text the compositor gets, so the bit fits its keymap: a
    // Control index of 2 gives the mask 4. If this fails, controlMask_ stays 0 and pasteShortcut()
    // refuses.
    if (xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {
        if (xkb_keymap* keymap =
                xkb_keymap_new_from_string(context, baseKeymap_.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                           XKB_KEYMAP_COMPILE_NO_FLAGS)) {
            const auto index = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
            if (index != XKB_MOD_INVALID)
                controlMask_ = 1u << index;
            xkb_keymap_unref(keymap);
        }
        xkb_context_unref(context);
    }
    connection_ = std::make_unique<Connection>();
    connection_->display = wl_display_connect(display.c_str());
    if (!connection_->display) {
        error_ = "cannot connect to the Wayland display " + display + ": " + std::strerror(errno);
        return;
    }
    // Static, because libwayland keeps a pointer to the listener, not a copy.
    static const wl_registry_listener listener{&Connection::global, &Connection::globalRemove};
    connection_->registry = wl_display_get_registry(connection_->display);
    wl_registry_add_listener(connection_->registry, &listener, connection_.get());
    // The compositor announces its globals before it answers the sync, so one round trip is enough
    // to fill seat and manager.
    wl_display_roundtrip(connection_->display);
    if (!connection_->seat || !connection_->manager) {
        // This stops device() from trying again, whereas the failed connect above leaves offered_
        // true and can be retried.
        offered_ = false;
        error_ = !connection_->seat ? "the compositor offers no seat"
                                    : "the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)";
        return;
    }
    connection_->keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_->manager, connection_->seat);
    // A compositor that forbids the device answers with a protocol error, which the round trip
    // inside sendKeymap() picks up; the message flush() set is then kept.
    if (!sendKeymap(baseKeymap_) && error_.empty())
        error_ = "the compositor refused the keyboard";
}

VirtualKeyboardDevice::~VirtualKeyboardDevice() = default;

// A full round trip, not just a send: it returns once the compositor has handled the queued
// requests, and a protocol error shows as a negative result. With error_ set, device() builds a
// new device next time.
bool VirtualKeyboardDevice::flush() {
    if (!connection_ || !connection_->display || !connection_->keyboard)
        return false;
    if (wl_display_roundtrip(connection_->display) < 0) {
        error_ = std::string("the Wayland connection failed: ") +
                 std::strerror(wl_display_get_error(connection_->display));
        return false;
    }
    return true;
}

bool VirtualKeyboardDevice::sendKeymap(const std::string& keymap) {
    if (!connection_ || !connection_->keyboard)
        return false;
    const int fd = memfd_create("hushwright-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        error_ = std::string("memfd_create: ") + std::strerror(errno);
        return false;
    }
    const std::size_t size = keymap.size() + 1; // with its terminating NUL, as wl_keyboard sends it
    const bool written = ::write(fd, keymap.c_str(), size) == static_cast<ssize_t>(size);
    // The request carries a duplicate of the descriptor, so ours can be closed at once.
    if (written)
        zwp_virtual_keyboard_v1_keymap(connection_->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
    ::close(fd);
    if (!written) {
        error_ = "the keymap could not be written";
        return false;
    }
    // Clears modifiers left from the former keymap, and its flush() pushes the keymap request out.
    // The protocol wants a keymap before any key or modifier request, hence this order.
    return modifiers(0);
}

bool VirtualKeyboardDevice::modifiers(std::uint32_t depressed) {
    if (!connection_ || !connection_->keyboard)
        return false;
    zwp_virtual_keyboard_v1_modifiers(connection_->keyboard, depressed, 0, 0, 0);
    return flush();
}

bool VirtualKeyboardDevice::key(std::uint32_t evdevKey, bool pressed) {
    if (!connection_ || !connection_->keyboard)
        return false;
    zwp_virtual_keyboard_v1_key(connection_->keyboard, milliseconds(), evdevKey,
                                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    return flush();
}

// Splits the text into runs with one keymap each. For a, b, a the run has distinct = a, b and keys
// = 1, 2, 1. With 201 different characters, the first 200 make one run and the last becomes key 1
// of a second keymap.
bool VirtualKeyboardDevice::type(const std::vector<unsigned long>& keysyms, std::chrono::milliseconds pause) {
    bool ok = true;
    for (std::size_t at = 0; ok && at < keysyms.size();) {
        std::vector<unsigned long> distinct; // in order of first use
        std::vector<std::uint32_t> keys;     // the evdev key of each character of this run
        for (; at < keysyms.size(); ++at) {
            auto slot = std::find(distinct.begin(), distinct.end(), keysyms[at]);
            if (slot == distinct.end()) {
                // Tested only for a new character, so a full run still takes repeats of its own.
                // The break leaves at on the character that starts the next run.
                if (distinct.size() == keysPerKeymap)
                    break;
                slot = distinct.insert(distinct.end(), keysyms[at]);
            }
            keys.push_back(static_cast<std::uint32_t>(slot - distinct.begin() + 1));
        }
        ok = sendKeymap(VirtualKeyboardKeymaps::forKeysyms(distinct));
        for (std::size_t i = 0; ok && i < keys.size(); ++i) {
            ok = key(keys[i], true) && key(keys[i], false);
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
        }
    }
    // sendKeymap() comes before ok in the expression, so the base keymap is sent back after a
    // failed run too.
    return sendKeymap(baseKeymap_) && ok;
}

bool VirtualKeyboardDevice::pasteShortcut() {
    // Without a Control bit the V would arrive as a plain letter.
    if (!controlMask_)
        return false;
    const bool ok = key(KEY_LEFTCTRL, true) && modifiers(controlMask_) && key(KEY_V, true) && key(KEY_V, false);
    // Whatever failed, no modifier stays held.
    const bool released = key(KEY_LEFTCTRL, false) && modifiers(0);
    return ok && released;
}

// ---------------------------------------------------------------------------

WaylandSyntheticInput::WaylandSyntheticInput(std::string display) : display_(std::move(display)) {}

WaylandSyntheticInput::~WaylandSyntheticInput() = default;

// Gives null for an empty display name, for a compositor known to lack the keyboard, and when
// connecting fails. A failed device is replaced here, so a pointer from an earlier call must not
// be kept.
VirtualKeyboardDevice* WaylandSyntheticInput::device() {
    if (display_.empty())
        return nullptr;
    if (device_ && !device_->offered())
        return nullptr;
    if (!device_ || !device_->ready())
        device_ = std::make_unique<VirtualKeyboardDevice>(display_);
    return device_->ready() ? device_.get() : nullptr;
}

bool WaylandSyntheticInput::eventPostingAllowed() { return device() != nullptr; }

KeyboardInputSource WaylandSyntheticInput::currentInputSource() {
    KeyboardInputSource source;
    if (!device())
        return source;
    const bool method = inputMethodFrameworkConfigured();
    source.identifier = method ? "virtual-keyboard#input-method" : "virtual-keyboard";
    source.type = method ? KeyboardInputSource::Type::inputMethod : KeyboardInputSource::Type::keyboardLayout;
    source.asciiCapable = true;
    return source;
}

bool WaylandSyntheticInput::postPasteShortcut(std::int32_t pid, std::int64_t) {
    auto* keyboard = device();
    return keyboard && pid > 1 && keyboard->pasteShortcut();
}

std::unique_ptr<UnicodeKeystrokes> WaylandSyntheticInput::createUnicodeKeystrokes(const std::u16string& units) {
    return KeysymKeystrokes::make(units);
}

// Keystrokes of another backend's type fail the cast and give false. The pause adds at least 2 ms
// a character, so 500 characters block the caller for a second or more.
bool WaylandSyntheticInput::postUnicodeKeystrokes(const UnicodeKeystrokes& keystrokes, std::int32_t pid) {
    auto* prepared = dynamic_cast<const KeysymKeystrokes*>(&keystrokes);
    auto* keyboard = device();
    // A short pause between keys: a client takes each keymap change on its own loop.
    return prepared && keyboard && pid > 1 && keyboard->type(prepared->keysyms, std::chrono::milliseconds(2));
}

} // namespace Platform::Linux
