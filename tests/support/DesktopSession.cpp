/*
 * Builds a desktop of its own for tests: an X display with a window manager, a session bus in a
 * temporary folder and the accessibility bus on top of it. The constructor starts them in that
 * order, since each needs the one before, and stops at the first failure with the reason in
 * error_. environment() joins the display and bus addresses, and the programs started by run(),
 * startReceiver() and setClipboard() receive it. ChildProcess talks to such a program through two
 * pipes; its line methods all draw on readLine(), which shares buffer_ with readAll().
 * Accessibility questions are answered by Python scripts run as children, whose printed text is
 * the result.
 */
#include "support/DesktopSession.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

// The result points into the given strings, so they must outlive it and stay unchanged. The
// closing null pointer marks the end of the list for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Removes every earlier entry for the key before adding one, as a program may take either of two
// duplicates. Matching with the "=" keeps a longer key with the same beginning: replacing DISPLAY
// leaves DISPLAY_X=1 alone.
void replace(std::vector<std::string>& env, const std::string& key, const std::string& value) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(key + "=", 0) == 0; });
    env.push_back(key + "=" + value);
}

VirtualDisplayOptions withWindowManager() {
    VirtualDisplayOptions options;
    options.windowManager = true;
    return options;
}

} // namespace

// If a pipe or the spawn fails, pid_ keeps its initial value; nothing is thrown.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
    // Close-on-exec keeps these pipe ends out of other children. If a later child inherited the
    // write end of this one's input, closeInput() would no longer give end of file. The copies
    // made by dup2 lose the flag, so the child still gets its own input and output.
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // Errors are dropped, so they can neither mix with the lines read from standard output nor
    // fill a pipe that nobody empties.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto args = argv;
    auto env = environment;
    auto a = pointers(args);
    auto e = pointers(env);
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data()) == 0)
        pid_ = pid;
    // The child's ends are closed here whether or not the spawn worked. If this process kept the
    // write end of the output pipe open, reading would never reach end of file after the child
    // exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
    stop();
}

void ChildProcess::send(const std::string& line) {
    if (in_ < 0)
        return;
    std::string data = line + "\n";
    [[maybe_unused]] auto n = ::write(in_, data.data(), data.size());
}

// May be called repeatedly. Closing the pipe is what tells a child that reads its input to the end
// that nothing more will come.
void ChildProcess::closeInput() {
    if (in_ >= 0)
        ::close(in_);
    in_ = -1;
}

// Serves buffered lines before it looks at the clock, so a line that has already arrived is
// returned even after the deadline. If one read brings "a\nb\nc", the first call gives "a", the
// second gives "b" without reading, and "c" waits in buffer_ for its newline.
bool ChildProcess::readLine(std::string& line, Clock::time_point deadline) {
    while (true) {
        auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            // Keeps each line handed out, so lastLineStartingWith() can also find one that an
            // earlier wait consumed.
            lines_.push_back(line);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || out_ < 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to go on.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[4096];
        auto n = ::read(out_, chunk, sizeof chunk);
        // At end of file an unfinished last line stays in buffer_; only readAll() hands it out.
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds limit) {
    std::string line;
    if (!readLine(line, Clock::now() + limit))
        return std::nullopt;
    return line;
}

// Lines before the wanted one are consumed. The deadline is set once for the whole wait, so a
// child that keeps printing other lines cannot extend it.
bool ChildProcess::waitForLine(const std::string& wanted, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    while (readLine(line, deadline))
        if (line == wanted)
            return true;
    return false;
}

std::optional<std::string> ChildProcess::nextLineStartingWith(const std::string& prefix,
                                                              std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    while (readLine(line, deadline))
        if (line.rfind(prefix, 0) == 0)
            return line;
    return std::nullopt;
}

// Starts from the lines already consumed, then goes on reading until the limit or the end of
// output, since a newer match may still come. A match therefore doesn't shorten the wait while the
// child keeps its output open.
std::optional<std::string> ChildProcess::lastLineStartingWith(const std::string& prefix,
                                                              std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::optional<std::string> last;
    for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0)
            last = l;
    std::string line;
    while (readLine(line, deadline))
        if (line.rfind(prefix, 0) == 0)
            last = line;
    return last;
}

