#include "Platform/Linux/X11Connection.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <map>
#include <set>

namespace Platform::Linux {

// Which displays are ours, read by the handlers on any thread.
struct X11ConnectionRegistry {
    std::mutex mutex;
    std::map<Display*, X11Connection*> live;
    // Lost connections whose objects are gone: Xlib may still report them.
    std::set<Display*> abandoned;
    // Connections not ours whose loss was heard.
    std::set<Display*> othersHeard;
    std::function<void()> otherWatcher;

    static X11ConnectionRegistry& shared() {
        // Never destroyed: a handler may run while the process ends.
        static auto* registry = new X11ConnectionRegistry;
        return *registry;
    }

    bool ours(Display* display) {
        std::lock_guard guard(mutex);
        return live.contains(display) || abandoned.contains(display);
    }

    void lost(Display* display) {
        X11Connection* connection = nullptr;
        {
            std::lock_guard guard(mutex);
            if (auto it = live.find(display); it != live.end()) connection = it->second;
        }
        // The object outlives this call: its destructor waits for the turn the caller holds.
        if (connection) connection->markLost();
    }

    void otherLost(Display* display) {
        std::function<void()> watcher;
        {
            std::lock_guard guard(mutex);
            if (!othersHeard.insert(display).second) return;
            watcher = otherWatcher;
        }
        if (watcher) watcher();
    }
};

namespace {

std::atomic<XIOErrorHandler> previousIOHandler{nullptr};
std::atomic<XErrorHandler> previousErrorHandler{nullptr};
// A toolkit's handler that calls the one it replaced would come back to ours.
thread_local bool insideHandler = false;

int errorHandler(Display* display, XErrorEvent* error) {
    if (insideHandler || X11ConnectionRegistry::shared().ours(display)) return 0;
    insideHandler = true;
    const XErrorHandler previous = previousErrorHandler.load();
    const int answer = previous ? previous(display, error) : 0;
    insideHandler = false;
    return answer;
}

// Ours return, and their exit handler notes the loss; others' losses go on to
// the handler before ours once the watcher heard them.
int ioErrorHandler(Display* display) {
    auto& registry = X11ConnectionRegistry::shared();
    if (insideHandler || registry.ours(display)) return 0;
    registry.otherLost(display);
    insideHandler = true;
    const XIOErrorHandler previous = previousIOHandler.load();
    const int answer = previous ? previous(display) : 0;
    insideHandler = false;
    return answer;
}

void exitHandler(Display* display, void*) { X11ConnectionRegistry::shared().lost(display); }

} // namespace

void X11Connection::putHandlersFirst() {
    static std::mutex mutex;
    std::lock_guard guard(mutex);
    if (XIOErrorHandler current = XSetIOErrorHandler(ioErrorHandler); current != ioErrorHandler)
        previousIOHandler = current;
    if (XErrorHandler current = XSetErrorHandler(errorHandler); current != errorHandler)
        previousErrorHandler = current;
}

void X11Connection::watchOtherLosses(std::function<void()> watcher) {
    auto& registry = X11ConnectionRegistry::shared();
    std::lock_guard guard(registry.mutex);
    registry.otherWatcher = std::move(watcher);
}

bool X11Connection::socketClosed(Display* display) {
    if (!display) return false;
    // The server's end closed, even with its last bytes still unread.
    pollfd p{ConnectionNumber(display), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

std::unique_ptr<X11Connection> X11Connection::open(const std::string& name) {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
    putHandlersFirst();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    std::unique_ptr<X11Connection> connection(new X11Connection(display));
    {
        auto& registry = X11ConnectionRegistry::shared();
        std::lock_guard guard(registry.mutex);
        registry.live[display] = connection.get();
    }
    XSetIOErrorExitHandler(display, exitHandler, nullptr);
    return connection;
}

X11Connection::QuietPipe::QuietPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before_);
}

X11Connection::QuietPipe::~QuietPipe() {
    if (sigismember(&before_, SIGPIPE)) return;  // an outer turn drops it
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

X11Connection::X11Connection(Display* display) : display_(display), fd_(ConnectionNumber(display)) {}

X11Connection::~X11Connection() {
    std::lock_guard turn(turn_);
    QuietPipe quiet;
    if (!lost()) XCloseDisplay(display_);
    auto& registry = X11ConnectionRegistry::shared();
    std::lock_guard guard(registry.mutex);
    registry.live.erase(display_);
    if (lost()) registry.abandoned.insert(display_);
}

bool X11Connection::stillThere() {
    // A server that ended leaves the socket closed before Xlib reads it.
    if (!lost() && socketClosed(display_)) markLost();
    return !lost();
}

void X11Connection::markLost() {
    lost_ = true;
    std::function<void()> watcher;
    {
        std::lock_guard guard(watcherMutex_);
        if (heard_ || !watcher_) return;
        heard_ = true;
        watcher = watcher_;
    }
    watcher();
}

void X11Connection::onLoss(std::function<void()> watcher) {
    {
        std::lock_guard guard(watcherMutex_);
        watcher_ = std::move(watcher);
        if (heard_ || !lost() || !watcher_) return;
        heard_ = true;
        watcher = watcher_;
    }
    watcher();
}

} // namespace Platform::Linux
