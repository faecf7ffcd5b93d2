#pragma once
// The recording key from sway's `nop` binding lines (swayPressCommand,
// swayReleaseCommand): in a sway session the running copy subscribes to
// sway's binding events and takes those two texts as the key's edges, with
// no process started per edge. Bindings that run `hushwright-key` keep
// arriving over the running-instance socket; both are the command route.
//
//   auto sway = listenToSwayBindings(session, queue, controller);   // null outside sway
//
// Main thread; the events are read on a thread of the listener's own and
// handed to the controller through `queue`. Destroy it before the controller.

#include <memory>

#include "Platform/Linux/DesktopSession.h"
#include "Platform/Linux/SwayBindingEvents.h"
#include "Platform/MainQueue.h"

namespace Hushwright {

class AppController;

std::unique_ptr<Platform::Linux::SwayBindingEvents> listenToSwayBindings(const Platform::Linux::DesktopSession& session,
                                                                         Platform::MainQueue& queue,
                                                                         AppController& controller);

} // namespace Hushwright
