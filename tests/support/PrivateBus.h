#pragma once
// A D-Bus session bus of one test's own (the tests' bus configuration, which
// starts only the tests' services on demand), its address read from the
// daemon's output; stopped by process id when the object goes away.
// With `ownRuntimeFolder` the services it starts get a runtime folder of this
// bus's own: the accessibility bus puts its socket at one fixed name in the
// runtime folder, so two buses sharing the caller's would both hand out one
// socket, the later bus's (and the desktop session's bus hands out the same).
//
//   TestSupport::PrivateBus bus;
//   ASSERT_FALSE(bus.address().empty());
//   auto watcher = Platform::SleepWatcher::start(onSleep, bus.address());

#include <sys/types.h>

#include <string>

namespace TestSupport {

class PrivateBus {
public:
    explicit PrivateBus(bool ownRuntimeFolder = false);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // Emits logind's PrepareForSleep(going) on this bus.
    bool sendPrepareForSleep(bool going) const;

private:
    pid_t pid_ = -1;
    std::string address_;
    std::string runtimeDir_;
};

} // namespace TestSupport
