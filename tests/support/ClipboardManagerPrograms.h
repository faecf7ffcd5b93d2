#pragma once
// The clipboard managers people run on their Linux desktops, started inside a
// test's desktop session (its X display and session bus) with a home of their
// own in a fresh folder under the session's HOME, and stopped by process id.
// Their histories are read back the way each keeps it:
// - CopyQ: through its command line (`copyq eval`) while it runs; its
//   server's name is unique to the object, so parallel tests never meet.
// - xfce4-clipman: owns CLIPBOARD_MANAGER (takes the clipboard over from an
//   exiting owner on request); writes its history file only as it ends, so
//   reading its history ends it.
// - parcellite: owns no CLIPBOARD_MANAGER; polls the clipboard, takes it
//   when it is empty, and writes its history file as it goes.
//
//   TestSupport::RunningClipboardManager copyq(TestSupport::ClipboardManagerKind::copyq, session);
//   ASSERT_TRUE(copyq.ready()) << copyq.error();
//   auto texts = copyq.history();   // newest first

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/DesktopSession.h"

namespace TestSupport {

enum class ClipboardManagerKind { copyq, xfce4Clipman, parcellite };

const char* nameOf(ClipboardManagerKind kind);
// Whether the program is installed (setup/debian/clipboard-managers.txt).
bool installed(ClipboardManagerKind kind);

class RunningClipboardManager {
public:
    RunningClipboardManager(ClipboardManagerKind kind, const DesktopSession& session);
    ~RunningClipboardManager();
    RunningClipboardManager(const RunningClipboardManager&) = delete;
    RunningClipboardManager& operator=(const RunningClipboardManager&) = delete;

    ClipboardManagerKind kind() const { return kind_; }
    // Running and watching the clipboard.
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The texts of its history, newest first; none when it cannot be read.
    // xfce4-clipman's ends the program first (it saves only then).
    std::optional<std::vector<std::string>> history();
    // Its newest history text while it runs (CopyQ only: the others read the file).
    std::optional<std::string> newest();
    bool running() const { return child_ && child_->running(); }
    void stop();

private:
    std::optional<std::string> copyq(const std::vector<std::string>& arguments) const;
    std::vector<std::string> environment() const;

    ClipboardManagerKind kind_;
    const DesktopSession& session_;
    std::filesystem::path home_;
    std::string copyqSession_;
    std::unique_ptr<ChildProcess> child_;
    std::string error_;
};

} // namespace TestSupport
