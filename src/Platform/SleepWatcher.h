#pragma once
// Tells when the machine is about to sleep: logind's PrepareForSleep(true)
// signal on the system bus, watched on a thread of its own.
//
//   auto watcher = Platform::SleepWatcher::start([&] { queue.post([&] { controller.systemWillSleep(); }); });
//   // nothing when there is no system bus; the application then runs without the observer
//
// Thread rule: `onSleep` is called on the watcher's thread; destroy the watcher
// on any thread but that one.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform {

class SleepWatcher {
public:
    // Watches the bus at `address` (a D-Bus address), or the system bus; nothing when it cannot be reached.
    static std::unique_ptr<SleepWatcher> start(std::function<void()> onSleep,
                                               const std::optional<std::string>& address = std::nullopt);
    ~SleepWatcher();
    SleepWatcher(const SleepWatcher&) = delete;
    SleepWatcher& operator=(const SleepWatcher&) = delete;

    struct State;

private:
    explicit SleepWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace Platform
