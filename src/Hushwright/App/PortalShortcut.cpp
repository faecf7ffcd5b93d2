/*
 * Ties the recording key to the desktop's portal and keeps the two in step. Presses, releases and
 * the binding's outcome are posted to the queue, so the portal's callbacks never call the
 * controller directly. In the other direction, each settings change runs the offer again, which
 * binds only when the trigger differs from the last one. Queue and controller are held by
 * reference and must outlive the result.
 */
#include "Hushwright/App/PortalShortcut.h"

#include <iostream>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/SessionRoutes.h"
#include "Platform/Linux/DesktopSession.h"
#include "Platform/MainQueue.h"

namespace Hushwright {

// The connected function holds a raw pointer to this object, while the connection itself hangs on
// the controller. Left connected, the next settings change would reach a destroyed object.
PortalShortcut::~PortalShortcut() { QObject::disconnect(follow); }

std::unique_ptr<PortalShortcut> bindPortalShortcut(const Platform::Linux::DesktopSession& session,
                                                   Platform::MainQueue& queue, AppController& controller) {
    if (!Platform::Linux::onWayland(session))
        return nullptr;
    using Portal = Platform::Linux::GlobalShortcutsPortal;
    using Signal = AppController::KeySignal;
    auto signal = [&queue, &controller](Signal s) {
        queue.post([&controller, s] { controller.recordingKeySignal(ShortcutMonitor::Route::portal, s); });
    };
    auto made = std::make_unique<PortalShortcut>();
    made->portal = Portal::connect(
        {.activated = [signal] { signal(Signal::press); },
         .deactivated = [signal] { signal(Signal::release); },
         .bindingDone =
             [&queue, &controller](Portal::Outcome outcome, const std::string& trigger) {
                 queue.post([&controller, outcome, trigger] {
                     controller.setPortalShortcutBound(outcome == Portal::Outcome::bound, trigger);
                     if (outcome == Portal::Outcome::bound)
                         std::cerr << "Hushwright: 録音キーをデスクトップのショートカットに登録しました（"
                                   << (trigger.empty() ? std::string("キーはデスクトップの設定で選べます") : trigger)
                                   << "）\n";
                 });
             }});
    if (!made->portal)
        return nullptr;
    auto offer = [&controller, shortcut = made.get()] {
        const auto& settings = controller.settings();
        auto trigger = portalTrigger(VoiceCore::rawValue(settings.shortcut), settings.customShortcut);
        // No trigger is remembered as an empty string, which still differs from never having
        // offered: the first call therefore binds in either case.
        if (shortcut->offered && *shortcut->offered == trigger.value_or(""))
            return;
        shortcut->offered = trigger.value_or("");
        shortcut->portal->bind("録音キー（押している間だけ録音）", *shortcut->offered);
    };
    offer();
    made->follow = QObject::connect(&controller, &AppController::settingsChanged, &controller, offer);
    return made;
}

} // namespace Hushwright
