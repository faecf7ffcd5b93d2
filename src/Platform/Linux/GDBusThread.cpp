#include "Platform/Linux/GDBusThread.h"

namespace Platform::Linux {

std::unique_ptr<GDBusThread> GDBusThread::connect(GBusType type, const std::optional<std::string>& address,
                                                  const std::function<void(GDBusConnection*)>& subscribe) {
    GMainContext* context = g_main_context_new();
    // The connection's signals are dispatched on the thread-default context current when
    // they are subscribed.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (address)
        bus = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    else
        bus = g_bus_get_sync(type, nullptr, &error);
    if (bus && subscribe)
        subscribe(bus);
    g_main_context_pop_thread_default(context);
    g_clear_error(&error);
    if (!bus) {
        g_main_context_unref(context);
        return nullptr;
    }
    return std::unique_ptr<GDBusThread>(new GDBusThread(context, bus));
}

GDBusThread::GDBusThread(GMainContext* context, GDBusConnection* bus)
    : context_(context), bus_(bus), loop_(g_main_loop_new(context, FALSE)) {
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

void GDBusThread::run(std::function<void()> work) {
    // An idle source, not g_main_context_invoke: that would run the work on the caller's
    // thread while the loop has not taken the context yet.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_attach(source, context_);
    g_source_unref(source);
}

GDBusThread::~GDBusThread() {
    // Quit from inside the loop, so a run that has not started yet cannot miss it.
    run([loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool GDBusThread::addMatch(const std::string& rule) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule.c_str()),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (reply)
        g_variant_unref(reply);
    const bool added = error == nullptr;
    g_clear_error(&error);
    return added;
}

} // namespace Platform::Linux
