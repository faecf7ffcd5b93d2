// The composition watches against stand-ins on a private bus. The stand-in IBus
// answers which input context has the focus and sends each context's preedit
// to that context's own client; the stand-in Fcitx 5 is told of each context's
// focus by its application and sends the preedit to that application alone.

#include "Platform/Linux/FcitxCompositions.h"
#include "Platform/Linux/GDBusThread.h"
#include "Platform/Linux/IBusCompositions.h"
#include "support/PrivateBus.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using Platform::Linux::FcitxCompositions;
using Platform::Linux::GDBusThread;
using Platform::Linux::IBusCompositions;
using namespace std::chrono_literals;

namespace {

constexpr const char* ibusXml = R"(<node><interface name="org.freedesktop.IBus">
  <method name="CurrentInputContext"><arg type="o" direction="out"/></method>
</interface></node>)";

// The daemon's side: owns the IBus name, says which context is focused (none: an error).
struct StandInIBus {
    // Makes two connections to the same private bus: one plays the daemon, the other the program
    // that owns the input contexts. Neither takes IBus's name yet, so a test can first look at a
    // bus without IBus.
    explicit StandInIBus(const std::string& address) {
        info = g_dbus_node_info_new_for_xml(ibusXml, nullptr);
        daemon = GDBusThread::connect(G_BUS_TYPE_SESSION, address, [this](GDBusConnection* bus) {
            static const GDBusInterfaceVTable vtable{answer, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/IBus", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
        });
        client = GDBusThread::connect(G_BUS_TYPE_SESSION, address);
    }
    // The connections go first because answer() is handed this object and uses its mutex and
    // focused. Left to member order, those two would be destroyed before the connections, since
    // they are declared after them.
    ~StandInIBus() {
        client.reset();
        daemon.reset();
        g_dbus_node_info_unref(info);
    }
    // Asks for the name with a blocking call, so the bus has dealt with the request by the time
    // this returns. It uses daemon without a check: the caller must have seen that the connection
    // was made.
    bool own() {
        GVariant* reply = g_dbus_connection_call_sync(
            daemon->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.IBus", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }
    static void answer(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer self) {
        auto* ibus = static_cast<StandInIBus*>(self);
        std::lock_guard lock(ibus->mutex);
        // An empty focused stands for no context at all, and the caller gets a D-Bus error instead
        // of a path. An empty string could not be sent anyway, as it is not a valid object path.
        if (ibus->focused.empty())
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "No focused input context");
        else
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", ibus->focused.c_str()));
    }
    // Sends no signal: the change shows only in the next answer to CurrentInputContext.
    void focus(const std::string& context) {
        std::lock_guard lock(mutex);
        focused = context;
    }
    // A signal of `context` sent to its client only.
    void send(const std::string& context, const char* member, GVariant* body) {
        // Naming the client's unique name as destination makes this a unicast signal, which the
        // bus does not pass to other connections by ordinary match rules. That is the condition
        // the watch has to cope with. A null body sends the signal without arguments.
        ASSERT_TRUE(g_dbus_connection_emit_signal(daemon->bus(), g_dbus_connection_get_unique_name(client->bus()),
                                                  context.c_str(), "org.freedesktop.IBus.InputContext", member, body,
                                                  nullptr));
        // Emitting only queues the message; the flush waits until it has been written out.
        g_dbus_connection_flush_sync(daemon->bus(), nullptr, nullptr);
    }
    // Builds a serialized IBusText: type name, empty attachments, the string, then an empty
    // attribute list boxed as a variant. The result is a floating reference, which the
    // g_variant_new call that takes it in consumes, so callers don't free it.
    static GVariant* text(const char* text) {
        GVariant* attributes = g_variant_new("(sa{sv}av)", "IBusAttrList", nullptr, nullptr);
        return g_variant_new_variant(g_variant_new("(sa{sv}sv)", "IBusText", nullptr, text, attributes));
    }
    void preedit(const std::string& context, const char* shown, bool visible) {
        send(context, "UpdatePreeditTextWithMode", g_variant_new("(@vubu)", text(shown), 0u, visible, 0u));
    }

    GDBusNodeInfo* info = nullptr;
    std::unique_ptr<GDBusThread> daemon, client;
    // Guards focused, which the test writes while answer() may be reading it for a D-Bus call.
    std::mutex mutex;
    std::string focused;
};

// Polls, since signals and method replies reach the watch asynchronously. It returns at the first
// match, so the ten seconds are spent only when a step fails. An empty string and nullopt are
// different answers here: no preedit, against nothing to tell.
template <class Watch> bool becomes(Watch& watch, const std::optional<std::string>& wanted) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (watch.focusedPreedit() == wanted)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// One event and the preedit expected after it. The string is not optional, so a step can expect an
// empty preedit but not nullopt.
struct Step {
    const char* what;
    std::function<void()> act;
    std::string preedit;
};

// Runs the steps in order against one watch, each building on the state the earlier ones left. A
// failed step doesn't stop the walk; the trace names it and the message shows the last preedit
// seen.
template <class Watch> void walk(Watch& watch, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_TRUE(becomes(watch, step.preedit)) << "last: " << watch.focusedPreedit().value_or("(none)");
    }
}

constexpr const char* contextXml = R"(<node><interface name="org.fcitx.Fcitx.InputContext1">
  <method name="FocusIn"/><method name="FocusOut"/>
</interface></node>)";

