/*
 * Reads window properties and /proc to tell which process owns a window, and injects key events
 * through XTest. Property reads build on one another: windowProperty copies the raw bytes, and
 * cardinal and text check the format and shape them for windowIdentity and the workspace methods.
 * /proc supplies pid, command name, start time and executable, and an identity found on a window
 * then replaces the command name. Each class opens a connection of its own and goes through its
 * use(), so a lost server ends in an empty or false result. Typing a text remaps the keyboard for
 * a while, which makes the order of map, sync, type and wait essential.
 */
#include "Platform/Linux/X11Desktop.h"

#include "Platform/Linux/KeysymKeystrokes.h"
#include "Platform/Linux/X11Connection.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Linux/XTestKeys.h"

namespace Platform {

namespace {

// Reads at most 1024 units of 32 bits, so 4096 bytes on the server, and gives a copy the caller
// owns. `format` and `count` mean something only when a value is returned. A property of another
// type than asked for still gives a value, but with a count of zero, so callers have to check the
// count.
std::optional<std::vector<unsigned char>> windowProperty(Display* d, Window w, const char* name, Atom type,
                                                         int& format, unsigned long& count) {
    Atom actual;
    unsigned long after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count,
                           &after, &data) != Success ||
        !data || actual == None) {
        // Xlib may hand over a buffer even when the property is unusable, so it is freed on this
        // path too.
        if (data)
            XFree(data);
        return std::nullopt;
    }
    // Xlib delivers 32-bit items as C longs: where long has 8 bytes, a count of 3 takes 24 bytes,
    // not 12.
    std::size_t bytes = format == 32 ? count * sizeof(long) : format == 16 ? count * 2 : count;
    std::vector<unsigned char> out(data, data + bytes);
    XFree(data);
    return out;
}

// First item of a 32-bit property, read as the unsigned long Xlib stored. The count check also
// rejects a property whose type differs from `type`.
std::optional<unsigned long> cardinal(Display* d, Window w, const char* name, Atom type) {
    int format = 0;
    unsigned long count = 0;
    auto data = windowProperty(d, w, name, type, format, count);
    if (!data || format != 32 || count < 1)
        return std::nullopt;
    return *reinterpret_cast<const unsigned long*>(data->data());
}

std::optional<std::string> text(Display* d, Window w, const char* name) {
    int format = 0;
    unsigned long count = 0;
    // Any type is accepted, as strings come as STRING or UTF8_STRING; only the 8-bit format
    // matters. Zero bytes inside the value are kept.
    auto data = windowProperty(d, w, name, AnyPropertyType, format, count);
    if (!data || format != 8 || data->empty())
        return std::nullopt;
    return std::string(data->begin(), data->end());
}

// Boot time in seconds since 1970 from the "btime" line, the base for the start times in /proc,
// which count from boot. Gives 0 when the line cannot be found.
double bootTime() {
    std::ifstream stat("/proc/stat");
    std::string key;
    double value = 0;
    while (stat >> key) {
        if (key == "btime") {
            stat >> value;
            return value;
        }
        stat.ignore(1 << 16, '\n');
    }
    return 0;
}

// Types the keysyms through spare key codes; false without any.
bool typeKeysyms(Display* display, const std::vector<KeySym>& keysyms) {
    const auto spare = Linux::XTestKeys::spareKeycodes(display, 64);
    if (spare.empty())
        return false;
    auto setMapping = [&](unsigned code, KeySym keysym) {
        // Both columns get the same keysym, so the key types the same character whether or not
        // Shift is held.
        KeySym mapping[2] = {keysym, keysym};
        XChangeKeyboardMapping(display, static_cast<int>(code), 2, mapping, 1);
    };
    // The text in runs of at most as many distinct characters as there are spare
    // keycodes: each run is mapped at once, then typed, so a receiver never sees a
    // keycode change meaning while its key events are still on their way.
    Linux::XTestKeys::ReleaseWatch released(display);
    std::size_t at = 0;
    while (at < keysyms.size()) {
        std::vector<KeySym> assigned;
        std::size_t end = at;
        // Extends the run until a new character finds no keycode left; repeats cost none. With two
        // spare keycodes "abac" splits into "aba" and "c".
        for (; end < keysyms.size(); ++end) {
            if (std::find(assigned.begin(), assigned.end(), keysyms[end]) != assigned.end())
                continue;
            if (assigned.size() == spare.size())
                break;
            assigned.push_back(keysyms[end]);
        }
        for (std::size_t i = 0; i < assigned.size(); ++i)
            setMapping(spare[i], assigned[i]);
        // The sync has the server apply the mappings; the pause gives clients time to hear of the
        // change and fetch them before the first key arrives.
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        for (std::size_t i = at; i < end; ++i) {
            auto slot = std::find(assigned.begin(), assigned.end(), keysyms[i]) - assigned.begin();
            const unsigned code = spare[static_cast<std::size_t>(slot)];
            Linux::XTestKeys::fakeKey(display, code, true);
            Linux::XTestKeys::fakeKey(display, code, false);
        }
        XSync(display, False);
        // Remapping before the server has dispatched these would change what they type.
        released.wait(end - at, std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        at = end;
    }
    // The borrowed keycodes are left without a symbol, so none keeps typing a character of this
    // text.
    for (unsigned code : spare)
        setMapping(code, NoSymbol);
    XSync(display, False);
    return true;
}

} // namespace

