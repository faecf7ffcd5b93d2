#pragma once
// Which Qt platform the windows run on, chosen before QApplication exists.
// On a Wayland session the interface runs on XWayland (xcb): there the
// indicator stays an unfocused, untiled panel, as on X11. Without any X
// display the start ends with our own message, for Qt would abort.
//
//   auto choice = chooseDisplay(Platform::Linux::detectDesktopSession(), userPlatform);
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

// `userPlatform` is QT_QPA_PLATFORM as the user set it (none when unset or empty).
DisplayChoice chooseDisplay(const Platform::Linux::DesktopSession& session,
                            const std::optional<std::string>& userPlatform);

// Why the normal start cannot show anything: no display to talk to.
inline constexpr std::string_view noDisplayMessage =
    "Hushwright: 画面がありません（DISPLAY が設定されていないか、応答しません）。デスクトップのセッションで起動してください。";

// A Wayland session without XWayland: the interface needs an X display beside it.
inline constexpr std::string_view noXWaylandMessage =
    "Hushwright: Wayland のセッションに X の画面（XWayland）がありません。Hushwright は XWayland の上で動きます。"
    "コンポジターの XWayland を有効にしてから起動してください。";

} // namespace Hushwright::Application
