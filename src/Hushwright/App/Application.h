#pragma once
// The process: launch-mode dispatch, then the normal start of the status-area
// application with its one controller and the real desktop services.
//
//   int main(int argc, char** argv) { return Hushwright::Application::run(argc, argv, identity); }
//
// Main thread only.

#include <string_view>

#include "Hushwright/App/ApplicationViews.h"

namespace Hushwright::Application {

// Returns the exit status: the chosen mode's, 2 for a refused one, 0 for a
// launch handed over to the running process, or the event loop's after a
// normal start. `makeViews` makes the main window and popover (the real
// ones when empty).
int run(int argc, char** argv, std::string_view identity, const ApplicationViewsFactory& makeViews = {});

// Whether there is a display (X11, Wayland or a chosen Qt platform) to show
// windows on; a set DISPLAY or WAYLAND_DISPLAY counts only when it answers.
bool hasDisplay();

// Why the normal start cannot show anything: no display to talk to.
inline constexpr std::string_view noDisplayMessage =
    "Hushwright: 画面がありません（DISPLAY が設定されていないか、応答しません）。デスクトップのセッションで起動してください。";

// Why the diagnostic copy's normal start ends (status 2) while the normal copy runs.
inline constexpr std::string_view diagnosticBesideNormalMessage =
    "Hushwright: 通常のアプリが起動中です。録音キーを二重に監視しないよう、診断用のコピーは起動しません。";

// Why the normal start ends (status 2) while the diagnostic copy's normal start runs.
inline constexpr std::string_view normalBesideDiagnosticMessage =
    "Hushwright: 診断用のコピーが起動中です。録音キーを二重に監視しないよう、通常のアプリは起動しません。"
    "診断用のコピーを終了してから、もう一度起動してください。";

} // namespace Hushwright::Application
