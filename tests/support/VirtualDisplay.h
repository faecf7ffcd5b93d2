#pragma once
// A private X display for one test: an Xvfb of its own (a free display number
// chosen by the server through -displayfd), optionally with openbox as an EWMH
// window manager (without one _NET_ACTIVE_WINDOW is never set). Both are
// stopped by process id when the object goes away. Tests run in parallel, so
// never share one display, clipboard or input state between tests.
//
//   TestSupport::VirtualDisplay display({.windowManager = true});
//   ASSERT_TRUE(display.running()) << display.error();
//   Display* x = XOpenDisplay(display.name().c_str());   // or display.exportToEnvironment() for Qt

#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

struct VirtualDisplayOptions {
    bool windowManager = false;
    std::string screen = "1280x800x24";        // -screen 0 <screen>
    std::vector<std::string> serverArguments;  // extra Xvfb arguments, e.g. {"-extension", "XInputExtension"}
};

class VirtualDisplay {
public:
    explicit VirtualDisplay(VirtualDisplayOptions options = {});
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool running() const { return serverPid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }  // why it did not start
    const std::string& name() const { return name_; }    // ":N"
    pid_t serverPid() const { return serverPid_; }
    pid_t windowManagerPid() const { return windowManagerPid_; }

    // Sets DISPLAY in this process's environment (for in-process Qt or Xlib users).
    void exportToEnvironment() const;
    // The current environment with DISPLAY replaced, for spawning clients of this display.
    std::vector<std::string> environment() const;

    // Stops the window manager and the server now (the destructor does it otherwise).
    void stop();

private:
    void startServer(const VirtualDisplayOptions& options);
    void startWindowManager();

    std::string name_;
    std::string error_;
    pid_t serverPid_ = -1;
    pid_t windowManagerPid_ = -1;
};

// Spawns argv[0] found on PATH with the given environment; returns the pid or -1.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
// SIGTERM, then SIGKILL after the grace period; reaps the child. Safe with pid <= 0.
void stopProcess(pid_t pid, int graceMilliseconds = 2000);
// Sets `name` to `value` in an environment list, replacing any value it had.
void setVariable(std::vector<std::string>& env, const std::string& name, const std::string& value);
// Whether some client owns the X selection `selection` on `display` (a tray host, a clipboard manager).
bool selectionOwned(const std::string& display, const char* selection);

} // namespace TestSupport
