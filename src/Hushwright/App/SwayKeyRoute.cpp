/*
 * Connects sway's binding events to the controller's recording key. A command text arrives in the
 * listener's callback, swayBindingEdge turns it into a press or a release, and the main queue
 * carries that signal to the controller. The caller owns the returned listener.
 */
#include "Hushwright/App/SwayKeyRoute.h"

#include <iostream>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/SessionRoutes.h"

namespace Hushwright {

// Null has two meanings: outside a sway session it is the normal answer and nothing is printed,
// while a failed connection also puts its reason on standard error. Neither stops the application
// from starting.
std::unique_ptr<Platform::Linux::SwayBindingEvents> listenToSwayBindings(const Platform::Linux::DesktopSession& session,
                                                                         Platform::MainQueue& queue,
                                                                         AppController& controller) {
    if (!Platform::Linux::onWayland(session) || session.swaySocket.empty())
        return nullptr;
    using Signal = AppController::KeySignal;
    std::string why;
    auto events = Platform::Linux::SwayBindingEvents::connect(
        session.swaySocket,
        {.binding =
             [&queue, &controller](const std::string& command) {
                 // The user's other sway bindings are reported here as well, so any text but the
                 // two known ones is dropped.
                 const auto edge = swayBindingEdge(command);
                 if (!edge)
                     return;
                 const Signal signal = *edge ? Signal::press : Signal::release;
                 // The callback runs on the listener's thread, so the controller is called only
                 // from the queue. The job holds a reference to the controller, which therefore
                 // has to outlive jobs already posted as well as the listener.
                 queue.post([&controller, signal] {
                     controller.recordingKeySignal(ShortcutMonitor::Route::command, signal);
                 });
             },
         // Bindings that run the sender still work; the nop lines wait for the next start.
         .ended = [](const std::string& reason) {
             std::cerr << "Hushwright: sway のキー割り当ての受信が止まりました（" << reason << "）\n";
         }},
        &why);
    if (!events)
        std::cerr << "Hushwright: sway のキー割り当てを受け取れません（" << why << "）\n";
    return events;
}

} // namespace Hushwright
