#include "Platform/Linux/XTestKeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <thread>

#include "Platform/SyntheticInputLedger.h"

namespace Platform::Linux::XTestKeys {

std::vector<unsigned> spareKeycodes(Display* display, std::size_t limit) {
    std::vector<unsigned> spare;
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    if (!map) return spare;
    for (int code = maxCode; code >= minCode && spare.size() < limit; --code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
        if (empty) spare.push_back(static_cast<unsigned>(code));
    }
    XFree(map);
    return spare;
}

void fakeKey(Display* display, unsigned keycode, bool down, bool own) {
    if (own) SyntheticInputLedger::note(keycode, down);
    XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
}

namespace {
void selectRawReleases(Display* display, bool on) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
}
} // namespace

ReleaseWatch::ReleaseWatch(Display* display) : display_(display) {
    int event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
        opcode_ = -1;
        return;
    }
    selectRawReleases(display_, true);
}

ReleaseWatch::~ReleaseWatch() {
    if (opcode_ < 0) return;
    selectRawReleases(display_, false);
    // Drop what arrived after the last wait.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
    }
}

bool ReleaseWatch::wait(std::size_t count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    if (opcode_ < 0) {
        std::this_thread::sleep_until(until);
        return false;
    }
    XFlush(display_);
    std::size_t seen = 0;
    while (seen < count) {
        while (seen < count && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == GenericEvent && event.xcookie.extension == opcode_ &&
                event.xcookie.evtype == XI_RawKeyRelease)
                ++seen;
        }
        if (seen >= count) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, int(left.count()));
    }
    return true;
}

} // namespace Platform::Linux::XTestKeys
