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
    Display* display = nullptr;
    std::unique_ptr<std::atomic<bool>> lost = std::make_unique<std::atomic<bool>>(false);
    int wake = -1;
    std::atomic<bool> quit{false};
    std::thread watcher;

    explicit State(MainQueue& q) : queue(q) {}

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

    Front readFront() {
        Front now;
        now.window = cardinalProperty(display, DefaultRootWindow(display), activeAtom, XA_WINDOW).value_or(None);
        if (now.window != None)
            if (auto pid = cardinalProperty(display, now.window, pidAtom, XA_CARDINAL); pid && *pid > 0)
                now.pid = std::int64_t(*pid);
        return now;
    }

    void watch(std::weak_ptr<State> weak) {
        while (!quit && !lost->load()) {
            while (!lost->load() && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != PropertyNotify || event.xproperty.atom != activeAtom) continue;
                Front now = readFront();
                // No window in front is no application coming to it; another
                // window of the same application is no change of application.
                if (now.window == None || now.window == front.window) continue;
                bool changed = now.pid ? now.pid != front.pid : true;
                front = now;
                if (changed) deliver(weak, now.pid);
            }
            if (quit || lost->load()) break;
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) break;
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) lost->store(true);
            if ((fds[0].revents & POLLIN) && !X11Connection::stillThere(display)) lost->store(true);
        }
    }
};

X11ActivityObservation::X11ActivityObservation(MainQueue& mainQueue, std::optional<std::string> displayName)
    : state_(std::make_shared<State>(mainQueue)) {
    auto& s = *state_;
    s.display = X11Connection::open(displayName.value_or(""), s.lost.get());
    if (!s.display) return;
    s.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wake < 0) return;
    s.activeAtom = XInternAtom(s.display, "_NET_ACTIVE_WINDOW", False);
    s.pidAtom = XInternAtom(s.display, "_NET_WM_PID", False);
    XSelectInput(s.display, DefaultRootWindow(s.display), PropertyChangeMask);
    XSync(s.display, False);
    // The front one when watching begins is no change; only later ones are.
    s.front = s.readFront();
    std::weak_ptr<State> weak = state_;
    s.watcher = std::thread([&s, weak] { s.watch(weak); });
}

X11ActivityObservation::~X11ActivityObservation() {
    auto& s = *state_;
    s.quit = true;
    if (s.wake >= 0) {
        std::uint64_t one = 1;
        (void)!::write(s.wake, &one, sizeof one);
    }
    if (s.watcher.joinable()) s.watcher.join();
    if (s.wake >= 0) ::close(s.wake);
    X11Connection::close(s.display, s.lost->load());
}

bool X11ActivityObservation::watching() const {
    return state_->watcher.joinable() && !state_->lost->load();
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
