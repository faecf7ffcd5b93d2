/*
 * Starts a headless mutter or GNOME Shell on a private session bus and lets tests send keys to it
 * and run clients in it. Startup goes in stages: the compositor process, its Wayland socket, a
 * remote desktop session over D-Bus, then XWayland and accessibility where asked for. The
 * constructor reports failure through error_ instead of throwing. The D-Bus connection opened for
 * remote desktop is shared by key(), startMediaKeys() and startAccessibility(), so these need a
 * successful start. stop() undoes an attempt and serves both the retries and the destructor.
 */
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace TestSupport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* remoteDesktop = "org.gnome.Mutter.RemoteDesktop";

// mutter makes the X socket folder itself when none is there (a machine where no X server
// has run yet), but through the umask, and then refuses it as not writable: it is made
// here as X servers make it, writable by all with the sticky bit.
void ensureX11SocketFolder() {
    const char* folder = "/tmp/.X11-unix";
    struct stat info {};
    if (::stat(folder, &info) != 0 && ::mkdir(folder, 01777) != 0) return;
    // With a umask of 022, mkdir leaves 01755, which chmod then corrects. The second stat reads
    // the mode the folder really got, and a folder owned by another user is left as it is.
    if (::stat(folder, &info) == 0 && info.st_uid == ::getuid() && (info.st_mode & 07777) != 01777)
        ::chmod(folder, 01777);
}

} // namespace

// Reports only the first thing missing; no value means that all the programs needed for these
// options were found.
std::optional<std::string> MutterSession::unavailableReason(const MutterSessionOptions& options) {
    if (!findOnPath("mutter")) return "mutter is not installed (Debian package mutter)";
    if (options.shell && !findOnPath("gnome-shell")) return "GNOME Shell is not installed (Debian package gnome-shell)";
    if (options.shell && !std::filesystem::exists("/usr/libexec/gsd-media-keys"))
        return "gnome-settings-daemon is not installed (Debian package gnome-settings-daemon)";
    return std::nullopt;
}

MutterSession::MutterSession(MutterSessionOptions options) {
    if (auto why = unavailableReason(options)) {
        error_ = *why;
        return;
    }
    if (bus_.address().empty()) {
        error_ = "the session bus (dbus-daemon) did not start";
        return;
    }
    // Only the shell gets a system bus of its own. Both buses are made once, outside the retry
    // loop, so each attempt uses the same addresses.
    if (options.shell) {
        systemBus_ = std::make_unique<PrivateBus>();
        if (systemBus_->address().empty()) {
            error_ = "the private system bus (dbus-daemon) did not start";
            return;
        }
    }
    // GNOME Shell 43 headless crashes at start now and then (2 of 7 starts once).
    const int tries = options.shell ? 3 : 1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        // Cleared at the start of each attempt, so after the loop error_ holds the last attempt's
        // failure, or nothing if it succeeded.
        error_.clear();
        if (startCompositor(options)) break;
        if (attempt < tries)
            notes_ += "GNOME Shell did not start (" + error_ + "), started again (" + std::to_string(attempt + 1) + ")\n";
        // Ends what the failed attempt left running and removes its folder, so the next attempt
        // starts from a new one.
        stop();
    }
    // Has to come after the loop, since it calls over the connection that startRemoteDesktop()
    // opened.
    if (error_.empty() && options.accessibility) startAccessibility();
}

