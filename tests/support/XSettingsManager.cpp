/*
 * Serialises string settings into the XSETTINGS wire format and publishes them as a property on a
 * window that owns the selection. The constructor connects, takes the selection and then announces
 * it; set() can replace the property afterwards. Without a connection the window stays 0 and set()
 * does nothing.
 */
#include "support/XSettingsManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>

namespace TestSupport {

namespace {

// Appends fields in the chosen byte order, whatever the host's own: 400 as a card32 is 90 01 00 00
// little-endian and 00 00 01 90 big-endian.
struct Writer {
    bool bigEndian;
    std::string out;
    void card8(std::uint8_t v) { out += char(v); }
    void card16(std::uint16_t v) {
        if (bigEndian) {
            card8(v >> 8);
            card8(v & 0xff);
        } else {
            card8(v & 0xff);
            card8(v >> 8);
        }
    }
    void card32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            card8(std::uint8_t(v >> (bigEndian ? 24 - 8 * i : 8 * i)));
    }
    void padded(const std::string& s) {
        out += s;
        // The outer % 4 keeps a multiple of four unpadded. "Net/ThemeName" has 13 bytes and gets 3
        // zeros; the length field written before it stays 13.
        out.append((4 - s.size() % 4) % 4, '\0');
    }
    void header(std::uint8_t type, const std::string& name) {
        card8(type);
        card8(0);
        card16(std::uint16_t(name.size()));
        padded(name);
        // The setting's last-change serial, which comes between the name and the value.
        card32(0);
    }
};

} // namespace

std::string xsettingsProperty(const std::map<std::string, std::string>& strings, bool bigEndian,
                              bool withOtherTypes) {
    Writer w{bigEndian, {}};
    w.card8(bigEndian ? 1 : 0);
    w.card8(0);
    w.card16(0);
    w.card32(1);
    // The count must match the records written below, or a reader would stop early or run past the
    // end.
    w.card32(std::uint32_t(strings.size() + (withOtherTypes ? 2 : 0)));
    if (withOtherTypes) {
        w.header(0, "Net/DoubleClickTime");
        w.card32(400);
    }
    for (const auto& [name, value] : strings) {
        w.header(1, name);
        w.card32(std::uint32_t(value.size()));
        w.padded(value);
    }
    if (withOtherTypes) {
        w.header(2, "Gtk/Color");
        for (int i = 0; i < 4; ++i)
            w.card16(0xffff);
    }
    return w.out;
}

XSettingsManager::XSettingsManager(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_)
        return;
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display_, "_XSETTINGS_S0", False);
    // Ownership comes before the announcement, because clients that hear MANAGER look up the
    // selection's owner.
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = long(selection);
    event.xclient.data.l[2] = long(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &event);
    XSync(display_, False);
}

XSettingsManager::~XSettingsManager() {
    if (!display_)
        return;
    // Destroying the owner window also gives up the selection.
    if (window_)
        XDestroyWindow(display_, window_);
    XSync(display_, False);
    XCloseDisplay(display_);
}

void XSettingsManager::set(const std::map<std::string, std::string>& strings) {
    if (!window_)
        return;
    const std::string data = xsettingsProperty(strings, false, false);
    const Atom settings = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
    // Format 8 keeps the server from swapping bytes, as the data names its own order. Replacing
    // drops settings missing from the new map.
    XChangeProperty(display_, window_, settings, settings, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    XSync(display_, False);
}

} // namespace TestSupport