struct StandInFcitx {
    explicit StandInFcitx(const std::string& address) {
        info = g_dbus_node_info_new_for_xml(contextXml, nullptr);
        daemon = GDBusThread::connect(G_BUS_TYPE_SESSION, address, [this](GDBusConnection* bus) {
            static const GDBusInterfaceVTable vtable{answer, nullptr, nullptr, {}};
            for (const char* path : {first, second})
                g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
        });
        application = GDBusThread::connect(G_BUS_TYPE_SESSION, address);
    }
    ~StandInFcitx() {
        application.reset();
        daemon.reset();
        g_dbus_node_info_unref(info);
    }
    static void answer(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer) {
        // A null value is sent as an empty reply, which fits both methods, as neither returns
        // anything.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    bool own() {
        GVariant* reply = g_dbus_connection_call_sync(
            daemon->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.fcitx.Fcitx5", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }
    // The application's call on its context.
    void call(const char* context, const char* method) {
        // Addressed to the well-known name, so own() must have been called before. The call blocks
        // until the daemon side has replied.
        GVariant* reply = g_dbus_connection_call_sync(application->bus(), "org.fcitx.Fcitx5", context,
                                                      "org.fcitx.Fcitx.InputContext1", method, nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ASSERT_TRUE(reply) << method;
        g_variant_unref(reply);
    }
    // The preedit of `context` in pieces, sent to the application only.
    void preedit(const char* context, const std::vector<const char*>& pieces) {
        // g_variant_new consumes the builder below, so it needs no clearing. With no pieces it
        // yields an empty array, which is how a test empties the preedit.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(si)"));
        for (const char* piece : pieces)
            g_variant_builder_add(&builder, "(si)", piece, 8);
        ASSERT_TRUE(g_dbus_connection_emit_signal(daemon->bus(), g_dbus_connection_get_unique_name(application->bus()),
                                                  context, "org.fcitx.Fcitx.InputContext1", "UpdateFormattedPreedit",
                                                  g_variant_new("(a(si)i)", &builder, 0), nullptr));
        g_dbus_connection_flush_sync(daemon->bus(), nullptr, nullptr);
    }

    static constexpr const char* first = "/org/freedesktop/portal/inputcontext/1";
    static constexpr const char* second = "/org/freedesktop/portal/inputcontext/2";
    GDBusNodeInfo* info = nullptr;
    std::unique_ptr<GDBusThread> daemon, application;
};

} // namespace

TEST(IBusCompositions, TheFocusedContextsPreeditIsHeardThoughSentToItsClient) {
    TestSupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    StandInIBus ibus(bus.address());
    // own() and the signal helpers dereference both connections, so a failed connect has to end
    // the test here.
    ASSERT_TRUE(ibus.daemon && ibus.client);
    auto watch = IBusCompositions::connect(bus.address());
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->focusedPreedit(), std::nullopt) << "nobody owns IBus's name: nothing to tell";
    ASSERT_TRUE(ibus.own());

    const std::string field = "/org/freedesktop/IBus/InputContext_3", other = "/org/freedesktop/IBus/InputContext_4";
    // Hiding must not discard the text: ShowPreeditText carries none, yet "にほｎ" is expected back.
    // Likewise "かな" arrives while field has the focus and is expected only once the focus moves,
    // so preedits have to be kept for each context.
    walk(*watch, {
        {"no context has the focus", [] {}, ""},
        {"a context never heard of", [&] { ibus.focus(field); }, ""},
        {"a composition opens", [&] { ibus.preedit(field, "にほｎ", true); }, "にほｎ"},
        {"another context's composition", [&] { ibus.preedit(other, "かな", true); }, "にほｎ"},
        {"it is hidden", [&] { ibus.send(field, "HidePreeditText", nullptr); }, ""},
        {"shown again", [&] { ibus.send(field, "ShowPreeditText", nullptr); }, "にほｎ"},
        {"confirmed: the preedit empties", [&] { ibus.preedit(field, "", true); }, ""},
        {"the focus moves to the other", [&] { ibus.focus(other); }, "かな"},
        {"the old signal form", [&] {
             // This form lacks the last argument of UpdatePreeditTextWithMode, hence the shorter
             // signature.
             ibus.send(other, "UpdatePreeditText", g_variant_new("(@vub)", StandInIBus::text("かなX"), 0u, true));
         }, "かなX"},
        {"the focus leaves every context", [&] { ibus.focus(""); }, ""},
    });
}

TEST(IBusCompositions, TheAddressIsIBussOwnFileForThisDisplay) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/hushwright-ibus.XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string config = std::string(folder) + "/config";
    std::string machine;
    std::ifstream("/etc/machine-id") >> machine;
    if (machine.empty())
        GTEST_SKIP() << "no machine id here";
    std::filesystem::create_directories(config + "/ibus/bus");
    // The file name joins the machine id, "unix" and the display number. The address itself
    // contains "=" and a comma, so the value has to run from the first "=" to the end of its line.
    std::ofstream(config + "/ibus/bus/" + machine + "-unix-77")
        << "# written by ibus-daemon\nIBUS_ADDRESS=unix:abstract=/tmp/x,guid=1\nIBUS_DAEMON_PID=5\n";
    struct Case {
        const char* ibusAddress;
        const char* display;
        std::optional<std::string> address;
    };
    // With IBUS_ADDRESS set, its value wins although a file for display 77 exists. ":77.0" finds
    // that same file once the screen number is dropped, and ":78" has no file, so there is no
    // address.
    const Case cases[] = {
        {"unix:path=/run/set", ":77", "unix:path=/run/set"},
        {nullptr, ":77.0", "unix:abstract=/tmp/x,guid=1"},
        {nullptr, ":78", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        // Copies the value, as the setenv calls below may invalidate getenv's pointer, and keeps
        // an unset variable distinct from an empty one.
        const auto saved = [](const char* name) {
            const char* v = std::getenv(name);
            return v ? std::optional<std::string>(v) : std::nullopt;
        };
        const auto ibus = saved("IBUS_ADDRESS"), display = saved("DISPLAY"), wayland = saved("WAYLAND_DISPLAY"),
                   xdg = saved("XDG_CONFIG_HOME");
        c.ibusAddress ? ::setenv("IBUS_ADDRESS", c.ibusAddress, 1) : ::unsetenv("IBUS_ADDRESS");
        ::setenv("DISPLAY", c.display, 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // EXPECT and not ASSERT: a mismatch must still reach the restores below, or later tests
        // would run with this case's environment.
        EXPECT_EQ(IBusCompositions::sessionAddress(), c.address);
        auto restore = [](const char* name, const std::optional<std::string>& v) {
            v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
        };
        restore("IBUS_ADDRESS", ibus);
        restore("DISPLAY", display);
        restore("WAYLAND_DISPLAY", wayland);
        restore("XDG_CONFIG_HOME", xdg);
    }
    std::filesystem::remove_all(folder);
}

TEST(FcitxCompositions, TheFocusedContextsPreeditIsHeardThoughSentToItsApplication) {
    TestSupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    StandInFcitx fcitx(bus.address());
    ASSERT_TRUE(fcitx.daemon && fcitx.application);
    auto watch = FcitxCompositions::connect(bus.address());
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->focusedPreedit(), std::nullopt) << "no Fcitx on the bus: nothing to tell";
    ASSERT_TRUE(fcitx.own());

    const char* first = StandInFcitx::first;
    const char* second = StandInFcitx::second;
    // The first preedit arrives before its context has the focus and is sent only once, so it must
    // be remembered until FocusIn. Its two pieces, "に" and "ほｎ", are expected joined as "にほｎ".
    walk(*watch, {
        {"no context has the focus", [] {}, ""},
        {"a composition without the focus", [&] { fcitx.preedit(first, {"に", "ほｎ"}); }, ""},
        {"its context takes the focus", [&] { fcitx.call(first, "FocusIn"); }, "にほｎ"},
        {"another context's composition", [&] { fcitx.preedit(second, {"かな"}); }, "にほｎ"},
        {"confirmed: the preedit empties", [&] { fcitx.preedit(first, {}); }, ""},
        {"the focus moves to the other", [&] {
             // "かな" was sent two steps earlier and is not sent again; the two focus calls alone
             // must bring it up.
             fcitx.call(first, "FocusOut");
             fcitx.call(second, "FocusIn");
         }, "かな"},
        {"the focus leaves it", [&] { fcitx.call(second, "FocusOut"); }, ""},
    });
}
