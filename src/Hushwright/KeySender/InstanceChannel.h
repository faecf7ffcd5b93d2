#pragma once
// The sending half of the running-instance channel: where the running copy's
// socket is, the few fixed messages it knows, and the recording-key command a
// compositor binding runs on every key edge. No Qt and nothing heavier than
// the C and C++ runtime, so that `hushwright-key` starts quickly.
//
//   auto path = Hushwright::InstanceChannel::socketPath(identity);   // "" when not private
//   InstanceChannel::send(path, InstanceChannel::pressMessage);
//   return InstanceChannel::tellRecordingKey({"press"}, identity, usage);
//
// Any thread; the functions read the environment and the file system only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Hushwright::InstanceChannel {

// Open the main window.
inline constexpr std::string_view reopenMessage = "reopen\n";
// The recording key's press and release, or whichever of the two the running
// copy's state calls for.
enum class Trigger { press, release, toggle };
inline constexpr std::string_view pressMessage = "recording-key press\n";
inline constexpr std::string_view releaseMessage = "recording-key release\n";
inline constexpr std::string_view toggleMessage = "recording-key toggle\n";
std::string_view triggerMessage(Trigger trigger);
// "press", "release", "toggle"; none for any other word.
std::optional<Trigger> triggerNamed(std::string_view word);

// The sender's file name beside the application's program.
inline constexpr std::string_view senderName = "hushwright-key";
// The sender without press, release or toggle (status 2).
inline constexpr std::string_view senderUsage = "Usage: hushwright-key press|release|toggle";
// No running copy to tell (status 1).
inline constexpr std::string_view notRunningMessage =
    "Hushwright: 起動中のアプリが見つからないため、録音キーを伝えられませんでした。先にアプリを起動してください。";

// Whether `path` is a folder of this user's that nobody else can enter or read.
bool privateFolder(const std::string& path);
// Where a Qt application keeps its runtime files when XDG_RUNTIME_DIR is unset
// or empty: "$TMPDIR/runtime-<user name>" ("/tmp" without TMPDIR). Only named
// here; the running copy's Qt makes it.
std::string fallbackRuntimeFolder();
// $XDG_RUNTIME_DIR when set and not empty, else the fallback folder.
std::string runtimeFolder();
// "<folder>/hushwright-<identity>.socket"; empty unless the folder is private.
std::string socketPathIn(const std::string& folder, std::string_view identity);
// The running copy's socket in the runtime folder; empty unless that is private.
std::string socketPath(std::string_view identity);

// Sends one message to a process listening at `path`; true when it was delivered.
bool send(const std::string& path, std::string_view message, int timeoutMilliseconds = 1000);

// The recording-key command: `words` must be exactly one of press, release
// and toggle. Tells the running copy of `identity` and returns the exit
// status: 0 told, 1 nobody could be told (no copy listens, or the runtime
// folder is not private: the reason on standard error), 2 `usage` on
// standard error.
int tellRecordingKey(const std::vector<std::string>& words, std::string_view identity, std::string_view usage);

} // namespace Hushwright::InstanceChannel
