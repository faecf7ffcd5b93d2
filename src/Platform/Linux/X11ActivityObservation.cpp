/*
 * Follows the active window on a thread with its own X connection and tells observers on the main
 * queue when another application comes to the front. The watcher thread reads the window and its
 * pid, compares them with the last ones seen and posts a change. The observer maps belong to the
 * main thread, and posted calls reach them through a weak pointer. The destructor stops the thread
 * before it takes the connection down.
 */
#include "Platform/Linux/X11ActivityObservation.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "Platform/Linux/X11Connection.h"

namespace Platform::Linux {

namespace {

// Reads a single 32-bit item. Xlib hands format 32 data over as longs, even where a long has 64
// bits, hence the cast. A missing property, another type or a window already gone gives nullopt.
std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        !data) {
        return std::nullopt;
    }
    std::optional<unsigned long> value;
    if (actual == type && format == 32 && count == 1) value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return value;
}

} // namespace

struct X11ActivityObservation::State {
    MainQueue& queue;
    // Main thread only.
    Token nextToken = 0;
    std::map<Token, std::function<void()>> local;
    std::map<Token, std::function<void(std::optional<std::int64_t>)>> activation;

    // The watcher.
    std::unique_ptr<X11Connection> connection;
    int wake = -1;
    std::atomic<bool> quit{false};
    std::thread watcher;

    explicit State(MainQueue& q) : queue(q) {}

    // Called on the watcher thread, while the handlers run on the main queue. A post that outlives
    // the observation finds the weak pointer empty and does nothing.
    void deliver(std::weak_ptr<State> weak, std::optional<std::int64_t> pid) {
        queue.post([weak, pid] {
            auto self = weak.lock();
            if (!self) return;
            // Copied: an observer may remove itself or another one.
            auto observers = self->activation;
            for (auto& [token, handler] : observers)
                if (self->activation.contains(token)) handler(pid);
        });
    }

    // The window in front and its owner, as last seen.
    struct Front {
        Window window = None;
        std::optional<std::int64_t> pid;
    } front;
    Atom activeAtom = None, pidAtom = None;

    Front readFront(Display* display) {
        Front now;
        now.window = cardinalProperty(display, DefaultRootWindow(display), activeAtom, XA_WINDOW).value_or(None);
        if (now.window != None)
            if (auto pid = cardinalProperty(display, now.window, pidAtom, XA_CARDINAL); pid && *pid > 0)
                now.pid = std::int64_t(*pid);
        return now;
    }

    void watch(std::weak_ptr<State> weak) {
        while (!quit && !connection->lost()) {
            connection->use([&](Display* display) {
                // Events are drained before poll(), because the property reads in readFront() can
                // pull further events into Xlib's own queue, where the descriptor no longer shows
                // them.
                while (!connection->lost() && XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (event.type != PropertyNotify || event.xproperty.atom != activeAtom) continue;
                    Front now = readFront(display);
                    // No window in front is no application coming to it; another
                    // window of the same application is no change of application.
                    if (connection->lost() || now.window == None || now.window == front.window) continue;
                    // From a window of pid 100 to another of pid 100 nothing is sent, though front
                    // still moves on. A window without a pid counts as a change even after another
                    // such window, as the two can't be told apart.
                    bool changed = now.pid ? now.pid != front.pid : true;
                    front = now;
                    if (changed) deliver(weak, now.pid);
                }
            });
            if (quit || connection->lost()) break;
            pollfd fds[2] = {{connection->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) break;
            // A closed socket stays readable, so without this check marking the connection lost
            // the loop would spin.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) connection->stillThere();
        }
    }
};

X11ActivityObservation::X11ActivityObservation(MainQueue& mainQueue, std::optional<std::string> displayName)
    : state_(std::make_shared<State>(mainQueue)) {
    auto& s = *state_;
    s.connection = X11Connection::open(displayName.value_or(""));
    if (!s.connection) return;
    s.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wake < 0) return;
    const bool standing = s.connection->use([&s](Display* display) {
        s.activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        s.pidAtom = XInternAtom(display, "_NET_WM_PID", False);
        // Selected before front is read, so no change falls between the two. One that comes in
        // between is queued as well, and watch() drops it because its window equals front.
        XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
        XSync(display, False);
        // The front one when watching begins is no change; only later ones are.
        s.front = s.readFront(display);
    });
    if (!standing) return;
    std::weak_ptr<State> weak = state_;
    // The thread can use State by reference because the destructor joins it first; the weak
    // pointer is only for the posted calls.
    s.watcher = std::thread([&s, weak] { s.watch(weak); });
}

// The order matters: the written eventfd wakes the endless poll(), and only after the join may the
// connection and the descriptor that the thread uses go.
X11ActivityObservation::~X11ActivityObservation() {
    auto& s = *state_;
    s.quit = true;
    if (s.wake >= 0) {
        std::uint64_t one = 1;
        (void)!::write(s.wake, &one, sizeof one);
    }
    if (s.watcher.joinable()) s.watcher.join();
    s.connection.reset();
    if (s.wake >= 0) ::close(s.wake);
}

// A watcher whose loop has ended stays joinable, so lost() has to be asked too. Joinable also
// means that connection was opened.
bool X11ActivityObservation::watching() const {
    return state_->watcher.joinable() && !state_->connection->lost();
}

ActivityObservation::Token X11ActivityObservation::addLocalEventMonitor(std::function<void()> handler) {
    auto token = ++state_->nextToken;
    state_->local.emplace(token, std::move(handler));
    return token;
}

void X11ActivityObservation::removeLocalEventMonitor(Token token) { state_->local.erase(token); }

ActivityObservation::Token
X11ActivityObservation::addActivationObserver(std::function<void(std::optional<std::int64_t>)> handler) {
    auto token = ++state_->nextToken;
    state_->activation.emplace(token, std::move(handler));
    return token;
}

void X11ActivityObservation::removeActivationObserver(Token token) { state_->activation.erase(token); }

void X11ActivityObservation::localInputEvent() {
    auto monitors = state_->local;
    for (auto& [token, handler] : monitors)
        if (state_->local.contains(token)) handler();
}

} // namespace Platform::Linux