// Returns false with error_ set at the first stage that fails and cleans up nothing itself; the
// constructor calls stop() for that.
bool MutterSession::startCompositor(const MutterSessionOptions& options) {
    if (options.xwayland) ensureX11SocketFolder();
    char folder[] = "/tmp/hushwright-mutter.XXXXXX";
    if (!::mkdtemp(folder)) {
        error_ = "no temporary folder";
        return false;
    }
    runtimeDir_ = folder;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    setVariable(env, "XDG_RUNTIME_DIR", runtimeDir_);
    // HOME is the temporary folder too, so files the compositor writes under it go away with the
    // folder in stop().
    setVariable(env, "HOME", runtimeDir_);
    setVariable(env, "DBUS_SESSION_BUS_ADDRESS", bus_.address());
    if (systemBus_) setVariable(env, "DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address());
    if (options.shell) {
        setVariable(env, "XDG_SESSION_TYPE", "wayland");
        setVariable(env, "XDG_CURRENT_DESKTOP", "GNOME");
    }
    // Inherited display names belong to the session that runs the tests, not to this compositor.
    std::erase_if(env, [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0; });
    std::vector<std::string> argv{options.shell ? "gnome-shell" : "mutter", "--headless", "--wayland",
                                  "--virtual-monitor", "1280x800", "--wayland-display=wayland-hw"};
    const std::string displayFile = runtimeDir_ + "/x11-display";
    if (options.xwayland && !options.shell) {
        // mutter ends when the program it started ends, so this one waits until stopped.
        argv.insert(argv.end(), {"--", "/bin/sh", "-c",
                                 "printf '%s\\n%s\\n%s\\n' \"$$\" \"$DISPLAY\" \"$XAUTHORITY\" > " + displayFile +
                                     ".part && mv " + displayFile + ".part " + displayFile + " && exec sleep infinity"});
    } else if (!options.xwayland) {
        // Position 3 is just after "--wayland"; one place further on would separate
        // "--virtual-monitor" from its value.
        argv.insert(argv.begin() + 3, "--no-x11");
    }
    pid_ = spawnProcess(argv, env);
    if (pid_ <= 0) {
        error_ = "mutter could not be started";
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(waylandSocket()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop ends either on success or on the deadline, so the socket is checked once more to
    // tell which.
    if (!std::filesystem::exists(waylandSocket())) {
        error_ = "mutter did not open its Wayland display";
        return false;
    }
    if (!startRemoteDesktop()) return false;
    if (options.shell) {
        // The shell can answer on the bus and still crash right after, so it gets a second to do
        // so. waitpid with WNOHANG returns 0 while it runs; if it has ended, this call reaps it,
        // and pid_ is reset because the system may reuse that number.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "GNOME Shell ended as it started";
            return false;
        }
    }
    // The two kinds of session publish their X display differently: the shell through lock files,
    // plain mutter through the program it started.
    if (options.xwayland && options.shell) return learnShellsX11Display();
    if (options.xwayland) return learnX11Display(displayFile);
    return true;
}

// GNOME Shell runs no program of ours: its XWayland is the X display whose lock
// file mutter wrote with its own process id. It holds two, the lower one public
// (the other for its own services), and lets in only clients with the cookie it
// leaves in the runtime folder.
bool MutterSession::learnShellsX11Display() {
    // Searches again every 100 ms, because the lock file and the cookie file need not appear
    // together; success takes both.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        std::error_code failed;
        long lowest = -1;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp", failed)) {
            const auto name = entry.path().filename().string();
            if (name.rfind(".X", 0) != 0 || !name.ends_with("-lock")) continue;
            std::ifstream lock(entry.path());
            long owner = 0;
            // Extraction skips the spaces that pad the number in an X lock file. Locks of other X
            // servers on the machine fail the owner test.
            if (!(lock >> owner) || owner != pid_) continue;
            // Takes what stands between ".X" (2 characters) and "-lock" (5): ".X12-lock" has 9
            // characters, so 9 - 2 - 5 = 2 remain, "12".
            const long number = std::atol(name.substr(2, name.size() - 2 - 5).c_str());
            if (lowest < 0 || number < lowest) lowest = number;
        }
        if (lowest >= 0) {
            x11Display_ = ":" + std::to_string(lowest);
            for (const auto& file : std::filesystem::directory_iterator(runtimeDir_, failed))
                if (file.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
                    xauthority_ = file.path().string();
            if (!xauthority_.empty()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "GNOME Shell did not start XWayland";
    return false;
}

// Needs the connection from a successful start. After a timeout the process stays recorded in
// mediaKeysPid_, and stop() ends it.
bool MutterSession::startMediaKeys() {
    auto env = environment();
    // environment() leaves the private system bus out, so it is added here for this process.
    if (systemBus_) setVariable(env, "DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address());
    // The desktop's own settings store: a test process may keep its own in memory.
    setVariable(env, "GSETTINGS_BACKEND", "dconf");
    mediaKeysPid_ = spawnProcess({"/usr/libexec/gsd-media-keys"}, env);
    if (mediaKeysPid_ <= 0) return false;
    // It owns its name once its plugin runs and watches the shortcuts.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        // A call that fails or times out gives no reply and counts as "not owned yet", so the loop
        // simply asks again.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.gnome.SettingsDaemon.MediaKeys"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        if (owned) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "gsd-media-keys did not start";
    return false;
}

// The file appears by rename, so once it exists all three lines can be read. The process id and a
// non-empty display are required; the cookie file name may be empty.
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
    // The address in the reply is dropped: the call is made for its effect of starting the
    // service, and it gets 10 seconds for that.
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

// May run repeatedly, because each handle, process id and path is reset once dealt with. The
// processes end before their runtime folder is removed.
void MutterSession::stop() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    stopProcess(mediaKeysPid_);
    mediaKeysPid_ = -1;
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
        // GLib wants an empty error pointer for each call. Clearing at the top of the round keeps
        // the last failure for the message after the loop, and leaves the pointer empty after a
        // success for the Start call below.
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
    // "&o" only borrows the text from the reply, so it is copied before the reply is released.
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

// Takes a kernel evdev key code, not a keysym. A press and its release are two calls, so a caller
// that sends only the press leaves the key held down.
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

// The environment for client programs: a copy of this process's own, with the variables that would
// lead a client to another display or toolkit backend taken out before the session's values go in.
// DISPLAY comes back only if this session has an X display.
std::vector<std::string> MutterSession::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::erase_if(env, [](const std::string& e) {
        for (const char* name : {"DISPLAY=", "GDK_BACKEND=", "QT_QPA_PLATFORM=", "AT_SPI_BUS_ADDRESS=", "SWAYSOCK="})
            if (e.rfind(name, 0) == 0) return true;
        return false;
    });
    setVariable(env, "WAYLAND_DISPLAY", waylandSocket());
    setVariable(env, "DBUS_SESSION_BUS_ADDRESS", bus_.address());
    setVariable(env, "XDG_SESSION_TYPE", "wayland");
    setVariable(env, "XDG_CURRENT_DESKTOP", "GNOME");
    // A runtime folder the process already has is kept; the session's own is used only if there is
    // none.
    if (!std::getenv("XDG_RUNTIME_DIR")) setVariable(env, "XDG_RUNTIME_DIR", runtimeDir_);
    if (!x11Display_.empty()) setVariable(env, "DISPLAY", x11Display_);
    if (!xauthority_.empty()) setVariable(env, "XAUTHORITY", xauthority_);
    return env;
}

void MutterSession::exportToEnvironment() const {
    // environment() merely omits these names, and setenv cannot remove a variable, so they are
    // unset first; DISPLAY may be set again below. Changing the environment is not thread-safe, so
    // call this before other threads read it.
    for (const char* name : {"DISPLAY", "GDK_BACKEND", "QT_QPA_PLATFORM", "AT_SPI_BUS_ADDRESS", "SWAYSOCK"})
        ::unsetenv(name);
    for (const auto& entry : environment()) {
        // Splits at the first '=' only, so "A=b=c" sets A to "b=c".
        const auto eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}

} // namespace TestSupport
