/*
 * Drives the X server's input through one connection, syncing after each request so that events
 * arrive in call order. Keysyms are first resolved to key codes, with spare codes remembered for
 * reuse. A null display, after a failed connection or abandon(), turns the sending methods into
 * no-ops.
 */
#include "support/XTestKeySender.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "Platform/Linux/XTestKeys.h"

namespace TestSupport {

XTestKeySender::XTestKeySender(const std::string& displayName) {
    display_ = XOpenDisplay(displayName.c_str());
    int event = 0, error = 0, major = 0, minor = 0;
    // A server without XTEST counts as no connection at all.
    if (display_ && !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
}

XTestKeySender::~XTestKeySender() {
    if (!display_) return;
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

unsigned XTestKeySender::keycodeFor(unsigned long keysym) {
    if (!display_) return 0;
    // Asked first because Xlib looks keysyms up in its own copy of the keyboard map, which may not
    // show the change made below; a repeated call could otherwise use up another spare code.
    if (auto it = mapped_.find(keysym); it != mapped_.end()) return it->second;
    if (KeyCode code = XKeysymToKeycode(display_, keysym)) return code;
    auto found = Platform::Linux::XTestKeys::spareKeycodes(display_, 1);
    if (found.empty()) return 0;
    unsigned spare = found.front();
    KeySym sym = keysym;
    XChangeKeyboardMapping(display_, int(spare), 1, &sym, 1);
    // The new mapping must be in place before the caller sends the key.
    XSync(display_, False);
    mapped_[keysym] = spare;
    return spare;
}

void XTestKeySender::pressKeycode(unsigned keycode, bool down) {
    // Key code 0 means that no key could be found or mapped, so nothing is sent.
    if (!display_ || !keycode) return;
    Platform::Linux::XTestKeys::fakeKey(display_, keycode, down, ownEvents_);
    XSync(display_, False);
}

void XTestKeySender::press(unsigned long keysym) { pressKeycode(keycodeFor(keysym), true); }
void XTestKeySender::release(unsigned long keysym) { pressKeycode(keycodeFor(keysym), false); }
void XTestKeySender::tap(unsigned long keysym) {
    press(keysym);
    release(keysym);
}

void XTestKeySender::click(unsigned button) {
    if (!display_) return;
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
}

void XTestKeySender::button(unsigned button, bool down) {
    if (!display_) return;
    XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
    XSync(display_, False);
}

void XTestKeySender::moveTo(int x, int y) {
    if (!display_) return;
    // Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

void XTestKeySender::focus(unsigned long window) {
    if (!display_) return;
    // The window must be viewable, or the server answers with BadMatch.
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
}

void XTestKeySender::focusOwnWindow() {
    // Only the first call creates a window and takes the focus.
    if (!display_ || window_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    // Focusing an unmapped window is an error, so this waits for MapNotify and discards other
    // events. It relies on StructureNotifyMask being selected before the map request; otherwise
    // the loop could block forever.
    do XNextEvent(display_, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
}

} // namespace TestSupport
