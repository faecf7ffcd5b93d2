#include "support/MutterSession.h"

#include "support/SwaySession.h"
#include "support/VirtualDisplay.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <thread>

extern char** environ;

namespace TestSupport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* remoteDesktop = "org.gnome.Mutter.RemoteDesktop";

void set(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    env.push_back(name + "=" + value);
}

} // namespace

std::optional<std::string> MutterSession::unavailableReason() {
    if (!findOnPath("mutter")) return "mutter is not installed (Debian package mutter)";
    return std::nullopt;
}

MutterSession::MutterSession(MutterSessionOptions options) {
    if (auto why = unavailableReason()) {
        error_ = *why;
        return;
    }
    if (bus_.address().empty()) {
        error_ = "the session bus (dbus-daemon) did not start";
        return;
    }
    char folder[] = "/tmp/hushwright-mutter.XXXXXX";
    if (!::mkdtemp(folder)) {
        error_ = "no temporary folder";
        return;
    }
    runtimeDir_ = folder;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    set(env, "XDG_RUNTIME_DIR", runtimeDir_);
    set(env, "HOME", runtimeDir_);
    set(env, "DBUS_SESSION_BUS_ADDRESS", bus_.address());
    std::erase_if(env, [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0; });
    std::vector<std::string> argv{"mutter", "--headless", "--wayland", "--virtual-monitor", "1280x800",
                                  "--wayland-display=wayland-hw"};
    const std::string displayFile = runtimeDir_ + "/x11-display";
    if (options.xwayland) {
        // mutter ends when the program it started ends, so this one waits until stopped.
        argv.insert(argv.end(), {"--", "/bin/sh", "-c",
                                 "printf '%s\\n%s\\n%s\\n' \"$$\" \"$DISPLAY\" \"$XAUTHORITY\" > " + displayFile +
                                     ".part && mv " + displayFile + ".part " + displayFile + " && exec sleep infinity"});
    } else {
        argv.insert(argv.begin() + 3, "--no-x11");
    }
    pid_ = spawnProcess(argv, env);
    if (pid_ <= 0) {
        error_ = "mutter could not be started";
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(waylandSocket()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!std::filesystem::exists(waylandSocket())) {
        error_ = "mutter did not open its Wayland display";
        return;
    }
    if (!startRemoteDesktop()) return;
    if (options.xwayland && !learnX11Display(displayFile)) return;
    if (options.accessibility) startAccessibility();
}

bool MutterSession::learnX11Display(const std::string& file) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(file) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(file);
    std::string pid;
    if (!std::getline(in, pid) || !std::getline(in, x11Display_) || x11Display_.empty()) {
        error_ = "mutter did not start XWayland";
        return false;
    }
    std::getline(in, xauthority_);
    waiterPid_ = std::atoi(pid.c_str());
    return true;
}

// The accessibility bus is started by activation, as a desktop session's first client would.
bool MutterSession::startAccessibility() {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    if (!reply) {
        error_ = std::string("the accessibility bus did not start: ") + (failure ? failure->message : "?");
        g_clear_error(&failure);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

MutterSession::~MutterSession() { stop(); }

void MutterSession::stop() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    // Not mutter's child any more once started: ended by its own process id.
    if (waiterPid_ > 0) ::kill(waiterPid_, SIGTERM);
    waiterPid_ = -1;
    stopProcess(pid_);
    pid_ = -1;
    if (!runtimeDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
        runtimeDir_.clear();
    }
}

bool MutterSession::startRemoteDesktop() {
    GError* failure = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (!connection_) {
        error_ = std::string("the session bus: ") + (failure ? failure->message : "?");
        g_clear_error(&failure);
        return false;
    }
    // mutter names itself on the bus a moment after its display is open.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    GVariant* reply = nullptr;
    while (!reply && Clock::now() < deadline) {
        g_clear_error(&failure);
        reply = g_dbus_connection_call_sync(connection_, remoteDesktop, "/org/gnome/Mutter/RemoteDesktop", remoteDesktop,
                                            "CreateSession", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &failure);
        if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reply) {
        error_ = std::string("mutter's remote desktop: ") + (failure ? failure->message : "no answer");
        g_clear_error(&failure);
        return false;
    }
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    remoteSession_ = path;
    g_variant_unref(reply);
    reply = g_dbus_connection_call_sync(connection_, remoteDesktop, remoteSession_.c_str(),
                                        "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
    if (!reply) {
        error_ = std::string("the remote desktop session did not start: ") + (failure ? failure->message : "?");
        g_clear_error(&failure);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

bool MutterSession::key(std::uint32_t evdevKey, bool pressed) {
    if (!connection_ || remoteSession_.empty()) return false;
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, remoteDesktop, remoteSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
        "NotifyKeyboardKeycode", g_variant_new("(ub)", evdevKey, gboolean(pressed)), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &failure);
    if (!reply) {
        error_ = std::string("NotifyKeyboardKeycode: ") + (failure ? failure->message : "?");
        g_clear_error(&failure);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

std::vector<std::string> MutterSession::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::erase_if(env, [](const std::string& e) {
        for (const char* name : {"DISPLAY=", "GDK_BACKEND=", "QT_QPA_PLATFORM=", "AT_SPI_BUS_ADDRESS=", "SWAYSOCK="})
            if (e.rfind(name, 0) == 0) return true;
        return false;
    });
    set(env, "WAYLAND_DISPLAY", waylandSocket());
    set(env, "DBUS_SESSION_BUS_ADDRESS", bus_.address());
    set(env, "XDG_SESSION_TYPE", "wayland");
    set(env, "XDG_CURRENT_DESKTOP", "GNOME");
    if (!std::getenv("XDG_RUNTIME_DIR")) set(env, "XDG_RUNTIME_DIR", runtimeDir_);
    if (!x11Display_.empty()) set(env, "DISPLAY", x11Display_);
    if (!xauthority_.empty()) set(env, "XAUTHORITY", xauthority_);
    return env;
}

void MutterSession::exportToEnvironment() const {
    for (const char* name : {"DISPLAY", "GDK_BACKEND", "QT_QPA_PLATFORM", "AT_SPI_BUS_ADDRESS", "SWAYSOCK"})
        ::unsetenv(name);
    for (const auto& entry : environment()) {
        const auto eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}

} // namespace TestSupport
