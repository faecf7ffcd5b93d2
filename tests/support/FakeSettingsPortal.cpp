/*
 * Serves one desktop setting over D-Bus from a private GLib main context. The constructor
 * connects, registers the object and requests the bus name on the calling thread, then starts a
 * thread that runs the loop. Method calls arrive in onCall there, while the test's thread sends
 * its own work to that context through onThread and waits for it.
 */
#include "support/FakeSettingsPortal.h"
#include "support/OwnBusName.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gio/gio.h>

namespace TestSupport {

namespace {

// GDBus checks incoming calls against this description, so onCall sees only these two methods,
// with two string arguments.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)xml";

constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

} // namespace

// GDBus and the loop thread hold this as a raw pointer, so it must stay at one address until the
// object is unregistered and the thread joined. scheme and reads are atomic because both threads
// use them.
struct FakeSettingsPortal::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::thread thread;
    std::atomic<std::uint32_t> scheme{0};
    std::atomic<int> reads{0};
    bool readOne = true;

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        const bool one = std::string_view(method) == "ReadOne";
        if (one && !self->readOne) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
            return;
        }
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        // The & forms borrow the strings from parameters, so nothing is freed here.
        g_variant_get(parameters, "(&s&s)", &space, &key);
        if (std::string_view(space) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", key);
            return;
        }
        // Requests refused above aren't counted.
        ++self->reads;
        // The new variant is floating, and the container built around it takes ownership. With
        // scheme 1, ReadOne replies with a variant holding 1, and Read with a variant holding a
        // variant holding 1.
        GVariant* value = g_variant_new_uint32(self->scheme.load());
        // Read wraps the value in one more variant.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(v)", one ? value : g_variant_new_variant(value)));
    }

    // Returns only once work has finished, which is why call may point at locals on this stack.
    // The mutex is taken after the invoke, not before, since GLib may run the callback at once in
    // the calling thread, and the callback locks it too.
    void onThread(const std::function<void()>& work) {
        std::mutex done;
        std::condition_variable changed;
        bool finished = false;
        struct Call {
            const std::function<void()>* work;
            std::mutex* done;
            std::condition_variable* changed;
            bool* finished;
        } call{&work, &done, &changed, &finished};
        g_main_context_invoke(
            context,
            [](gpointer data) {
                auto* c = static_cast<Call*>(data);
                (*c->work)();
                std::lock_guard guard(*c->done);
                *c->finished = true;
                // Notifying with the lock held keeps the waiter from returning, and so destroying
                // changed, while notify_all is still using it.
                c->changed->notify_all();
                return G_SOURCE_REMOVE;
            },
            &call);
        std::unique_lock guard(done);
        changed.wait(guard, [&] { return finished; });
    }
};

FakeSettingsPortal::FakeSettingsPortal(const std::string& busAddress, std::uint32_t colorScheme, bool readOne)
    : state_(std::make_unique<State>()) {
    auto* s = state_.get();
    s->scheme = colorScheme;
    s->readOne = readOne;
    s->context = g_main_context_new();
    // GDBus delivers an object's calls to the context that was the thread default at registration,
    // so this push must come first for onCall to run on the loop thread.
    g_main_context_push_thread_default(s->context);
    GError* error = nullptr;
    s->bus = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (s->bus) {
        s->node = g_dbus_node_info_new_for_xml(introspection, &error);
        static const GDBusInterfaceVTable vtable{State::onCall, nullptr, nullptr, {}};
        if (s->node)
            s->registration = g_dbus_connection_register_object(s->bus, portalPath, s->node->interfaces[0], &vtable,
                                                                s, nullptr, &error);
        if (s->registration)
            ready_ = ownBusName(s->bus, "org.freedesktop.portal.Desktop", error_);
    }
    g_main_context_pop_thread_default(s->context);
    if (error) {
        error_ = error->message;
        g_clear_error(&error);
    }
    // Without a bus there is no loop and no thread, which the destructor relies on when it tests
    // bus.
    if (!s->bus)
        return;
    s->loop = g_main_loop_new(s->context, FALSE);
    s->thread = std::thread([s] {
        g_main_context_push_thread_default(s->context);
        g_main_loop_run(s->loop);
        g_main_context_pop_thread_default(s->context);
    });
}

FakeSettingsPortal::~FakeSettingsPortal() {
    auto* s = state_.get();
    if (!s->bus) {
        g_main_context_unref(s->context);
        return;
    }
    s->onThread([s] {
        if (s->registration)
            g_dbus_connection_unregister_object(s->bus, s->registration);
        g_main_loop_quit(s->loop);
    });
    s->thread.join();
    // The thread has ended by now, so no onCall can still be using the connection or the state.
    g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
    g_object_unref(s->bus);
    if (s->node)
        g_dbus_node_info_unref(s->node);
    g_main_loop_unref(s->loop);
    g_main_context_unref(s->context);
}

void FakeSettingsPortal::setColorScheme(std::uint32_t colorScheme) {
    // Stored before the signal goes out, so a client that reads again on SettingChanged gets the
    // new value.
    state_->scheme = colorScheme;
    state_->onThread([s = state_.get(), colorScheme] {
        g_dbus_connection_emit_signal(s->bus, nullptr, portalPath, "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(colorScheme)),
                                      nullptr);
        // Flushing here sends the signal out before onThread lets the caller go on.
        g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
    });
}

int FakeSettingsPortal::reads() const { return state_->reads.load(); }

} // namespace TestSupport
