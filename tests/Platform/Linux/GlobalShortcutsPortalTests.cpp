/*
 * Drives the GlobalShortcutsPortal client against a fake portal on a private D-Bus bus and checks
 * what it reports back. A test starts the fake, connects the client, binds a shortcut and waits
 * for the outcome; only then does the fake send presses and releases. The client calls its
 * handlers on its own thread, and Heard collects the calls under a lock while the test thread
 * waits on its condition. What the fake recorded, such as bindings, session paths and closed
 * sessions, shows what the client sent.
 */
#include "Platform/Linux/GlobalShortcutsPortal.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/FakeGlobalShortcutsPortal.h"
#include "support/PrivateBus.h"

using Platform::Linux::GlobalShortcutsPortal;
using namespace std::chrono_literals;

namespace {

// What the portal client told us, from its own thread.
struct Heard {
    // Taken by the handlers for their writes to events, outcome and trigger, which come from the
    // client's thread.
    std::mutex lock;
    // One condition serves all the fields, so a waiter wakes for changes it did not ask about and
    // has to test its own predicate.
    std::condition_variable changed;
    std::vector<std::string> events;
    std::optional<GlobalShortcutsPortal::Outcome> outcome;
    std::string trigger;

    // The handlers keep a pointer to this object, so it has to outlive the portal they are given
    // to. The tests declare it before the portal, which is therefore destroyed first.
    GlobalShortcutsPortal::Handlers handlers() {
        return {.activated = [this] { add("press"); },
                .deactivated = [this] { add("release"); },
                .bindingDone =
                    [this](GlobalShortcutsPortal::Outcome o, const std::string& t) {
                        // Outcome and trigger change under one lock, so a waiter that sees the
                        // outcome also sees the trigger that came with it.
                        std::lock_guard guard(lock);
                        outcome = o;
                        trigger = t;
                        changed.notify_all();
                    }};
    }
    void add(std::string event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    // The predicate runs with the lock held: it reads the fields directly and must not take the
    // lock itself, which would deadlock. The result is false if the predicate still fails when the
    // limit runs out.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, done);
    }
};

class GlobalShortcutsPortalTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on without a bus.
    void SetUp() override { ASSERT_FALSE(bus.address().empty()); }
    TestSupport::PrivateBus bus;
    Heard heard;
};

TEST_F(GlobalShortcutsPortalTest, TheBoundShortcutsActivationIsThePressAndItsDeactivationTheRelease) {
    TestSupport::FakeGlobalShortcutsPortal fake(bus.address());
    ASSERT_TRUE(fake.ready()) << fake.error();
    // Spelt differently from the trigger offered below, so the check of heard.trigger proves that
    // the desktop's wording is passed on and not our own string.
    fake.describeTriggerAs("Ctrl+Alt+Space");
    auto portal = GlobalShortcutsPortal::connect(heard.handlers(), bus.address());
    ASSERT_TRUE(portal);
    EXPECT_TRUE(portal->offered());
    portal->bind("録音キー", "CTRL+ALT+space");
    ASSERT_TRUE(heard.waitFor([&] { return heard.outcome.has_value(); }));
    EXPECT_EQ(*heard.outcome, GlobalShortcutsPortal::Outcome::bound);
    EXPECT_EQ(heard.trigger, "Ctrl+Alt+Space");
    ASSERT_EQ(fake.bindings().size(), 1u);
    EXPECT_EQ(fake.bindings()[0].id, "recording-key");
    EXPECT_EQ(fake.bindings()[0].description, "録音キー");
    EXPECT_EQ(fake.bindings()[0].preferredTrigger, "CTRL+ALT+space") << "the user's key is offered as the trigger";

    ASSERT_TRUE(fake.press());
    ASSERT_TRUE(fake.release());
    ASSERT_TRUE(heard.waitFor([&] { return heard.events.size() >= 2; }));
    EXPECT_EQ(heard.events, (std::vector<std::string>{"press", "release"}));

    // Another shortcut of the same session is not ours.
    ASSERT_TRUE(fake.press("something-else"));
    ASSERT_TRUE(fake.press());
    ASSERT_TRUE(heard.waitFor([&] { return heard.events.size() >= 3; }));
    EXPECT_EQ(heard.events.back(), "press");
    EXPECT_EQ(heard.events.size(), 3u);

    portal.reset();
    // The close reaches the fake asynchronously, so it is polled for: 100 rounds of 20 ms, at most
    // about two seconds.
    for (int i = 0; i < 100 && fake.sessionsClosed() == 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fake.sessionsClosed(), 1) << "the session is closed when we end";
}

