/*
 * Brings up a private KWin compositor, then Plasma's portal backend, the portal and the
 * accessibility bus, and tears them down by process id. The constructor gives up at the first step
 * that fails and leaves the reason in error_, which running() reads, so callers check that instead
 * of catching an exception. The order matters: startKWin() fills in the X display and authority
 * that environment() passes to the portals, and the fake-input client connects last, to the socket
 * KWin made. Logs, configuration and sockets share one temporary folder, which stop() removes at
 * the end.
 */
#include "support/KWinSession.h"

#include "support/SwaySession.h"
#include "support/VirtualDisplay.h"

#include <gio/gio.h>
#include <wayland-client.h>

#ifdef HUSHWRIGHT_KWIN_FAKE_INPUT
#include "fake-input-client-protocol.h"
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace TestSupport {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* portalProgram = "/usr/libexec/xdg-desktop-portal";
constexpr const char* backendProgram = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";

// Copies this process's environment without the variables that would lead a child to another
// display, toolkit backend or accessibility bus. Callers then add this session's own values.
std::vector<std::string> inherited() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::erase_if(env, [](const std::string& e) {
        // Searching backwards from position 0 tests only the start of an entry, and each name
        // carries its '='. So "DISPLAY=" drops DISPLAY=:0 but does not match inside
        // WAYLAND_DISPLAY=wayland-0, which has its own name in the list.
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=", "QT_QPA_PLATFORM=",
                                 "AT_SPI_BUS_ADDRESS=", "SWAYSOCK=", "XAUTHORITY="})
            if (e.rfind(name, 0) == 0) return true;
        return false;
    });
    return env;
}

// Runs `argv` with its output appended to `log`, keeping its own process id.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
    // exec replaces the shell with the program, so the process id returned is the program's and
    // later signals reach it. Arguments {"a", "--b"} with log "l" become: exec 'a' '--b' >>'l'
    // 2>&1. No argument may contain a single quote, since that would end its quoting.
    std::string command = "exec";
    for (const auto& a : argv) command += " '" + a + "'";
    command += " >>'" + log + "' 2>&1";
    return spawnProcess({"/bin/sh", "-c", command}, env);
}

// Returns the last `bytes` bytes of a file, or all of a shorter one; a 5000-byte log yields bytes
// 3000 to 4999. A file that cannot be opened gives an empty string, so failure messages can use
// this at any stage.
std::string tail(const std::string& file, std::size_t bytes = 2000) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    const auto text = all.str();
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

} // namespace

// A Wayland client of the compositor's fake-input interface.
struct KWinSession::FakeInput {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
#ifdef HUSHWRIGHT_KWIN_FAKE_INPUT
    org_kde_kwin_fake_input* input = nullptr;
#endif

