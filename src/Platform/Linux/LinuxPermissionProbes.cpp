/*
 * Answers whether the microphone, the accessibility bus, global key listening and synthetic typing
 * are usable in this Linux session, by asking PulseAudio, D-Bus and the X server directly. Each
 * probe opens its own connection and closes it before returning, so no result is cached between
 * calls. A service that cannot be reached counts as a no rather than an error. enableAccessibility
 * is the one that changes something: it sets the desktop setting and the bus property, then
 * reports what accessibilityTrusted reads back.
 */
#include "Platform/PermissionProbes.h"

#include <chrono>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <pulse/pulseaudio.h>

namespace Platform {

namespace {

// Applies to each D-Bus method call; connecting to the bus is not covered by it.
constexpr int busTimeoutMilliseconds = 1000;
// Covers the connection and both queries of the microphone check together.
constexpr auto soundServerTimeout = std::chrono::milliseconds(1500);

// One display connection for the length of a probe; nothing without a display.
class Display {
public:
    Display() : display_(XOpenDisplay(nullptr)) {}
    ~Display() {
        if (display_)
            XCloseDisplay(display_);
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    ::Display* get() const { return display_; }

private:
    ::Display* display_;
};

// Runs `call` on a connection of its own to the session bus; false without
// one. Not the shared bus object: that one follows the first address it saw
// and ends the whole process when the bus goes away.
template <class Call>
bool withBus(Call call) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return false;
    }
    // MESSAGE_BUS_CONNECTION makes GDBus send the Hello that a bus daemon expects before any other
    // call.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    const bool answer = call(bus);
    // Closed explicitly, since this private connection has no other user; an error in closing does
    // not change the answer.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return answer;
}

// org.gnome.desktop.interface's toolkit-accessibility, only where that schema
// and key are installed (GSettings aborts on a missing one).
void setDesktopSwitch() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema)
        return;
    if (g_settings_schema_has_key(schema, "toolkit-accessibility")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        g_settings_set_boolean(settings, "toolkit-accessibility", TRUE);
        // Writes are asynchronous; this waits until they reach the backend, so the change is not
        // lost if the process ends soon.
        g_settings_sync();
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
}

class LinuxPermissionProbes final : public PermissionProbes {
public:
    // Runs a private PulseAudio main loop on the calling thread: wait for the context to be ready,
    // ask for the default source's name, then ask about that source. The callbacks run inside
    // pa_mainloop_dispatch on this same thread, so Query needs no lock. True needs a default
    // source that is not a monitor; a timeout, a failed connection or an empty name gives false.
    bool microphoneAuthorized() override {
        pa_mainloop* loop = pa_mainloop_new();
        if (!loop)
            return false;
        pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Hushwright permission check");
        bool answer = false;
        if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            // A sink's monitor, the server's fallback default source, is never a microphone.
            struct Query {
                bool done = false;
                bool hasSource = false;
                std::string source;
            } query;
            pa_operation* operation = nullptr;
            bool askedSource = false;
            const auto deadline = std::chrono::steady_clock::now() + soundServerTimeout;
            while (!query.done && std::chrono::steady_clock::now() < deadline) {
                const pa_context_state_t state = pa_context_get_state(context);
                if (!PA_CONTEXT_IS_GOOD(state))
                    break;
                // A non-null operation marks the first query as sent, so later turns do not send
                // it again.
                if (state == PA_CONTEXT_READY && !operation) {
                    operation = pa_context_get_server_info(
                        context,
                        [](pa_context*, const pa_server_info* info, void* data) {
                            auto* q = static_cast<Query*>(data);
                            if (info && info->default_source_name && *info->default_source_name)
                                q->source = info->default_source_name;
                            else
                                q->done = true;
                        },
                        &query);
                    if (!operation)
                        break;
                }
                // askedSource limits this to one turn, as source stays set while the second reply
                // is awaited. The first operation is released before its pointer is reused.
                if (!query.source.empty() && !askedSource) {
                    askedSource = true;
                    pa_operation_unref(operation);
                    operation = pa_context_get_source_info_by_name(
                        context, query.source.c_str(),
                        [](pa_context*, const pa_source_info* info, int eol, void* data) {
                            auto* q = static_cast<Query*>(data);
                            // eol is nonzero after the last entry and also on failure; in the
                            // latter case hasSource is still false.
                            if (eol)
                                q->done = true;
                            else if (info)
                                q->hasSource = info->monitor_of_sink == PA_INVALID_INDEX;
                        },
                        &query);
                    if (!operation)
                        break;
                }
                // Wait at most 50 ms per turn, so the deadline is kept.
                if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 ||
                    pa_mainloop_dispatch(loop) < 0)
                    break;
            }
            // Both are needed: if the deadline falls between the source entry and its end marker,
            // the answer is false.
            answer = query.done && query.hasSource;
            if (operation) {
                // Cancelled while query still exists, so no late callback writes to it.
                pa_operation_cancel(operation);
                pa_operation_unref(operation);
            }
            pa_context_disconnect(context);
        }
        if (context)
            pa_context_unref(context);
        pa_mainloop_free(loop);
        return answer;
    }

    bool accessibilityTrusted() override {
        return withBus([](GDBusConnection* bus) {
            GError* error = nullptr;
            // The reply is a tuple holding one variant, which is unpacked before its type is
            // checked; g_variant_get_boolean accepts only a boolean.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, busTimeoutMilliseconds, nullptr, &error);
            bool enabled = false;
            if (reply) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
                    enabled = g_variant_get_boolean(value);
                if (value)
                    g_variant_unref(value);
                g_variant_unref(reply);
            }
            g_clear_error(&error);
            return enabled;
        });
    }

    bool enableAccessibility() override {
        // The desktop's own switch first: GNOME shows it in its settings and keeps it across logins.
        setDesktopSwitch();
        withBus([](GDBusConnection* bus) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
                G_DBUS_CALL_FLAGS_NONE, busTimeoutMilliseconds, nullptr, &error);
            const bool set = reply != nullptr;
            if (reply)
                g_variant_unref(reply);
            g_clear_error(&error);
            return set;
        });
        // The result of the Set call is not used: the property is read back, so the answer is the
        // state the bus now reports.
        return accessibilityTrusted();
    }

    bool listenPreflight() override {
        Display display;
        if (!display.get())
            return false;
        int opcode = 0, event = 0, errorBase = 0;
        if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &errorBase))
            return false;
        // In: the version this client asks for, 2.0. Out: the one the server supports, so an
        // answer with major 1 fails the test.
        int major = 2, minor = 0;
        if (XIQueryVersion(display.get(), &major, &minor) != Success || major < 2)
            return false;
        // Raw key events on the root window need XInput 2.0; selecting them never needs a grant.
        return true;
    }

    bool postingAvailable() override {
        Display display;
        if (!display.get())
            return false;
        int event = 0, error = 0, major = 0, minor = 0;
        return XTestQueryExtension(display.get(), &event, &error, &major, &minor);
    }
};

} // namespace

std::unique_ptr<PermissionProbes> makePermissionProbes() {
    return std::make_unique<LinuxPermissionProbes>();
}

} // namespace Platform
