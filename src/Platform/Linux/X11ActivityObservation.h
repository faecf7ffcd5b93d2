#pragma once
// X11 backend of Platform::ActivityObservation. The front application is the
// owner (_NET_WM_PID) of the window manager's _NET_ACTIVE_WINDOW, watched on
// a connection and thread of its own; each change that brings another
// application (or an unknown one) to the front is handed to the observers
// on the main queue. Input in this application's own windows is reported by
// the toolkit: its event hook calls localInputEvent() (LocalInputFilter for Qt).
//
//   Platform::Linux::X11ActivityObservation observation(mainQueue);   // $DISPLAY
//   ShortcutMonitor monitor(mainQueue, keys, &observation);
//
// A display that goes away ends the watching; the observers are then told nothing more.

#include <memory>
#include <optional>
#include <string>

#include "Platform/ActivityObservation.h"
#include "Platform/MainQueue.h"

namespace Platform::Linux {

class X11ActivityObservation final : public ActivityObservation {
public:
    explicit X11ActivityObservation(MainQueue& mainQueue, std::optional<std::string> displayName = std::nullopt);
    ~X11ActivityObservation() override;
    X11ActivityObservation(const X11ActivityObservation&) = delete;
    X11ActivityObservation& operator=(const X11ActivityObservation&) = delete;

    // The active window is being watched.
    bool watching() const;

    Token addLocalEventMonitor(std::function<void()> handler) override;
    void removeLocalEventMonitor(Token token) override;
    Token addActivationObserver(std::function<void(std::optional<std::int64_t> pid)> handler) override;
    void removeActivationObserver(Token token) override;

    // Main thread: a mouse button or key went down in one of this application's windows.
    void localInputEvent();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace Platform::Linux
