#pragma once
// The programs people dictate into, as the desktop tests and benchmarks start
// them: each on a fresh profile of its own in the caller's folder (no
// first-start pages, nothing fetched), and the reader that tells what a
// program shows as its focused object through AT-SPI (tests/tools/focused_text.py).
//
//   auto launch = TestSupport::prepareProgram(TestSupport::RealProgram::firefox, folder);
//   TestSupport::ChildProcess firefox(launch.argv, launch.environmentFor(session));
//   auto line = TestSupport::focusedObject(session, launch.application);  // "entry|area|text"

#include <filesystem>
#include <string>
#include <vector>

#include "support/DesktopSession.h"

namespace TestSupport {

enum class RealProgram { gedit, mousepad, kwrite, gnomeTextEditor, writer, firefox, chromium };

struct ProgramLaunch {
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // added to the session's
    std::string application;               // a part of its name on the accessibility bus
    std::filesystem::path document;        // the editors' empty document, which they save to
    // The session's environment, this program's variables, and a home of its own under the folder.
    std::vector<std::string> environmentFor(const DesktopSession& session) const;
    std::filesystem::path home;
};

// The browsers open a page of four fields, in this order of Tab: a text area
// ("area", focused first), a line ("line"), a contenteditable block
// ("editable") and a password field ("password"), each named so.
ProgramLaunch prepareProgram(RealProgram program, const std::filesystem::path& folder);

// "<role>|<name>|<text>" of `application`'s focused object; "none||" when none
// is focused, "absent||" when the program is not on the bus.
std::string focusedObject(const DesktopSession& session, const std::string& application);
std::string roleOf(const std::string& focused);
std::string textOf(const std::string& focused);
// The watcher: says "ready" once it holds the focused object, then
// "seen <steady clock in ns>" once its text holds `text`.
std::unique_ptr<ChildProcess> watchFocusedText(const DesktopSession& session, const std::string& application,
                                               const std::string& text);

} // namespace TestSupport
