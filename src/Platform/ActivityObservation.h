#pragma once
// What the key monitor watches besides the keyboard tap: input inside this
// application's own windows, and which application comes to the front.
//
//   auto id = observation.addActivationObserver([](std::optional<std::int64_t> pid) { ... });
//   observation.removeActivationObserver(id);
//
// Thread rule: add/remove on the main thread; handlers are called on the main thread.

#include <cstdint>
#include <functional>
#include <optional>

namespace Platform {

class ActivityObservation {
public:
    using Token = std::uint64_t;
    virtual ~ActivityObservation() = default;

    // A mouse down or key down in one of this application's windows.
    virtual Token addLocalEventMonitor(std::function<void()> handler) = 0;
    virtual void removeLocalEventMonitor(Token token) = 0;
    // An application became the front one; its process id when known.
    virtual Token addActivationObserver(std::function<void(std::optional<std::int64_t> pid)> handler) = 0;
    virtual void removeActivationObserver(Token token) = 0;
};

} // namespace Platform
