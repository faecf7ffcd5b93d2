/*
 * Runs a dbus-daemon child for as long as the object lives. The constructor prepares the
 * environment, forks, and blocks until the daemon prints its address; the destructor ends the
 * child and removes the folder. A start that fails throws nothing: address_ stays empty, and
 * callers test that.
 */
#include "support/PrivateBus.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

PrivateBus::PrivateBus(bool ownRuntimeFolder) {
    if (ownRuntimeFolder) {
        char folder[] = "/tmp/hushwright-bus.XXXXXX";
        if (!::mkdtemp(folder))
            return;
        runtimeDir_ = folder;
    }
    // Made before the fork: the child only execs.
    std::vector<std::string> env;
    // The inherited XDG_RUNTIME_DIR is left out when a folder was made, so that the entry added
    // below has no rival.
    for (char** e = environ; *e; ++e)
        if (runtimeDir_.empty() || std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0)
            env.emplace_back(*e);
    if (!runtimeDir_.empty())
        env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string config = std::string("--config-file=") + HUSHWRIGHT_TEST_BUS_CONFIG;
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address=1"), nullptr};
    int out[2];
    if (::pipe(out) != 0)
        return;
    // Taken before the fork: a parent that dies before prctl() takes effect sends no death signal,
    // and the child notices by its changed parent id.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test process that is killed (a timeout) takes its bus with it.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
            ::_exit(126);
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execvpe("dbus-daemon", argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    // With the parent's write end closed, a daemon that exits without printing gives end of file
    // here (n is 0) rather than a hang.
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
    if (!runtimeDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
    }
}

bool PrivateBus::sendPrepareForSleep(bool going) const {
    const std::string command = "dbus-send --bus='" + address_ +
                                "' --type=signal /org/freedesktop/login1 "
                                "org.freedesktop.login1.Manager.PrepareForSleep boolean:" +
                                (going ? "true" : "false");
    // True means that dbus-send exited with 0, not that a listener got the signal.
    return std::system(command.c_str()) == 0;
}

} // namespace TestSupport