std::optional<RunningApplication> processFromProc(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    RunningApplication app;
    app.pid = pid;
    // The command name is in parentheses and may itself contain spaces or parentheses.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    app.localizedName = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Counting starts at 3 because pid and name are already consumed. Field 22 is the start time
    // in clock ticks since boot: 5000 ticks at 100 per second is 50 seconds after boot.
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22)
            app.launchDate = bootTime() + std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    char exe[4096];
    // readlink adds no terminating zero, so its result is the length. It fails for processes we
    // may not inspect, and the path then stays unset.
    auto n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0)
        app.executablePath = std::string(exe, static_cast<std::size_t>(n));
    return app;
}

// Through X11Connection: a window that vanishes while its properties are read
// must not end the process through Xlib's default error handler.
X11Workspace::X11Workspace(std::optional<std::string> displayName)
    : connection_(Linux::X11Connection::open(displayName.value_or(""))) {}

// Defined here because the header only declares X11Connection, and unique_ptr needs the complete
// type to delete it.
X11Workspace::~X11Workspace() = default;

// The first source that answers wins, the desktop-file ids before the window class. A class hint
// without a class name gives none.
std::optional<std::string> windowIdentity(Display* display, unsigned long window) {
    if (auto id = text(display, window, "_GTK_APPLICATION_ID"))
        return id;
    if (auto file = text(display, window, "_KDE_NET_WM_DESKTOP_FILE"))
        return file;
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        std::optional<std::string> name;
        if (hint.res_class)
            name = hint.res_class;
        // XGetClassHint allocates both strings, so both are freed, though only the class is used.
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        return name;
    }
    return std::nullopt;
}

