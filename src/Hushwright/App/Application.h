#pragma once
// The process: launch-mode dispatch, then the normal start of the status-area
// application with its one controller and the real desktop services.
//
//   int main(int argc, char** argv) { return Hushwright::Application::run(argc, argv, identity); }
//
// Main thread only.

#include <string_view>

#include "Hushwright/App/ApplicationViews.h"
#include "Hushwright/App/DisplayChoice.h"
#include "Hushwright/KeySender/InstanceChannel.h"

namespace Hushwright::Application {

// Returns the exit status: the chosen mode's, 2 for a refused one, 0 for a
// launch handed over to the running process, or the event loop's after a
// normal start. `makeViews` makes the main window and popover (the real
// ones when empty).
int run(int argc, char** argv, std::string_view identity, const ApplicationViewsFactory& makeViews = {});

// Whether there is a display to show windows on: an X display (XWayland on a
// Wayland session) or the Qt platform the user chose, when it can start; a
// set DISPLAY or WAYLAND_DISPLAY counts only when it answers.
bool hasDisplay();

// `--recording-key` without press, release or toggle (status 2).
inline constexpr std::string_view recordingKeyUsage = "Usage: hushwright --recording-key press|release|toggle";
// `--recording-key` with no running copy to tell (status 1), as `hushwright-key` says it.
inline constexpr std::string_view recordingKeyNotRunningMessage = InstanceChannel::notRunningMessage;

// Why the diagnostic copy's normal start ends (status 2) while the normal copy runs.
inline constexpr std::string_view diagnosticBesideNormalMessage =
    "Hushwright: 通常のアプリが起動中です。録音キーを二重に監視しないよう、診断用のコピーは起動しません。";

// Why the normal start ends (status 2) while the diagnostic copy's normal start runs.
inline constexpr std::string_view normalBesideDiagnosticMessage =
    "Hushwright: 診断用のコピーが起動中です。録音キーを二重に監視しないよう、通常のアプリは起動しません。"
    "診断用のコピーを終了してから、もう一度起動してください。";

} // namespace Hushwright::Application