// The shortcut goes with CreateSession, as Plasma 5.27 registers it only
// there, and BindShortcuts (which asks the user, or opens System Settings on
// Plasma 5.27 at every call) only when the session does not hold it. The key
// shown is the one the desktop reports: a key it already holds for the id
// wins over ours.
TEST_F(GlobalShortcutsPortalTest, TheSessionCarriesTheShortcutAndOnlyAShortcutNotHeldIsBound) {
    using Backend = TestSupport::FakeGlobalShortcutsPortal::Backend;
    struct Case {
        const char* name;
        Backend backend;
        const char* keptKey;  // the desktop's key for the id from before, if any
        const char* shown;
        // How often BindShortcuts is expected. Only the final interface without a kept key needs
        // it: there the new session does not hold the shortcut yet, so one call follows. In the
        // other rows the session holds it already and the count stays 0.
        int bindCalls;
    };
    const Case cases[] = {
        {"Plasma 5.27, first start", Backend::plasma527, nullptr, "Ctrl+Alt+Space", 0},
        {"Plasma 5.27, a key chosen in System Settings", Backend::plasma527, "Meta+R", "Meta+R", 0},
        {"the final interface, first start", Backend::finalInterface, nullptr, "Ctrl+Alt+Space", 1},
        {"the final interface, kept from an earlier run", Backend::finalInterface, "Meta+R", "Meta+R", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::FakeGlobalShortcutsPortal fake(bus.address());
        ASSERT_TRUE(fake.ready()) << fake.error();
        // Backend and kept key are set before bind, since binding creates the session and the
        // answer depends on both.
        fake.behaveAs(c.backend);
        if (c.keptKey)
            fake.keep("recording-key", c.keptKey);
        // A fresh one for this row, so an outcome or event of the row before cannot satisfy the
        // waits below.
        Heard local;
        auto portal = GlobalShortcutsPortal::connect(local.handlers(), bus.address());
        ASSERT_TRUE(portal);
        portal->bind("録音キー", "CTRL+ALT+space");
        ASSERT_TRUE(local.waitFor([&] { return local.outcome.has_value(); }));
        EXPECT_EQ(*local.outcome, GlobalShortcutsPortal::Outcome::bound);
        EXPECT_EQ(local.trigger, c.shown);
        EXPECT_EQ(fake.bindCalls(), c.bindCalls);
        // What CreateSession carried. It is checked in the rows without a BindShortcuts call and
        // in the one with it, as the shortcut is sent with the session either way.
        const auto offered = fake.sessionOptions();
        ASSERT_EQ(offered.size(), 1u) << "the shortcut goes with the session";
        EXPECT_EQ(offered[0].id, "recording-key");
        EXPECT_EQ(offered[0].description, "録音キー");
        EXPECT_EQ(offered[0].preferredTrigger, "CTRL+ALT+space");

        ASSERT_TRUE(fake.press());
        ASSERT_TRUE(fake.release());
        ASSERT_TRUE(local.waitFor([&] { return local.events.size() >= 2; }));
        EXPECT_EQ(local.events, (std::vector<std::string>{"press", "release"}));
    }
}

// Plasma files the shortcut under the session's token: the same token at
// every start and at every rebind after a key change keeps one component,
// which the portal takes again once the session before it is closed.
TEST_F(GlobalShortcutsPortalTest, EveryStartAndRebindUsesTheSameSessionToken) {
    using Backend = TestSupport::FakeGlobalShortcutsPortal::Backend;
    // The part after the last slash: /a/b/token gives token. A path without a slash comes back
    // whole, because npos + 1 is 0. Only this part is compared, so the elements before it may
    // differ from one connection to the next.
    const auto tokenOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    for (const Backend backend : {Backend::plasma527, Backend::finalInterface}) {
        SCOPED_TRACE(backend == Backend::plasma527 ? "Plasma 5.27" : "the final interface");
        TestSupport::FakeGlobalShortcutsPortal fake(bus.address());
        ASSERT_TRUE(fake.ready()) << fake.error();
        fake.behaveAs(backend);
        // Two starts with two binds each make the four session paths counted below. The fake lives
        // through both starts, while the portal ends with its round, which frees the token for the
        // next start.
        for (int start = 0; start < 2; ++start) {
            Heard local;
            auto portal = GlobalShortcutsPortal::connect(local.handlers(), bus.address());
            ASSERT_TRUE(portal);
            portal->bind("録音キー", "CTRL+ALT+space");
            ASSERT_TRUE(local.waitFor([&] { return local.outcome.has_value(); }));
            EXPECT_EQ(*local.outcome, GlobalShortcutsPortal::Outcome::bound);
            {
                std::lock_guard guard(local.lock);
                // Cleared before the second bind, or the next wait would return at once with the
                // first outcome. Clearing it after the bind could wipe an answer that had already
                // come.
                local.outcome.reset();
            }
            portal->bind("録音キー", "CTRL+SHIFT+space");  // the key changed in the settings
            ASSERT_TRUE(local.waitFor([&] { return local.outcome.has_value(); }));
            EXPECT_EQ(*local.outcome, GlobalShortcutsPortal::Outcome::bound) << "the token is taken again after Close";
            // No key was pressed before the rebind, so the two events awaited here can only come
            // from the session that replaced the first.
            ASSERT_TRUE(fake.press());
            ASSERT_TRUE(fake.release());
            ASSERT_TRUE(local.waitFor([&] { return local.events.size() >= 2; }));
            EXPECT_EQ(local.events, (std::vector<std::string>{"press", "release"}));
        }
        const auto paths = fake.sessionPaths();
        ASSERT_EQ(paths.size(), 4u);
        for (const auto& path : paths)
            EXPECT_EQ(tokenOf(path), tokenOf(paths[0])) << path;
    }
}

// A key held past the repeat delay: the desktop sends Activated once per
// auto-repeat and one Deactivated. One press, one release.
TEST_F(GlobalShortcutsPortalTest, AHeldKeysRepeatedActivationIsOnePress) {
    TestSupport::FakeGlobalShortcutsPortal fake(bus.address());
    ASSERT_TRUE(fake.ready()) << fake.error();
    fake.behaveAs(TestSupport::FakeGlobalShortcutsPortal::Backend::plasma527);
    auto portal = GlobalShortcutsPortal::connect(heard.handlers(), bus.address());
    ASSERT_TRUE(portal);
    portal->bind("録音キー", "CTRL+ALT+space");
    ASSERT_TRUE(heard.waitFor([&] { return heard.outcome.has_value(); }));
    // Four activations and one deactivation have to come out as one press and one release. The
    // second hold below, two activations and a release, shows that the release makes the client
    // ready for a new press: eight signals in all, four events.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(fake.press());
    ASSERT_TRUE(fake.release());
    ASSERT_TRUE(fake.press());
    ASSERT_TRUE(fake.press());
    ASSERT_TRUE(fake.release());
    ASSERT_TRUE(heard.waitFor([&] { return heard.events.size() >= 4; }));
    // The wait above ends as soon as four events are there. The pause lets a surplus one arrive,
    // so that the exact comparison can catch it.
    std::this_thread::sleep_for(100ms);
    // Declared after the portal and so released before it is destroyed: a handler waiting for the
    // lock cannot hold up the client's end.
    std::lock_guard guard(heard.lock);
    EXPECT_EQ(heard.events, (std::vector<std::string>{"press", "release", "press", "release"}));
}

// Only the portal's own bus name is heard: another peer sending the same
// signal for our session is no key press.
TEST_F(GlobalShortcutsPortalTest, ASignalFromAnotherPeerIsNoPress) {
    TestSupport::FakeGlobalShortcutsPortal fake(bus.address());
    ASSERT_TRUE(fake.ready()) << fake.error();
    auto portal = GlobalShortcutsPortal::connect(heard.handlers(), bus.address());
    ASSERT_TRUE(portal);
    portal->bind("録音キー", "");
    ASSERT_TRUE(heard.waitFor([&] { return heard.outcome.has_value(); }));
    ASSERT_EQ(fake.bindings().size(), 1u);
    EXPECT_EQ(fake.bindings()[0].preferredTrigger, "") << "no trigger offered: the desktop chooses";

    GError* error = nullptr;
    // A second connection gets a unique name of its own from the bus. The forged signal has the
    // portal's path, interface and member, our session and our shortcut id, so the sender is what
    // gives it away.
    GDBusConnection* other = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(other) << (error ? error->message : "");
    // The body is the session path, the shortcut id, a timestamp and an empty options dictionary.
    // The timestamp needs its guint64 cast because the variadic call reads 64 bits for it. The
    // null destination makes this a broadcast.
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        other, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", "Activated",
        g_variant_new("(ost@a{sv})", fake.bindings()[0].session.c_str(), "recording-key", guint64(0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr));
    // Writes the forged signal out before the fake is asked for its release; left in the queue, it
    // might arrive only after the check.
    g_dbus_connection_flush_sync(other, nullptr, nullptr);
    // The real portal's release comes after the forged press: only it is heard.
    ASSERT_TRUE(fake.release());
    // A release is passed on even though no press was heard before it, which is why it can serve
    // as the mark that signals do get through.
    ASSERT_TRUE(heard.waitFor([&] { return !heard.events.empty(); }));
    std::this_thread::sleep_for(100ms);
    std::lock_guard guard(heard.lock);
    EXPECT_EQ(heard.events, std::vector<std::string>{"release"});
    g_object_unref(other);
}

// The test buses start on demand only the tests' own services: a bus that
// activated the machine's installed portal would answer "no portal" on one
// machine and "bound" or "refused" on another.
TEST_F(GlobalShortcutsPortalTest, TheTestBusActivatesNoServiceOfTheMachine) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(connection) << (error ? error->message : "");
    // Asks the bus daemon itself which names it would start on demand, with a limit of five
    // seconds.
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_TRUE(reply) << (error ? error->message : "");
    std::vector<std::string> names;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    // The format &s lends a pointer into the reply without copying, so the names are copied into
    // the vector before the reply is released.
    for (const gchar* name = nullptr; g_variant_iter_next(iter, "&s", &name);)
        names.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    g_object_unref(connection);
    // The daemon's own name and the services the tests may start are taken out; a name that is not
    // listed is simply passed over. Whatever remains would come from the machine.
    std::erase(names, "org.freedesktop.DBus");
    std::erase(names, "org.a11y.Bus");
    std::erase(names, "ca.desrt.dconf");
    EXPECT_TRUE(names.empty()) << "activatable beyond the tests' own: " << testing::PrintToString(names);
}

