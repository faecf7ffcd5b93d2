#include "Platform/SleepWatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A message bus of this test's own; its address is read from the daemon's output.
class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        char buffer[512];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
        ::close(out[0]);
        if (n > 0) {
            address_.assign(buffer, static_cast<std::size_t>(n));
            while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' '))
                address_.pop_back();
        }
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }
    bool send(bool going) const {
        const std::string command = "dbus-send --bus='" + address_ +
                                    "' --type=signal /org/freedesktop/login1 "
                                    "org.freedesktop.login1.Manager.PrepareForSleep boolean:" +
                                    (going ? "true" : "false");
        return std::system(command.c_str()) == 0;
    }

private:
    pid_t pid_ = -1;
    std::string address_;
};

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(SleepWatcher, ReportsTheStartOfASleepOnly) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    std::atomic<int> sleeps{0};
    auto watcher = Platform::SleepWatcher::start([&] { ++sleeps; }, bus.address());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(bus.send(false));
    ASSERT_TRUE(bus.send(true));
    EXPECT_TRUE(waitFor([&] { return sleeps.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sleeps.load(), 1);
    watcher.reset();
    ASSERT_TRUE(bus.send(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sleeps.load(), 1);
}

TEST(SleepWatcher, NoBusMeansNoWatcher) {
    EXPECT_FALSE(Platform::SleepWatcher::start([] {}, "unix:path=/nonexistent/hushwright-system-bus"));
}

} // namespace
