#pragma once
// Which Qt platform the windows run on, chosen before QApplication exists.
// Wherever there is an X display the interface runs on it (xcb), XWayland in
// a Wayland session: there the indicator stays an unfocused, untiled panel,
// as on X11. QT_QPA_PLATFORM, which many users export for every program,
// does not move it; the application's own HUSHWRIGHT_QPA_PLATFORM does.
// Without any X display the start ends with our own message, for Qt would
// abort or, natively on Wayland, the indicator would take the focus.
//
//   auto choice = chooseDisplay(Platform::Linux::detectDesktopSession(), userPlatform, ownPlatform);
//   if (!choice.canShow) { std::cerr << choice.refusal; return 1; }
//   if (choice.qtPlatform) setenv("QT_QPA_PLATFORM", choice.qtPlatform->c_str(), 1);

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Linux/DesktopSession.h"

namespace Hushwright::Application {

struct DisplayChoice {
    bool canShow = false;
    // The platform to set; none leaves the user's choice or Qt's own.
    std::optional<std::string> qtPlatform;
    // Why nothing can be shown (when canShow is false).
    std::string_view refusal;
};

// `userPlatform` is QT_QPA_PLATFORM as the user set it, `ownPlatform`
// HUSHWRIGHT_QPA_PLATFORM (none when unset or empty). Of the user's
// QT_QPA_PLATFORM only a platform that needs no desktop (offscreen, minimal…)
// is taken, and only without X.
DisplayChoice chooseDisplay(const Platform::Linux::DesktopSession& session,
                            const std::optional<std::string>& userPlatform,
                            const std::optional<std::string>& ownPlatform = std::nullopt);

// The variable that chooses the application's own Qt platform.
inline constexpr const char* ownPlatformVariable = "HUSHWRIGHT_QPA_PLATFORM";

// Why the normal start cannot show anything: no display to talk to.
inline constexpr std::string_view noDisplayMessage =
    "Hushwright: 画面がありません（DISPLAY が設定されていないか、応答しません）。デスクトップのセッションで起動してください。";

// A Wayland session without XWayland: the interface needs an X display beside it.
inline constexpr std::string_view noXWaylandMessage =
    "Hushwright: Wayland のセッションに X の画面（XWayland）がありません。Hushwright は XWayland の上で動きます。"
    "コンポジターの XWayland を有効にしてから起動してください。";

} // namespace Hushwright::Application
