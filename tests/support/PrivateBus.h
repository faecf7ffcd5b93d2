#pragma once
// A D-Bus message bus of one test's own (`dbus-daemon --session`), its address
// read from the daemon's output; stopped by process id when the object goes away.
//
//   TestSupport::PrivateBus bus;
//   ASSERT_FALSE(bus.address().empty());
//   auto watcher = Platform::SleepWatcher::start(onSleep, bus.address());

#include <sys/types.h>

#include <string>

namespace TestSupport {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // Emits logind's PrepareForSleep(going) on this bus.
    bool sendPrepareForSleep(bool going) const;

private:
    pid_t pid_ = -1;
    std::string address_;
};

} // namespace TestSupport
