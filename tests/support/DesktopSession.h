#pragma once
// A private desktop for one insertion test: its own X display with openbox,
// its own D-Bus session bus (so the accessibility bus and its registry are
// this test's alone, even with tests running in parallel) with the AT-SPI bus
// started in it, and helpers to run the text receiver and xclip against it.
// Everything started is stopped by process id.
//
//   TestSupport::DesktopSession desktop;
//   ASSERT_TRUE(desktop.ready()) << desktop.error();
//   desktop.useInThisProcess();                 // DISPLAY and the bus for our own clients
//   auto receiver = desktop.startReceiver(HUSHWRIGHT_INSERTION_RECEIVER);

#include "support/VirtualDisplay.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

// The command that runs the press action of `application`'s showing control named
// `name` through AT-SPI, as a screen reader does, once it shows (within 8 s). It
// prints "pressed", "refused" or "missing". For a control of this very process,
// run it as a child and keep the event loop going until it ends.
std::vector<std::string> accessiblePressCommand(const std::string& application, const std::string& name);

// A child with its standard input and output on pipes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    void send(const std::string& line);
    // Reads lines until one equals `line` (true) or the time runs out.
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Reads lines until one starts with `prefix`; the newest such line seen within the time.
    std::optional<std::string> lastLineStartingWith(const std::string& prefix,
                                                    std::chrono::milliseconds limit);
    const std::vector<std::string>& lines() const { return lines_; }
    // The next line that starts with `prefix`, skipping others; none when the time runs out.
    std::optional<std::string> nextLineStartingWith(const std::string& prefix, std::chrono::milliseconds limit);
    // The next line, or none when the time runs out or the child closed its output.
    std::optional<std::string> nextLine(std::chrono::milliseconds limit);
    // Everything the child writes until it closes its output (or the time runs out).
    std::string readAll(std::chrono::milliseconds limit);
    void closeInput();
    void stop();

private:
    bool readLine(std::string& line, std::chrono::steady_clock::time_point deadline);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& displayName() const { return display_.name(); }
    std::vector<std::string> environment() const;
    // Sets DISPLAY and DBUS_SESSION_BUS_ADDRESS here, before any accessibility client starts.
    void useInThisProcess() const;

    // `forceAccessibility` false: Qt exposes the receiver only if the desktop's
    // accessibility switch was on when it started, as on a user's desktop.
    std::unique_ptr<ChildProcess> startReceiver(const std::string& path, bool forceAccessibility = true) const;
    // xclip against this display: sets the clipboard (type "" = text), reads a target.
    bool setClipboard(const std::string& data, const std::string& type = "UTF8_STRING");
    std::optional<std::string> readClipboard(const std::string& type = "UTF8_STRING") const;
    // Every named object of `application`'s accessibility tree as "role|name" lines,
    // read through AT-SPI once an object named `wanted` (not a label) shows, or after 8 s.
    std::string accessibleTree(const std::string& application, const std::string& wanted) const;
    // The same walk's showing controls a user operates (buttons, fields, boxes,
    // menu items, tabs, links, sliders) that have no name: one "role| in path"
    // line each, empty when every control is named.
    std::string unnamedControls(const std::string& application, const std::string& wanted) const;
    // The objects of `application`'s accessible tree that report the focused
    // state, one "<role>|<name>" a line; with `waitForOne`, read again until
    // one shows or 8 s pass.
    std::string focusedObjects(const std::string& application, bool waitForOne) const;
    // Runs the press action of `application`'s showing control named `name` through
    // AT-SPI, as a screen reader does, once it shows (within 8 s); false when there is none.
    bool pressAccessible(const std::string& application, const std::string& name) const;
    // Ends the X server (and the window manager) now, before the clients.
    void stopDisplay() { display_.stop(); }
    // Runs a command of this session; its exit status, its output in `output`.
    int run(const std::vector<std::string>& argv, const std::string& input, std::string* output) const;

private:
    VirtualDisplay display_;
    std::string folder_;
    std::string busAddress_;
    pid_t bus_ = -1;
    std::vector<std::unique_ptr<ChildProcess>> clipboardServers_;
    std::string error_;
};

} // namespace TestSupport
