#include "Platform/Linux/X11WindowPlace.h"

#include <X11/Xlib.h>

#include <string>

namespace Platform::Linux::X11WindowPlace {

namespace {

// A window that went away meanwhile must not end the process through Xlib's default handler.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

} // namespace

std::optional<Rect> embeddedOnRoot(Display* display, unsigned long window) {
    if (!display || !window)
        return std::nullopt;
    XSync(display, False);
    auto* previous = XSetErrorHandler(ignoreErrors);
    std::optional<Rect> place;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XWindowAttributes attributes{};
    if (XQueryTree(display, window, &root, &parent, &children, &count) && parent && parent != root &&
        XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        int x = 0, y = 0;
        Window child = 0;
        if (XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child))
            place = Rect{x, y, attributes.width, attributes.height};
    }
    if (children)
        XFree(children);
    XSync(display, False);
    XSetErrorHandler(previous);
    return place;
}

bool compositing(Display* display) {
    if (!display)
        return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return selection != None && XGetSelectionOwner(display, selection) != None;
}

void sync(Display* display) {
    if (display)
        XSync(display, False);
}

} // namespace Platform::Linux::X11WindowPlace
