#pragma once
// The status icon's place on the screen, once a tray host has embedded it.
//
//   PopoverWindow popover([&tray] { return UI::statusIconPlace(tray); });
//
// Main thread only.

#include <optional>

#include <QRect>

class QSystemTrayIcon;

namespace Hushwright::UI {

std::optional<QRect> statusIconPlace(const QSystemTrayIcon& tray);

}  // namespace Hushwright::UI
