#pragma once
// Display connections of our own backends that survive a vanishing X server:
// Xlib ends the process when a connection breaks unless the I/O error handler
// returns; for these connections it returns and sets the connection's flag,
// every other connection keeps the handler installed before. Protocol errors
// on these connections (a window gone before its property is read) are
// ignored the same way.
//
//   auto lost = std::make_unique<std::atomic<bool>>(false);
//   Display* d = X11Connection::open(name, lost.get());
//   ... if (lost->load()) stop using d ...
//   X11Connection::close(d, lost->load());

#include <atomic>
#include <string>

typedef struct _XDisplay Display;

namespace Platform::Linux::X11Connection {

// Null when the display cannot be opened; `name` empty for $DISPLAY.
Display* open(const std::string& name, std::atomic<bool>* lostFlag);
// Points the loss report of `display` at another flag.
void watchLoss(Display* display, std::atomic<bool>* lostFlag);
// A broken connection stays locked inside Xlib: it is left open for good.
void close(Display* display, bool lost);
// After poll() reported the connection readable: false when the server has gone.
bool stillThere(Display* display);

} // namespace Platform::Linux::X11Connection
