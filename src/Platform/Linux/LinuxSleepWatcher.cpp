#include "Platform/SleepWatcher.h"

#include <thread>

#include <gio/gio.h>

namespace Platform {

struct SleepWatcher::State {
    std::function<void()> onSleep;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    std::thread thread;
};

namespace {

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer data) {
    auto* state = static_cast<SleepWatcher::State*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return;
    gboolean going = FALSE;
    g_variant_get(parameters, "(b)", &going);
    // Only the start of a sleep matters; the wake-up is not an event here.
    if (going && state->onSleep)
        state->onSleep();
}

} // namespace

std::unique_ptr<SleepWatcher> SleepWatcher::start(std::function<void()> onSleep,
                                                  const std::optional<std::string>& address) {
    auto state = std::make_unique<State>();
    state->onSleep = std::move(onSleep);
    state->context = g_main_context_new();
    // The connection's signals are dispatched on the thread-default context current when it is made.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    if (address) {
        state->bus = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    } else {
        state->bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    }
    if (state->bus)
        state->subscription = g_dbus_connection_signal_subscribe(
            state->bus, nullptr, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, state.get(), nullptr);
    g_main_context_pop_thread_default(state->context);
    g_clear_error(&error);
    if (!state->bus) {
        g_main_context_unref(state->context);
        return nullptr;
    }
    state->loop = g_main_loop_new(state->context, FALSE);
    State* raw = state.get();
    state->thread = std::thread([raw] {
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    return std::unique_ptr<SleepWatcher>(new SleepWatcher(std::move(state)));
}

SleepWatcher::SleepWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

SleepWatcher::~SleepWatcher() {
    g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
    // Quit from inside the loop, so a run that has not started yet cannot miss it.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        state_->loop, nullptr);
    g_source_attach(quit, state_->context);
    g_source_unref(quit);
    state_->thread.join();
    g_object_unref(state_->bus);
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

} // namespace Platform
