/*
 * Checks that the Linux permission probes answer from the live session: the X display, the sound
 * server and the accessibility bus. The tests point an environment variable at an address where
 * nothing listens and expect false, or at a server started for the test and expect true. Guards
 * are declared after the server they name, so the variable is restored before that server stops.
 * The accessibility test instead flips a switch on the session's own bus, and skips where there is
 * none.
 */
#include "Platform/PermissionProbes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <chrono>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/VirtualDisplay.h"

// POSIX leaves this declaration to the program; it is passed on so that the spawned server
// inherits the test's environment.
extern char** environ;

namespace {

// Sets an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LinuxPermissionProbes, DisplayProbesFollowTheDisplay) {
    // One object answers both halves, so it must look at DISPLAY on each call and not keep its
    // first answer.
    auto probes = Platform::makePermissionProbes();
    {
        ScopedVariable noDisplay("DISPLAY", ":9999");
        EXPECT_FALSE(probes->listenPreflight());
        EXPECT_FALSE(probes->postingAvailable());
    }
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    ScopedVariable ours("DISPLAY", display.name().c_str());
    EXPECT_TRUE(probes->listenPreflight());
    EXPECT_TRUE(probes->postingAvailable());
}

// A sound server of this test's own on a private socket, with a null sink whose monitor is the default source.
class PrivateSoundServer {
public:
    PrivateSoundServer() {
        socket_ = folder_.path() / "native";
        const std::string protocol = "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1";
        // With -n the default startup script is skipped, so only the two modules named here are
        // loaded. Staying in the foreground keeps pid_ the server's own process, which the
        // destructor signals and reaps.
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--load=" + protocol, "--load=module-null-sink"};
        // posix_spawnp takes mutable, null-terminated pointers. They point into args, which must
        // not change until the call returns.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // The socket file's appearance marks the server as ready. The wait lasts at most 200 times
        // 50 ms, or 10 s, and is skipped when the spawn failed.
        for (int i = 0; i < 200 && pid_ > 0 && !std::filesystem::exists(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PrivateSoundServer() {
        // A pid of -1 would make kill signal every process it may reach, so a failed spawn must be
        // left out. Members are destroyed after this body, so the folder goes only once the server
        // has exited.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0 && std::filesystem::exists(socket_); }
    std::string address() const { return "unix:" + socket_.string(); }

private:
    ModelFixtures::TemporaryFolder folder_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

// A sink's monitor, which the server makes the default source when nothing else is
// there, is no microphone.
TEST(LinuxPermissionProbes, MicrophoneNeedsASoundServerWhoseDefaultSourceIsAMicrophone) {
    {
        ScopedVariable server("PULSE_SERVER", "unix:/nonexistent/hushwright/pulse/native");
        EXPECT_FALSE(Platform::makePermissionProbes()->microphoneAuthorized());
    }
    {
        PrivateSoundServer monitorOnly;
        ASSERT_TRUE(monitorOnly.running());
        // address() returns a temporary string, which is enough because setenv copies the value.
        ScopedVariable server("PULSE_SERVER", monitorOnly.address().c_str());
        EXPECT_FALSE(Platform::makePermissionProbes()->microphoneAuthorized());
    }
    TestSupport::PulseServer microphone({.nullSink = true});
    ASSERT_TRUE(microphone.running()) << microphone.error();
    ScopedVariable server("PULSE_SERVER", microphone.address().c_str());
    EXPECT_TRUE(Platform::makePermissionProbes()->microphoneAuthorized());
}

TEST(LinuxPermissionProbes, AccessibilityFollowsTheBusSwitch) {
    // The test session runs a private session bus; the accessibility bus starts on request.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus";
    auto set = [](bool on) {
        const std::string command =
            std::string("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                        "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:") +
            (on ? "true" : "false") + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    if (!set(true))
        GTEST_SKIP() << "no accessibility bus in this session";
    auto probes = Platform::makePermissionProbes();
    EXPECT_TRUE(probes->accessibilityTrusted());
    // The switch is known to work by now, so a failure here is an error and no longer a reason to
    // skip. The existing probes object must notice the change.
    ASSERT_TRUE(set(false));
    EXPECT_FALSE(probes->accessibilityTrusted());
    ScopedVariable noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hushwright-bus");
    EXPECT_FALSE(Platform::makePermissionProbes()->accessibilityTrusted());
}

} // namespace
