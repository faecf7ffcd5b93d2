#pragma once
// The applications registered on the desktop, read in one loop, and the
// active window that tells the front one. Internal to the Linux accessibility layer.
//
//   Atspi::forEachApplication(desktop, Atspi::WindowReads::none, [&](const Atspi::Ref& app) { ... });

#include "Platform/Linux/AtspiBus.h"

#include <cstdint>
#include <functional>

namespace Platform::Atspi {

// What the loop asks ahead of every application besides its process.
enum class WindowReads {
    none,
    // Its windows and name, then all their windows' states.
    statesAndNames,
};

// Visits the applications registered on `desktop`, in the registry's order,
// until `visit` answers false. Inside a hold, the questions `reads` names go
// to all of them at once, one wait for each kind.
void forEachApplication(const Ref& desktop, WindowReads reads, const std::function<bool(const Ref& app)>& visit);

// The AT-SPI application of a process on `desktop`, null when none is registered.
Ref applicationOf(const Ref& desktop, std::int32_t pid);

// The application's window that holds the active state; none when none does.
Ref activeWindowOf(const Ref& app);

} // namespace Platform::Atspi