TEST_F(GlobalShortcutsPortalTest, NoPortalOrARefusalIsSaidSo) {
    struct Case {
        const char* name;
        bool portalRuns;
        // The response code the fake gives to the binding. Codes 1 and 2 both come out as refused;
        // the row without a portal builds no fake, so its 0 is not used.
        unsigned answer;
        GlobalShortcutsPortal::Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"no portal on the bus", false, 0, GlobalShortcutsPortal::Outcome::unavailable},
        {"the user cancelled", true, 1, GlobalShortcutsPortal::Outcome::refused},
        {"the portal failed", true, 2, GlobalShortcutsPortal::Outcome::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays null in the row without a portal, which leaves the bus without that service.
        // Declared outside the branch so that the fake lives until the portal of the row is gone.
        std::unique_ptr<TestSupport::FakeGlobalShortcutsPortal> fake;
        if (c.portalRuns) {
            fake = std::make_unique<TestSupport::FakeGlobalShortcutsPortal>(bus.address());
            ASSERT_TRUE(fake->ready()) << fake->error();
            fake->answerBindingWith(c.answer);
        }
        Heard local;
        auto portal = GlobalShortcutsPortal::connect(local.handlers(), bus.address());
        // Connecting succeeds even when no portal runs. offered() tells the two apart, and bind
        // still reports through the handler, as unavailable, so a caller waiting for an outcome
        // gets one.
        ASSERT_TRUE(portal);
        EXPECT_EQ(portal->offered(), c.portalRuns);
        portal->bind("録音キー", "Alt_R");
        ASSERT_TRUE(local.waitFor([&] { return local.outcome.has_value(); }));
        EXPECT_EQ(*local.outcome, c.outcome);
    }
}

} // namespace
