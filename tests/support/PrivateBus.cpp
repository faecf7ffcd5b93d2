#include "support/PrivateBus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace TestSupport {

PrivateBus::PrivateBus() {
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

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool PrivateBus::sendPrepareForSleep(bool going) const {
    const std::string command = "dbus-send --bus='" + address_ +
                                "' --type=signal /org/freedesktop/login1 "
                                "org.freedesktop.login1.Manager.PrepareForSleep boolean:" +
                                (going ? "true" : "false");
    return std::system(command.c_str()) == 0;
}

} // namespace TestSupport
