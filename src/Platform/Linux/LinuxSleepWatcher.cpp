/*
 * Calls a function when the machine is about to sleep, by listening for logind's PrepareForSleep
 * signal on the system bus. start() connects, subscribes and hands the State to the watcher; the
 * signal callback reaches onSleep through a raw pointer to that State.
 */
#include "Platform/SleepWatcher.h"

#include "Platform/Linux/GDBusThread.h"

namespace Platform {

struct SleepWatcher::State {
    std::function<void()> onSleep;
    guint subscription = 0;
    std::unique_ptr<Linux::GDBusThread> dbus;
};

namespace {

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer data) {
    auto* state = static_cast<SleepWatcher::State*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return;
    // g_variant_get writes a gboolean, which is int-sized, so a bool here would be overrun.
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
    // Moving the unique_ptr later leaves the State where it is, so this pointer stays valid in the
    // callback.
    State* raw = state.get();
    state->dbus = Linux::GDBusThread::connect(G_BUS_TYPE_SYSTEM, address, [raw](GDBusConnection* bus) {
        raw->subscription = g_dbus_connection_signal_subscribe(
            bus, nullptr, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onSignal, raw, nullptr);
    });
    if (!state->dbus)
        return nullptr;
    return std::unique_ptr<SleepWatcher>(new SleepWatcher(std::move(state)));
}

SleepWatcher::SleepWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Unsubscribes while state_ is whole; dbus, declared last in State, is then destroyed before
// onSleep.
SleepWatcher::~SleepWatcher() {
    g_dbus_connection_signal_unsubscribe(state_->dbus->bus(), state_->subscription);
}

} // namespace Platform
