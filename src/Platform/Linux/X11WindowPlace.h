#pragma once
// Where one of our windows sits on the screen when another client owns its
// parent: a status-area icon embedded by the tray host. The toolkit only
// knows the icon's place inside the host, so the root position is asked of
// the server. And a way to wait until the server carried out our requests.
//
//   if (auto place = X11WindowPlace::embeddedOnRoot(display, icon.winId())) anchor = *place;
//
// Any thread with its own display connection, or the toolkit's on the main thread.

#include <optional>

typedef struct _XDisplay Display;

namespace Platform::Linux::X11WindowPlace {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The window's rectangle in root coordinates while it is embedded (its parent
// is not the root window); none while it is a top-level window, unmapped, or gone.
std::optional<Rect> embeddedOnRoot(Display* display, unsigned long window);

// A compositing manager runs on the display's default screen (it owns the
// selection _NET_WM_CM_S<screen>): only then do transparent windows show what
// lies beneath them.
bool compositing(Display* display);

// Returns once the server has carried out every request sent on `display`
// (a released grab, an unmapped window), not at the next turn of the event loop.
void sync(Display* display);

} // namespace Platform::Linux::X11WindowPlace