    // Leaves `input` null when the socket cannot be reached or the interface is not offered, and
    // ready() reports that.
    explicit FakeInput(const std::string& socket) {
        display = wl_display_connect(socket.c_str());
        if (!display) return;
        registry = wl_display_get_registry(display);
        // Static because libwayland keeps the pointer to the listener rather than a copy, and the
        // registry outlives this constructor.
        static const wl_registry_listener listener{
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
#ifdef HUSHWRIGHT_KWIN_FAKE_INPUT
                auto* self = static_cast<FakeInput*>(data);
                // Keys came with version 4.
                if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
                    self->input = static_cast<org_kde_kwin_fake_input*>(
                        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
#else
                (void)data, (void)registry, (void)name, (void)interface, (void)version;
#endif
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry, &listener, this);
        // Once this round trip returns, the compositor has announced its globals and the listener
        // has seen them, so a null `input` now means the interface is missing.
        wl_display_roundtrip(display);
#ifdef HUSHWRIGHT_KWIN_FAKE_INPUT
        if (input) {
            // KWin takes keys only from a client that has authenticated. The round trip after it
            // has the request handled before key() can send anything.
            org_kde_kwin_fake_input_authenticate(input, "Hushwright tests", "keys of a desktop test");
            wl_display_roundtrip(display);
        }
#endif
    }
    // Objects made from the connection go before the connection itself. Each is checked because
    // the constructor may have stopped before making it.
    ~FakeInput() {
#ifdef HUSHWRIGHT_KWIN_FAKE_INPUT
        if (input) org_kde_kwin_fake_input_destroy(input);
#endif
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }
    bool ready() const {
#ifdef HUSHWRIGHT_KWIN_FAKE_INPUT
        return input != nullptr;
#else
        return false;
#endif
    }
    bool key(std::uint32_t code, bool pressed) {
#ifdef HUSHWRIGHT_KWIN_FAKE_INPUT
        if (!input) return false;
        org_kde_kwin_fake_input_keyboard_key(input, code, pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                                  : WL_KEYBOARD_KEY_STATE_RELEASED);
        // The round trip sends the buffered request and waits until KWin has handled it, so key
        // events arrive in call order. A negative result means the connection has failed.
        return wl_display_roundtrip(display) >= 0;
#else
        (void)code, (void)pressed;
        return false;
#endif
    }
};

// Reports the first missing component in the order checked. A build without the fake-input
// protocol always gives a reason, even with everything installed.
std::optional<std::string> KWinSession::unavailableReason() {
    if (!findOnPath("kwin_wayland")) return "KWin is not installed (Debian package kwin-wayland)";
    if (!findOnPath("Xwayland")) return "XWayland is not installed (Debian package xwayland)";
    if (!fs::exists(portalProgram)) return "the desktop portal is not installed (Debian package xdg-desktop-portal)";
    if (!fs::exists(backendProgram))
        return "Plasma's portal backend is not installed (Debian package xdg-desktop-portal-kde)";
#ifndef HUSHWRIGHT_KWIN_FAKE_INPUT
    return "KWin's fake-input protocol was not found at build time (Debian package plasma-wayland-protocols)";
#else
    return std::nullopt;
#endif
}

// Returning early still leaves a complete object, so the destructor runs and stop() cleans up
// whatever had been started.
KWinSession::KWinSession() {
    if (auto why = unavailableReason()) {
        error_ = *why;
        return;
    }
    if (bus_.address().empty()) {
        error_ = "the session bus (dbus-daemon) did not start";
        return;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/hushwright-kwin.XXXXXX";
    if (!::mkdtemp(folder)) {
        error_ = "no temporary folder";
        return;
    }
    runtimeDir_ = folder;
    // Whichever of the two fails has already set error_, and the portals are not tried without a
    // compositor.
    if (!startKWin() || !startPortals()) return;
    input_ = std::make_unique<FakeInput>(waylandSocket());
    if (!input_->ready()) error_ = "KWin offered no fake-input keyboard";
}

KWinSession::~KWinSession() { stop(); }

// Each process id, the client and the folder name are reset as they are released, so the
// destructor can call this again after an explicit stop().
void KWinSession::stop() {
    // Disconnects the fake-input client while the compositor is still there to see it go.
    input_.reset();
    // The portal goes before the backend it uses, the reverse of the start order, and both before
    // KWin, whose display they were given.
    for (pid_t* pid : {&portalPid_, &backendPid_}) {
        stopProcess(*pid);
        *pid = -1;
    }
    // Started by KWin, but ended by its own process id whatever KWin does at its exit.
    if (waiterPid_ > 0) ::kill(waiterPid_, SIGTERM);
    waiterPid_ = -1;
    stopProcess(kwinPid_, 5000);
    kwinPid_ = -1;
    if (!runtimeDir_.empty()) {
        // The error code overload keeps a file that cannot be removed from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(runtimeDir_, ignored);
        runtimeDir_.clear();
    }
}

// Starts KWin and waits for its session script to write a file with three lines: the script's
// process id, DISPLAY and XAUTHORITY. That file is the sign that KWin got as far as running its
// session.
bool KWinSession::startKWin() {
    std::error_code failed;
    fs::create_directories(runtimeDir_ + "/bin", failed);
    fs::create_directories(configDir(), failed);
    // The copy has no file capability (a plain copy drops it); KWin's Qt platform
    // wants the program named as it is.
    const auto kwin = runtimeDir_ + "/bin/kwin_wayland";
    // The constructor has already had unavailableReason() find this program, which is why the
    // result is dereferenced without a test.
    if (!fs::copy_file(*findOnPath("kwin_wayland"), kwin, failed)) {
        error_ = "kwin_wayland could not be copied: " + failed.message();
        return false;
    }
    // KWin ends with its session program, so this one writes down the X display and waits.
    const auto displayFile = runtimeDir_ + "/x11-display";
    const auto waiter = runtimeDir_ + "/session.sh";
    {
        // The inner scope closes the stream, so the script is complete on disk before KWin runs
        // it.
        std::ofstream out(waiter);
        // The text goes to a .part file and is then renamed, so the polling loop below cannot see
        // a half-written one. exec keeps the shell's process id for sleep, so the "$$" written
        // down is still the process to end later.
        out << "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$$\" \"$DISPLAY\" \"$XAUTHORITY\" > " << displayFile
            << ".part && mv " << displayFile << ".part " << displayFile << " && exec sleep infinity\n";
    }
    // A newly written file has no execute permission, which KWin needs to start it.
    fs::permissions(waiter, fs::perms::owner_all, failed);

    auto env = inherited();
    // KWin creates its socket "wayland-kw" in this folder, which is the path waylandSocket()
    // returns.
    setVariable(env, "XDG_RUNTIME_DIR", runtimeDir_);
    setVariable(env, "HOME", runtimeDir_);
    setVariable(env, "XDG_CONFIG_HOME", configDir());
    setVariable(env, "DBUS_SESSION_BUS_ADDRESS", bus_.address());
    setVariable(env, "XDG_SESSION_TYPE", "wayland");
    setVariable(env, "XDG_CURRENT_DESKTOP", "KDE");
    // No GPU here: Qt Quick and Mesa draw in software.
    setVariable(env, "QT_QUICK_BACKEND", "software");
    setVariable(env, "LIBGL_ALWAYS_SOFTWARE", "1");
    // Lets the tests' own client use the fake-input interface; this session only.
    setVariable(env, "KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1");
    kwinPid_ = spawnLogged({kwin, "--virtual", "--xwayland", "--socket", "wayland-kw", "--width", "1280", "--height",
                            "800", "--exit-with-session", waiter},
                           env, runtimeDir_ + "/kwin.log");
    if (kwinPid_ <= 0) {
        error_ = "kwin_wayland could not be started";
        return false;
    }
    // The wait ends on the file or on the deadline; the reads below tell which, since a missing
    // file makes the first getline fail.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(displayFile) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(displayFile);
    std::string pid;
    // An empty display line means XWayland did not come up, even though KWin ran the script.
    if (!std::getline(in, pid) || !std::getline(in, x11Display_) || x11Display_.empty() ||
        !fs::exists(waylandSocket())) {
        error_ = "KWin did not start with XWayland: " + log("kwin");
        return false;
    }
    // Read separately and left unchecked, because XAUTHORITY may be empty; environment() then
    // omits it.
    std::getline(in, xauthority_);
    waiterPid_ = std::atoi(pid.c_str());
    return true;
}

// Polls the bus daemon over a connection of its own until `name` has an owner. Returns false on
// timeout or when the bus cannot be reached; a single failed call only counts as not owned yet.
bool KWinSession::waitForName(const std::string& name, int seconds) {
    GError* failure = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    g_clear_error(&failure);
    if (!bus) return false;
    bool owned = false;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!owned && Clock::now() < deadline) {
        // NameHasOwner asks without starting the service. The call takes over the floating
        // argument tuple, so only the reply has to be released.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            // The "b" format writes a gboolean, which is as wide as an int, so a bool here would
            // be overrun.
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
            owned = has;
        }
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

// Plasma's backend first, so the portal finds it on the bus rather than asking
// the bus to start it.
bool KWinSession::startPortals() {
    auto env = environment();
    // environment() keeps the caller's runtime folder when there is one; the portals get the
    // session's own folder instead.
    setVariable(env, "XDG_RUNTIME_DIR", runtimeDir_);
    setVariable(env, "HOME", runtimeDir_);
    setVariable(env, "XDG_CONFIG_HOME", configDir());
    // inherited() removed this variable, so the Qt backend is pointed at Wayland explicitly.
    setVariable(env, "QT_QPA_PLATFORM", "wayland");
    setVariable(env, "QT_QUICK_BACKEND", "software");
    setVariable(env, "LIBGL_ALWAYS_SOFTWARE", "1");
    backendPid_ = spawnLogged({backendProgram}, env, runtimeDir_ + "/portal-kde.log");
    if (backendPid_ <= 0 || !waitForName("org.freedesktop.impl.portal.desktop.kde", 60)) {
        error_ = "Plasma's portal backend did not start: " + log("portal-kde");
        return false;
    }
    portalPid_ = spawnLogged({portalProgram, "--verbose"}, env, runtimeDir_ + "/portal.log");
    if (portalPid_ <= 0 || !waitForName("org.freedesktop.portal.Desktop", 60)) {
        error_ = "the desktop portal did not start: " + log("portal");
        return false;
    }
    // The accessibility bus, by activation, as a desktop session's first client would start it.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The address in the reply is not used; getting a reply at all shows that the accessibility
    // bus runs. Without a connection the result stays null and takes the same failure path.
    GVariant* reply = bus ? g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                        "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                        G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr)
                          : nullptr;
    if (reply) g_variant_unref(reply);
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    // The reply was released above, so from here its pointer is only compared with null and must
    // not be read.
    if (!reply) error_ = "the accessibility bus did not start";
    return reply != nullptr;
}

std::string KWinSession::log(const std::string& component) const {
    return tail(runtimeDir_ + "/" + component + ".log");
}

// False before the client exists and after stop().
bool KWinSession::key(std::uint32_t evdevKey, bool pressed) { return input_ && input_->key(evdevKey, pressed); }

std::vector<std::string> KWinSession::environment() const {
    auto env = inherited();
    // A full path, so clients find the socket even when XDG_RUNTIME_DIR names the caller's folder
    // rather than this session's.
    setVariable(env, "WAYLAND_DISPLAY", waylandSocket());
    setVariable(env, "DBUS_SESSION_BUS_ADDRESS", bus_.address());
    setVariable(env, "XDG_SESSION_TYPE", "wayland");
    setVariable(env, "XDG_CURRENT_DESKTOP", "KDE");
    if (!std::getenv("XDG_RUNTIME_DIR")) setVariable(env, "XDG_RUNTIME_DIR", runtimeDir_);
    if (!x11Display_.empty()) setVariable(env, "DISPLAY", x11Display_);
    if (!xauthority_.empty()) setVariable(env, "XAUTHORITY", xauthority_);
    return env;
}

// Changes the environment of the whole process and does not restore it. Call it before other
// threads read the environment, as setenv is not synchronised with them.
void KWinSession::exportToEnvironment() const {
    // environment() may leave these out, and setting the rest would not remove old values, so they
    // are cleared first.
    for (const char* name : {"DISPLAY", "GDK_BACKEND", "QT_QPA_PLATFORM", "AT_SPI_BUS_ADDRESS", "SWAYSOCK", "XAUTHORITY"})
        ::unsetenv(name);
    for (const auto& entry : environment()) {
        // Splits at the first '=', so "A=b=c" sets A to "b=c".
        const auto eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}

} // namespace TestSupport
