#pragma once
// The frontmost application from the window manager (_NET_ACTIVE_WINDOW,
// _NET_WM_PID; identity from the desktop-file id or WM_CLASS; launch time and
// executable from /proc), and synthetic key events through XTest: the paste
// shortcut Ctrl+V, and Unicode text typed by remapping one spare keycode to
// each character's keysym in turn.
//
//   Platform::X11Workspace workspace;        // $DISPLAY
//   Platform::X11SyntheticInput input;
//
// Main thread only. X11 events carry no sender marker and go to the window
// with the keyboard focus, which the callers have checked belongs to the pid.

#include "Platform/SyntheticInput.h"
#include "Platform/Workspace.h"

#include <memory>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace Platform::Linux {
class X11Connection;
}

namespace Platform {

class X11Workspace final : public Workspace {
public:
    explicit X11Workspace(std::optional<std::string> displayName = std::nullopt);
    ~X11Workspace() override;
    bool connected() const { return connection_ != nullptr; }

    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    bool isTerminated(const RunningApplication& application) override;
    std::int32_t ownProcessID() override;

private:
    std::unique_ptr<Linux::X11Connection> connection_;
};

// A window's application identity: its desktop-file id (_GTK_APPLICATION_ID,
// _KDE_NET_WM_DESKTOP_FILE), else its WM_CLASS class. Other clients' data, unchecked.
std::optional<std::string> windowIdentity(Display* display, unsigned long window);

// The process's start time in seconds since 1970 and its executable, from /proc.
std::optional<RunningApplication> processFromProc(std::int32_t pid);

class X11SyntheticInput final : public SyntheticInput {
public:
    explicit X11SyntheticInput(std::optional<std::string> displayName = std::nullopt);
    ~X11SyntheticInput() override;
    bool connected() const;

    bool eventPostingAllowed() override;
    KeyboardInputSource currentInputSource() override;
    bool postPasteShortcut(std::int32_t pid, std::int64_t marker) override;
    std::unique_ptr<UnicodeKeystrokes> createUnicodeKeystrokes(const std::u16string& units) override;
    bool postUnicodeKeystrokes(const UnicodeKeystrokes& keystrokes, std::int32_t pid) override;

private:
    std::unique_ptr<Linux::X11Connection> connection_;
    bool xtest_ = false;
};

} // namespace Platform
