#pragma once
// A D-Bus connection whose signals and calls are served by a GLib loop on a thread
// of its own, so nothing it receives waits for the application's main loop.
//
//   auto dbus = GDBusThread::connect(G_BUS_TYPE_SESSION, address, [&](GDBusConnection* bus) {
//       subscription = g_dbus_connection_signal_subscribe(bus, ...);   // dispatched on the thread
//   });
//   dbus->run([&] { ... });   // later work on the same thread
//
// The destructor stops the loop after everything already handed to `run` and joins.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace Platform::Linux {

class GDBusThread final {
public:
    // Connects to `address` (a private bus) or else to the bus of `type`, with the
    // thread's context current, so that signals subscribed in `subscribe` are dispatched
    // on the thread. Null when no connection could be made.
    static std::unique_ptr<GDBusThread> connect(GBusType type, const std::optional<std::string>& address,
                                                const std::function<void(GDBusConnection*)>& subscribe = {});
    ~GDBusThread();
    GDBusThread(const GDBusThread&) = delete;
    GDBusThread& operator=(const GDBusThread&) = delete;

    GDBusConnection* bus() const { return bus_; }
    // Runs `work` on the thread, from inside its loop (never on the caller's thread).
    void run(std::function<void()> work);
    // Asks the bus for the messages that `rule` matches (AddMatch), also those
    // addressed to others when it says eavesdrop='true'; false when refused.
    bool addMatch(const std::string& rule);

private:
    GDBusThread(GMainContext* context, GDBusConnection* bus);
    GMainContext* context_;
    GDBusConnection* bus_;
    GMainLoop* loop_;
    std::thread thread_;
};

} // namespace Platform::Linux
