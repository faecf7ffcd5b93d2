#pragma once
// A global-shortcuts portal of the test's own on a private bus: it owns the
// portal's bus name, answers CreateSession, ListShortcuts and BindShortcuts
// through Request objects' Response signals as the real portals do,
// remembers what it was asked, and sends Activated / Deactivated for the
// bound shortcut on demand. It behaves as one of two backends:
// - the final interface (Plasma 6, GNOME 48): CreateSession takes no
//   shortcuts; a new session holds those the desktop kept from earlier runs;
//   BindShortcuts binds (the user may refuse) and answers the session's list;
// - Plasma 5.27: only CreateSession's `shortcuts` option registers shortcuts;
//   BindShortcuts ignores its argument, opens System Settings (counted) and
//   answers the session's list.
// Either way a key the desktop kept for an id wins over a preferred trigger.
//
//   TestSupport::PrivateBus bus;
//   TestSupport::FakeGlobalShortcutsPortal portal(bus.address());
//   ASSERT_TRUE(portal.ready()) << portal.error();
//   ... portal.press(); portal.release();

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class FakeGlobalShortcutsPortal {
public:
    explicit FakeGlobalShortcutsPortal(const std::string& busAddress);
    ~FakeGlobalShortcutsPortal();
    FakeGlobalShortcutsPortal(const FakeGlobalShortcutsPortal&) = delete;
    FakeGlobalShortcutsPortal& operator=(const FakeGlobalShortcutsPortal&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }

    enum class Backend { finalInterface, plasma527 };
    void behaveAs(Backend backend);
    // What the next BindShortcuts answers: 0 bound, 1 the user cancelled, 2 other.
    void answerBindingWith(unsigned response);
    // A newly registered shortcut's key, as the desktop describes it back.
    void describeTriggerAs(std::string description);
    // The desktop already holds a key for `id` (an earlier run, the user's own choice).
    void keep(const std::string& id, std::string triggerDescription);

    struct Bound {
        std::string session, id, description, preferredTrigger;
    };
    std::vector<Bound> bindings();
    int sessionsCreated();
    int sessionsClosed();
    // The object path of every session created, in order; a CreateSession
    // whose token names a session still open fails, as with the real portal.
    std::vector<std::string> sessionPaths();
    int bindCalls();
    // The `shortcuts` option the last CreateSession carried, by id.
    std::vector<Bound> sessionOptions();

    // Activated / Deactivated for the last bound shortcut of the last session
    // (or the given id); false when nothing is bound.
    bool press(const std::string& id = {});
    bool release(const std::string& id = {});

    struct State;

private:
    bool emitShortcut(const char* member, const std::string& id);
    std::unique_ptr<State> state_;
    bool ready_ = false;
    std::string error_;
};

} // namespace TestSupport
