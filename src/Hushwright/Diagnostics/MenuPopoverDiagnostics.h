#pragma once
// The menu-popover check ("--verify-menu-popover", diagnostic copy only): a
// fixture controller, a real status icon and the real popover, driven through
// the coordinator's own key handler and the controller's state by a fixed
// script of 17 named checks; the receipt "native-receipt.json" goes into the
// given folder and one PASS or FAIL line to standard output. A step whose
// action the popover does not offer (the expansion steps without an expand
// row) is not applicable: null in "checks", named in "notApplicable"; the
// check passes when every applicable step holds.
//
//   status = MenuPopoverDiagnostics::run(folder, identity, queue, makeController);
//
// Main thread only, inside a running QApplication; each wait of the script
// runs the event loop for 150 ms so the popover does its own work meanwhile.
// No key events are synthesised, the clipboard and the microphone are not used.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "Hushwright/App/AppController.h"
#include "Platform/MainQueue.h"

namespace Hushwright::MenuPopoverDiagnostics {

using ControllerMaker = std::function<std::unique_ptr<AppController>(Platform::MainQueue&)>;

inline constexpr std::string_view receiptName = "native-receipt.json";
inline constexpr std::string_view passLine = "PASS: own native popover geometry and shared keyboard handler";
inline constexpr std::string_view failLine = "FAIL: own native popover checks";
inline constexpr std::string_view writeFailLine = "FAIL: own popover receipt write";

// 0 every check passed, 1 a check or the receipt write failed, 2 refused (not
// the diagnostic copy, or no status area to hold the icon).
int run(const std::string& folder, std::string_view identity, Platform::MainQueue& queue,
        const ControllerMaker& makeController, std::ostream* out = nullptr);

// The process mode: the application object, fonts and views, then run().
int mode(int argc, char** argv, std::string_view identity, const ControllerMaker& makeController);

} // namespace Hushwright::MenuPopoverDiagnostics