// Begins with what readLine() left in buffer_, then collects raw bytes until end of file or the
// limit. On a timeout it returns what has come so far. These bytes are not added to lines_.
std::string ChildProcess::readAll(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string all = std::move(buffer_);
    // A moved-from string has unspecified content, so it is emptied explicitly; otherwise old
    // bytes could be read twice.
    buffer_.clear();
    while (out_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[65536];
        auto n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
}

// Sets the descriptors and the pid to -1, so the destructor can call this again without closing a
// descriptor number that has since been given to something else.
void ChildProcess::stop() {
    closeInput();
    if (out_ >= 0)
        ::close(out_);
    out_ = -1;
    stopProcess(pid_);
    pid_ = -1;
}

DesktopSession::DesktopSession() : display_(withWindowManager()) {
    if (!display_.running()) {
        error_ = display_.error();
        return;
    }
    // mkdtemp writes the unique name into this array, so it cannot be a string literal.
    char folder[] = "/tmp/hushwright-desktop.XXXXXX";
    if (!::mkdtemp(folder)) {
        error_ = "no temporary folder";
        return;
    }
    folder_ = folder;
    busAddress_ = "unix:path=" + folder_ + "/bus";
    // Services that the bus activates inherit the daemon's environment, so it must already name
    // this session's display.
    auto env = display_.environment();
    bus_ = spawnProcess({"dbus-daemon", std::string("--config-file=") + HUSHWRIGHT_TEST_BUS_CONFIG, "--nofork",
                         "--address=" + busAddress_},
                        env);
    // The socket file appearing is the sign that the daemon accepts connections; clients started
    // sooner would fail to connect.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(folder_ + "/bus") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (bus_ <= 0 || !std::filesystem::exists(folder_ + "/bus")) {
        error_ = "dbus-daemon did not start";
        return;
    }
    // The accessibility bus, started by activation inside this session.
    std::string output;
    if (run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"},
            "", &output) != 0)
        error_ = "the accessibility bus did not start: " + output;
}

// The clipboard servers go first, while their display still runs; display_ is a member and is
// destroyed after this body. The folder is empty if the constructor stopped early, and errors
// while removing it are ignored because a destructor must not throw.
DesktopSession::~DesktopSession() {
    clipboardServers_.clear();
    stopProcess(bus_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// Qt programs are made to use X11 and to expose their accessibility tree without being asked. An
// inherited AT_SPI_BUS_ADDRESS is removed, as it would lead clients to the accessibility bus of
// another session.
std::vector<std::string> DesktopSession::environment() const {
    auto env = display_.environment();
    replace(env, "DBUS_SESSION_BUS_ADDRESS", busAddress_);
    replace(env, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    replace(env, "QT_QPA_PLATFORM", "xcb");
    replace(env, "NO_AT_BRIDGE", "0");
    std::erase_if(env, [](const std::string& e) { return e.rfind("AT_SPI_BUS_ADDRESS=", 0) == 0; });
    return env;
}

// Changes the environment of the whole process and keeps no old values to restore. Call it before
// anything in this process connects to a display or bus, since existing connections are not moved.
void DesktopSession::useInThisProcess() const {
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
}

// Without forceAccessibility the Qt variable is left out, so the receiver decides for itself
// whether to expose its tree.
std::unique_ptr<ChildProcess> DesktopSession::startReceiver(const std::string& path, bool forceAccessibility) const {
    auto env = environment();
    if (!forceAccessibility)
        std::erase_if(env, [](const std::string& e) { return e.rfind("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=", 0) == 0; });
    return std::make_unique<ChildProcess>(std::vector<std::string>{path}, env);
}

namespace {

// argv: application, wanted, and "named" (every named object as "role|name") or
// "unnamed" (every showing control without a name as "role|", with the path of
// names above it).
constexpr const char* accessibleTreeScript = R"(
import sys, time
import pyatspi

CONTROLS = {"push button", "toggle button", "check box", "radio button", "text", "entry", "password text",
            "combo box", "spin button", "slider", "menu item", "check menu item", "radio menu item",
            "page tab", "link", "switch"}

def walk(node, out, path):
    if node is None:
        return
    role = node.getRoleName()
    if node.name:
        out.append((role + "|" + node.name, True))
    elif role in CONTROLS and node.getState().contains(pyatspi.STATE_SHOWING):
        out.append((role + "| in " + " > ".join(path), False))
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), out, path + [node.name] if node.name else path)

application, wanted, mode = sys.argv[1], sys.argv[2], sys.argv[3]
deadline = time.time() + 8
lines = []
while time.time() < deadline:
    lines = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == application:
            walk(app, lines, [])
    if any(named and line.endswith("|" + wanted) and not line.startswith("label|") for line, named in lines):
        break
    time.sleep(0.2)
print("\n".join(line for line, named in lines if named == (mode == "named")))
)";

// Prints each focused object as "role|name". With "wait" it looks again every 0.2 seconds, for
// about 8 seconds, until one has focus; otherwise it looks once. The depth limit ends the walk in
// a tree that loops back on itself.
constexpr const char* focusedObjectsScript = R"(
import sys, time
import pyatspi

def walk(node, out, depth):
    if node is None or depth > 64:
        return
    if node.getState().contains(pyatspi.STATE_FOCUSED):
        out.append(node.getRoleName() + "|" + (node.name or ""))
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), out, depth + 1)

application, wait = sys.argv[1], sys.argv[2] == "wait"
deadline = time.time() + 8
while True:
    lines = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == application:
            walk(app, lines, 0)
    if lines or not wait or time.time() > deadline:
        break
    time.sleep(0.2)
print("\n".join(lines))
)";

// Presses the first showing object with the name that supports actions, passing over labels, since
// a label often carries the same text as its control. It prefers the action called "press" in any
// case and otherwise takes the first: for "SetFocus" and "Press" it runs index 1. It prints
// "pressed", "refused", or "missing" if none turned up within 8 seconds.
constexpr const char* pressScript = R"(
import sys, time
import pyatspi

