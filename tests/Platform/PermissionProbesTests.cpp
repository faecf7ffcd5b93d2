#include "Platform/PermissionProbes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/VirtualDisplay.h"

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

TEST(LinuxPermissionProbes, NoSoundServerMeansNoMicrophone) {
    ScopedVariable server("PULSE_SERVER", "unix:/nonexistent/hushwright/pulse/native");
    EXPECT_FALSE(Platform::makePermissionProbes()->microphoneAuthorized());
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
    ASSERT_TRUE(set(false));
    EXPECT_FALSE(probes->accessibilityTrusted());
    ScopedVariable noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hushwright-bus");
    EXPECT_FALSE(Platform::makePermissionProbes()->accessibilityTrusted());
}

} // namespace
