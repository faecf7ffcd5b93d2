#pragma once
// The running applications and which one is in front.
//
//   if (auto front = workspace.frontmostApplication()) use(front->pid, front->bundleID);
//
// Main thread only. The Linux backend reads the window manager's
// _NET_ACTIVE_WINDOW / _NET_WM_PID and /proc.

#include <cstdint>
#include <optional>
#include <string>

namespace Platform {

struct RunningApplication {
    std::int32_t pid = 0;
    // The application's identity: its desktop-file id, else its window class.
    std::optional<std::string> bundleID;
    std::optional<std::string> localizedName;
    // Seconds since 1970; none when unknown.
    std::optional<double> launchDate;
    std::optional<std::string> executablePath;

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    virtual std::optional<RunningApplication> runningApplication(std::int32_t pid) = 0;
    // The process has ended (or its pid now belongs to a later launch).
    virtual bool isTerminated(const RunningApplication& application) = 0;
    virtual std::int32_t ownProcessID() = 0;
};

} // namespace Platform