// Goes from the active window to its pid to /proc, and gives none as soon as one step fails. The
// call itself returns an optional, so use() wraps it twice; value_or turns a lost connection into
// the same plain none.
std::optional<RunningApplication> X11Workspace::frontmostApplication() {
    if (!connection_)
        return std::nullopt;
    return connection_
        ->use([](Display* display) -> std::optional<RunningApplication> {
            auto active = cardinal(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
            if (!active || *active == 0)
                return std::nullopt;
            auto pid = cardinal(display, *active, "_NET_WM_PID", XA_CARDINAL);
            if (!pid)
                return std::nullopt;
            auto app = processFromProc(static_cast<std::int32_t>(*pid));
            if (!app)
                return std::nullopt;
            app->bundleID = windowIdentity(display, *active);
            if (app->bundleID)
                app->localizedName = app->bundleID;
            return app;
        })
        .value_or(std::nullopt);
}

// The /proc data is enough for a result; the window search only adds an identity. Without a
// display, a client list or a matching window, the command name remains.
std::optional<RunningApplication> X11Workspace::runningApplication(std::int32_t pid) {
    auto app = processFromProc(pid);
    if (!app || !connection_)
        return app;
    connection_->use([&](Display* display) {
        int format = 0;
        unsigned long count = 0;
        auto clients =
            windowProperty(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW, format, count);
        if (!clients || format != 32)
            return;
        auto* windows = reinterpret_cast<const unsigned long*>(clients->data());
        for (unsigned long i = 0; i < count; ++i) {
            // A window without a pid property yields an empty optional, which equals no pid. The
            // search ends at the first match, even when that window has no identity.
            if (cardinal(display, windows[i], "_NET_WM_PID", XA_CARDINAL) == static_cast<unsigned long>(pid)) {
                app->bundleID = windowIdentity(display, windows[i]);
                if (app->bundleID)
                    app->localizedName = app->bundleID;
                break;
            }
        }
    });
    return app;
}

// A pid can be reused after its process ended, so a live process counts as the same one only with
// the same launch date.
bool X11Workspace::isTerminated(const RunningApplication& application) {
    auto now = processFromProc(application.pid);
    return !now || now->launchDate != application.launchDate;
}

std::int32_t X11Workspace::ownProcessID() {
    return static_cast<std::int32_t>(::getpid());
}

// ---------------------------------------------------------------------------

X11SyntheticInput::X11SyntheticInput(std::optional<std::string> displayName)
    : connection_(Linux::X11Connection::open(displayName.value_or(""))) {
    if (!connection_)
        return;
    // XTest support is asked for once and remembered; a missing extension and a connection lost
    // during the query both leave it false.
    xtest_ = connection_
                 ->use([](Display* display) {
                     int event, error, major, minor;
                     return XTestQueryExtension(display, &event, &error, &major, &minor) != False;
                 })
                 .value_or(false);
}

X11SyntheticInput::~X11SyntheticInput() = default;

// Tells whether the display could be opened. It stays true after a loss, which eventPostingAllowed
// takes into account.
bool X11SyntheticInput::connected() const {
    return connection_ != nullptr;
}

bool X11SyntheticInput::eventPostingAllowed() {
    return connection_ && xtest_ && !connection_->lost();
}

KeyboardInputSource X11SyntheticInput::currentInputSource() {
    KeyboardInputSource source;
    if (!connection_)
        return source;
    // Text typed through an input method framework would be composed by it.
    const bool method = Linux::inputMethodFrameworkConfigured();
    connection_->use([&](Display* display) {
        XkbStateRec state{};
        // The property lists its strings separated by zero bytes, which become commas: evdev,
        // pc105 and us give "evdev,pc105,us" and so on.
        std::string id = text(display, DefaultRootWindow(display), "_XKB_RULES_NAMES").value_or("");
        for (auto& c : id)
            if (c == '\0')
                c = ',';
        // The group counts from zero, so switching from the first to the second layout changes the
        // suffix from "#0" to "#1" and with it the identifier.
        if (XkbGetState(display, XkbUseCoreKbd, &state) == Success)
            id += "#" + std::to_string(state.group);
        source.identifier = id;
        source.type = method ? KeyboardInputSource::Type::inputMethod : KeyboardInputSource::Type::keyboardLayout;
        // ASCII-capable: the active group types Latin letters.
        KeyCode a = XKeysymToKeycode(display, XK_a);
        // The keycode lookup may find the letter in any group, so the active one is checked: with
        // us and ru configured and ru active, the same key gives a Cyrillic letter and the answer
        // is false.
        source.asciiCapable = a != 0 && XkbKeycodeToKeysym(display, a, state.group, 0) == XK_a;
    });
    return source;
}

// The pid is only checked, not used as an address. True means the events were sent, not that
// anything was pasted.
bool X11SyntheticInput::postPasteShortcut(std::int32_t pid, std::int64_t) {
    if (!connection_ || !xtest_ || pid <= 1)
        return false;
    return connection_
        ->use([](Display* display) {
            KeyCode control = XKeysymToKeycode(display, XK_Control_L);
            KeyCode v = XKeysymToKeycode(display, XK_v);
            // Both keys must exist in the layout before anything is sent, so Control is not
            // pressed without a V to follow.
            if (!control || !v)
                return false;
            Linux::XTestKeys::fakeKey(display, control, true);
            Linux::XTestKeys::fakeKey(display, v, true);
            Linux::XTestKeys::fakeKey(display, v, false);
            // Control goes up last, so that both V events happen while it is held.
            Linux::XTestKeys::fakeKey(display, control, false);
            XSync(display, False);
            return true;
        })
        .value_or(false);
}

std::unique_ptr<UnicodeKeystrokes> X11SyntheticInput::createUnicodeKeystrokes(const std::u16string& units) {
    return Linux::KeysymKeystrokes::make(units);
}

bool X11SyntheticInput::postUnicodeKeystrokes(const UnicodeKeystrokes& keystrokes, std::int32_t pid) {
    // Only keystrokes made by createUnicodeKeystrokes carry keysyms; those of another
    // implementation give a null pointer here and are refused.
    auto* prepared = dynamic_cast<const Linux::KeysymKeystrokes*>(&keystrokes);
    if (!connection_ || !xtest_ || !prepared || pid <= 1)
        return false;
    return connection_->use([&](Display* display) { return typeKeysyms(display, prepared->keysyms); }).value_or(false);
}

} // namespace Platform
