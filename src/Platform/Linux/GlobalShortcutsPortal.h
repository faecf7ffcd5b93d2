#pragma once
// The recording key through the desktop's global-shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts), where the desktop offers it: one
// session, one shortcut with the user's key as the preferred trigger, given
// with the session and bound only when the session does not already hold it;
// the key is the one the desktop reports (its choice, or the user's in the
// desktop's settings, wins over ours). The portal's first Activated is the
// press and Deactivated the release, whichever window has the focus; a held
// key's repeated Activated is the same press. Only signals sent by the
// portal's own bus name count.
//
//   auto portal = GlobalShortcutsPortal::connect({.activated = press, .deactivated = release,
//                                                  .bindingDone = bound});
//   if (portal) portal->bind("録音キー", "CTRL+ALT+space");
//
// The bus is served on a thread of the object's own; every handler runs
// there. Other members: any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Linux {

class GlobalShortcutsPortal {
public:
    enum class Outcome {
        bound,        // the shortcut is bound (the user confirmed it where the desktop asks)
        refused,      // the portal or the user said no
        unavailable,  // no portal, or it has no global shortcuts
    };
    struct Handlers {
        std::function<void()> activated;
        std::function<void()> deactivated;
        // `trigger` is the portal's own description of the bound keys (may be empty).
        std::function<void(Outcome, const std::string& trigger)> bindingDone;
    };

    static constexpr std::string_view shortcutID = "recording-key";

    // Connects to the session bus, or to the bus at `address`; null without a bus.
    static std::unique_ptr<GlobalShortcutsPortal> connect(Handlers handlers,
                                                          const std::optional<std::string>& address = std::nullopt);
    ~GlobalShortcutsPortal();
    GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
    GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

    // Whether the portal answers for the interface; waits up to the time given.
    bool offered(int timeoutMilliseconds = 2000);
    // Creates a session (closing an earlier one) with the one shortcut, and
    // binds it where the session does not hold it; the outcome comes through
    // bindingDone (one asked while another runs follows it, the latest
    // only). `preferredTrigger` is in the shortcuts' notation
    // ("CTRL+ALT+space"); an empty one leaves the choice to the desktop.
    void bind(std::string description, std::string preferredTrigger);

    struct State;

private:
    explicit GlobalShortcutsPortal(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace Platform::Linux
