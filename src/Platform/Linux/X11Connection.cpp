#include "Platform/Linux/X11Connection.h"

#include <X11/Xlib.h>
#include <sys/socket.h>

#include <mutex>
#include <set>

namespace Platform::Linux::X11Connection {

namespace {

std::mutex ownedMutex;
std::set<Display*> owned;
XIOErrorHandler previousHandler = nullptr;
XErrorHandler previousErrorHandler = nullptr;

bool isOwned(Display* display) {
    std::lock_guard guard(ownedMutex);
    return owned.contains(display);
}

// A window that vanished between a notice and the read of its properties is
// an ordinary event on a desktop, not a reason to end the process.
int errorHandler(Display* display, XErrorEvent* error) {
    if (isOwned(display)) return 0;
    return previousErrorHandler ? previousErrorHandler(display, error) : 0;
}

int ioErrorHandler(Display* display) {
    if (isOwned(display)) return 0;
    return previousHandler ? previousHandler(display) : 0;
}

void markLost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

} // namespace

Display* open(const std::string& name, std::atomic<bool>* lostFlag) {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        previousHandler = XSetIOErrorHandler(ioErrorHandler);
        previousErrorHandler = XSetErrorHandler(errorHandler);
    });
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    {
        std::lock_guard guard(ownedMutex);
        owned.insert(display);
    }
    watchLoss(display, lostFlag);
    return display;
}

void watchLoss(Display* display, std::atomic<bool>* lostFlag) { XSetIOErrorExitHandler(display, markLost, lostFlag); }

void close(Display* display, bool lost) {
    if (!display || lost) return;
    XCloseDisplay(display);
    std::lock_guard guard(ownedMutex);
    owned.erase(display);
}

bool stillThere(Display* display) {
    // A readable socket without events is a closed one.
    if (XEventsQueued(display, QueuedAfterReading) > 0) return true;
    char probe;
    return ::recv(ConnectionNumber(display), &probe, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

} // namespace Platform::Linux::X11Connection
