#pragma once
// A display connection of our own backends that survives its X server ending.
// Xlib ends the process when a connection breaks unless the I/O error handler
// returns, and a second thread inside Xlib on a broken connection waits for
// ever on its lock. So every Xlib call on the connection goes through use():
// the threads take turns, and once the loss is known (from Xlib's handler, or
// from the socket closed under us) nothing more is sent to Xlib. Protocol
// errors on these connections (a window gone before its property is read) are
// ignored; every other connection keeps the handlers installed before ours.
//
//   auto connection = X11Connection::open(name);              // null without the display
//   connection->onLoss([&] { wakeTheLoop(); });               // once, before or after any use
//   auto focus = connection->use([](Display* d) { return focusOf(d); });   // none once lost
//   if (!connection->use([&](Display* d) { XSync(d, False); })) stopUsingIt();
//   pollfd p{connection->fd(), POLLIN, 0};                    // then connection->stillThere()

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

typedef struct _XDisplay Display;

namespace Platform::Linux {

class X11Connection {
public:
    // Null when the display cannot be opened; `name` empty for $DISPLAY.
    static std::unique_ptr<X11Connection> open(const std::string& name);
    // A broken connection may be held locked inside Xlib: it is left open for good.
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // Runs `call` with the display while no other thread uses it (a worker that
    // alone uses its connection may hold the turn for its whole life). A void call
    // gives whether the connection still stands after it, any other its result,
    // none when the connection was lost before or during the call (then what
    // Xlib gave back means nothing). `call` frees what Xlib handed it.
    template <class Call>
    auto use(Call&& call) {
        using Result = std::invoke_result_t<Call&, Display*>;
        std::lock_guard turn(turn_);
        QuietPipe quiet;
        if constexpr (std::is_void_v<Result>) {
            if (!stillThere()) return false;
            call(display_);
            return !lost();
        } else {
            if (!stillThere()) return std::optional<Result>();
            Result result = call(display_);
            if (lost()) return std::optional<Result>();
            return std::optional<Result>(std::move(result));
        }
    }

    bool lost() const { return lost_.load(); }
    // The socket, for poll() outside use().
    int fd() const { return fd_; }
    // False, and the connection lost, when the server has gone: what every use()
    // asks first, and what to ask after poll() reported the socket readable or
    // hung up. Never enters Xlib.
    bool stillThere();
    // Called once when the loss is noticed, on whichever thread notices it,
    // possibly inside Xlib: it must not use the connection.
    void onLoss(std::function<void()> watcher);

    // Puts our handlers back ahead of those installed since (a toolkit's, at
    // its start); connections not ours still reach those.
    static void putHandlersFirst();
    // Hears the loss of any connection not ours, once for each, before the
    // handler installed before ours runs (Xlib's and the toolkit's end the process).
    static void watchOtherLosses(std::function<void()> watcher);
    // Whether the server at the other end of `display`'s socket has closed it:
    // for connections not ours, such as the toolkit's. Never enters Xlib.
    static bool socketClosed(Display* display);

private:
    // A write to a server that just ended raises SIGPIPE, which would end the
    // process: held back on the calling thread while it is inside Xlib, then dropped.
    class QuietPipe {
    public:
        QuietPipe();
        ~QuietPipe();
        QuietPipe(const QuietPipe&) = delete;
        QuietPipe& operator=(const QuietPipe&) = delete;

    private:
        sigset_t before_;
    };

    explicit X11Connection(Display* display);
    void markLost();
    friend struct X11ConnectionRegistry;

    Display* display_;
    int fd_;
    std::recursive_mutex turn_;
    std::atomic<bool> lost_{false};
    std::mutex watcherMutex_;
    std::function<void()> watcher_;
    bool heard_ = false;
};

} // namespace Platform::Linux
