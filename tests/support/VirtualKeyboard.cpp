#include "support/VirtualKeyboard.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace TestSupport {
namespace {

constexpr std::uint32_t evdevToXkb = 8;

std::uint32_t milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint32_t(now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
}

// Code points of UTF-8 text; a malformed byte stands for U+FFFD.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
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

// One key a distinct character, each with a single level, so no modifier is needed.
std::string keymapFor(const std::vector<xkb_keysym_t>& keysyms) {
    std::string keycodes, symbols;
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
        const auto code = std::to_string(i + 1 + evdevToXkb);
        keycodes += "  <K" + code + "> = " + code + ";\n";
        char name[64];
        xkb_keysym_get_name(keysyms[i], name, sizeof name);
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

std::string baseKeymap(std::string& error) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) {
        error = "xkbcommon has no context";
        return {};
    }
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::string text;
    if (keymap) {
        char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        if (s) text = s;
        std::free(s);
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    if (text.empty()) error = "the us keymap does not compile (is xkb-data installed?)";
    return text;
}

} // namespace

struct VirtualKeyboard::Connection {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;

    ~Connection() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) {
            wl_display_roundtrip(display);
            wl_display_disconnect(display);
        }
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<Connection*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat)
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !self->manager)
            self->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        (void)version;
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
};

VirtualKeyboard::VirtualKeyboard(const std::string& display) {
    baseKeymap_ = baseKeymap(error_);
    if (!error_.empty()) return;
    connection_ = std::make_unique<Connection>();
    connection_->display = wl_display_connect(display.c_str());
    if (!connection_->display) {
        error_ = "cannot connect to the Wayland display " + display + ": " + std::strerror(errno);
        return;
    }
    static const wl_registry_listener listener{&Connection::global, &Connection::globalRemove};
    connection_->registry = wl_display_get_registry(connection_->display);
    wl_registry_add_listener(connection_->registry, &listener, connection_.get());
    wl_display_roundtrip(connection_->display);
    if (!connection_->seat || !connection_->manager) {
        error_ = !connection_->seat ? "the compositor offers no seat"
                                    : "the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)";
        return;
    }
    connection_->keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_->manager, connection_->seat);
    if (!sendKeymap(baseKeymap_) && error_.empty()) error_ = "the compositor refused the keyboard";
}

VirtualKeyboard::~VirtualKeyboard() = default;

bool VirtualKeyboard::flush() {
    if (!connection_ || !connection_->display || !connection_->keyboard) return false;
    if (wl_display_roundtrip(connection_->display) < 0) {
        error_ = std::string("the Wayland connection failed: ") + std::strerror(wl_display_get_error(connection_->display));
        return false;
    }
    return true;
}

bool VirtualKeyboard::sendKeymap(const std::string& keymap) {
    if (!connection_ || !connection_->keyboard) return false;
    const int fd = memfd_create("hushwright-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        error_ = std::string("memfd_create: ") + std::strerror(errno);
        return false;
    }
    const std::size_t size = keymap.size() + 1;  // with its terminating NUL, as wl_keyboard sends it
    bool written = ::write(fd, keymap.c_str(), size) == ssize_t(size);
    if (written) zwp_virtual_keyboard_v1_keymap(connection_->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, std::uint32_t(size));
    ::close(fd);
    if (!written) {
        error_ = "the keymap could not be written";
        return false;
    }
    zwp_virtual_keyboard_v1_modifiers(connection_->keyboard, 0, 0, 0, 0);
    return flush();
}

bool VirtualKeyboard::key(std::uint32_t evdevKey, bool pressed) {
    if (!connection_ || !connection_->keyboard) return false;
    zwp_virtual_keyboard_v1_key(connection_->keyboard, milliseconds(), evdevKey,
                                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    return flush();
}

bool VirtualKeyboard::press(std::uint32_t evdevKey) { return key(evdevKey, true); }
bool VirtualKeyboard::release(std::uint32_t evdevKey) { return key(evdevKey, false); }
bool VirtualKeyboard::tap(std::uint32_t evdevKey) { return press(evdevKey) && release(evdevKey); }

bool VirtualKeyboard::type(std::string_view utf8, std::chrono::milliseconds pause) {
    std::vector<xkb_keysym_t> keysyms;  // distinct, in order of first use
    std::vector<std::uint32_t> keys;    // the evdev key of each character
    for (char32_t cp : codePoints(utf8)) {
        const xkb_keysym_t keysym = keysymFor(cp);
        if (keysym == XKB_KEY_NoSymbol) continue;
        std::size_t index = 0;
        while (index < keysyms.size() && keysyms[index] != keysym) ++index;
        if (index == keysyms.size()) keysyms.push_back(keysym);
        keys.push_back(std::uint32_t(index + 1));
    }
    if (keys.empty()) return true;
    if (!sendKeymap(keymapFor(keysyms))) return false;
    bool ok = true;
    for (auto k : keys) {
        ok = tap(k);
        if (!ok) break;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return sendKeymap(baseKeymap_) && ok;
}

} // namespace TestSupport