def find(node, name):
    if node is None:
        return None
    if node.name == name and node.getRoleName() != "label" and node.getState().contains(pyatspi.STATE_SHOWING):
        try:
            node.queryAction()
            return node
        except NotImplementedError:
            pass
    for i in range(node.childCount):
        found = find(node.getChildAtIndex(i), name)
        if found is not None:
            return found
    return None

application, name = sys.argv[1], sys.argv[2]
deadline = time.time() + 8
while time.time() < deadline:
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.name != application:
            continue
        control = find(app, name)
        if control is None:
            continue
        action = control.queryAction()
        names = [action.getName(i).lower() for i in range(action.nActions)]
        index = names.index("press") if "press" in names else 0
        print("pressed" if action.doAction(index) else "refused")
        sys.exit(0)
    time.sleep(0.2)
print("missing")
)";

} // namespace

// The names travel as arguments and not inside the script's text, so quotes or backslashes in them
// need no escaping. After -c, Python sees the application as sys.argv[1].
std::vector<std::string> accessiblePressCommand(const std::string& application, const std::string& name) {
    return {"/usr/bin/python3", "-c", pressScript, application, name};
}

// The script's print always ends with a newline, so trailing ones are removed and an empty result
// means that no focused object was reported.
std::string DesktopSession::focusedObjects(const std::string& application, bool waitForOne) const {
    std::string found;
    run({"/usr/bin/python3", "-c", focusedObjectsScript, application, waitForOne ? "wait" : "once"}, "", &found);
    while (!found.empty() && found.back() == '\n')
        found.pop_back();
    return found;
}

// Compares only the beginning, as the answer ends with a newline. Both "refused" and "missing"
// give false, the latter after the script's full wait.
bool DesktopSession::pressAccessible(const std::string& application, const std::string& name) const {
    std::string answer;
    run(accessiblePressCommand(application, name), "", &answer);
    return answer.rfind("pressed", 0) == 0;
}

std::string DesktopSession::accessibleTree(const std::string& application, const std::string& wanted) const {
    std::string tree;
    run({"/usr/bin/python3", "-c", accessibleTreeScript, application, wanted, "named"}, "", &tree);
    return tree;
}

// Here wanted only tells the script when the window is ready: it waits until a named object other
// than a label has that name. If none appears, it prints what its last walk found. Trailing
// newlines are removed, so a test can compare with an empty string.
std::string DesktopSession::unnamedControls(const std::string& application, const std::string& wanted) const {
    std::string controls;
    run({"/usr/bin/python3", "-c", accessibleTreeScript, application, wanted, "unnamed"}, "", &controls);
    while (!controls.empty() && controls.back() == '\n')
        controls.pop_back();
    return controls;
}

// Returns the exit code, or -1 if the program did not start, was ended by a signal or did not exit
// in time. Non-empty input gets a newline at its end from send().
int DesktopSession::run(const std::vector<std::string>& argv, const std::string& input,
                        std::string* output) const {
    ChildProcess child(argv, environment());
    if (!child.running())
        return -1;
    if (!input.empty())
        child.send(input);
    child.closeInput();
    // Output is read before waiting for the exit, because a child blocked on a full pipe would
    // never exit. The 10 seconds must stay above the 8 that the accessibility scripts may wait, or
    // their answer would be cut off.
    auto collected = child.readAll(std::chrono::seconds(10));
    if (output)
        *output = collected;
    int status = 0;
    const pid_t pid = child.pid();
    // A child can close its output shortly before it exits, so its status is polled for a while
    // instead of being asked for once.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// Each call writes a file of its own, clip0, then clip1 and so on, so a new text never changes the
// file given to an earlier server.
bool DesktopSession::setClipboard(const std::string& data, const std::string& type) {
    const auto file = folder_ + "/clip" + std::to_string(clipboardServers_.size());
    {
        // The file is closed before xclip starts, so the buffered bytes are written out by the
        // time it reads them.
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f)
            return false;
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    // xclip serves in the foreground with -quiet until someone else takes the selection; stopped by pid at
    // the end.
    auto server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"xclip", "-selection", "clipboard", "-quiet", "-t", type, "-i", file},
        environment());
    if (!server->running())
        return false;
    server->closeInput();
    // Kept even if the check below fails, so the destructor still stops it.
    clipboardServers_.push_back(std::move(server));
    // Ready once the selection can be read back.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Compares the data and not just the success of the read, as the previous owner may still
    // answer until the new xclip has taken the selection.
    while (Clock::now() < deadline) {
        if (readClipboard(type) == data)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A failed read gives nullopt, which callers can tell apart from a successful read of empty data.
std::optional<std::string> DesktopSession::readClipboard(const std::string& type) const {
    std::string output;
    if (run({"xclip", "-selection", "clipboard", "-o", "-t", type}, "", &output) != 0)
        return std::nullopt;
    return output;
}

} // namespace TestSupport
