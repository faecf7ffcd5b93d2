#include "Platform/Linux/GlobalShortcutsPortal.h"

#include <thread>

#include <gio/gio.h>

namespace Platform::Linux {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";
// The portal may wait for the user to confirm the binding; a call itself answers at once.
constexpr int callTimeoutMilliseconds = 5000;

} // namespace

struct GlobalShortcutsPortal::State {
    Handlers handlers;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::thread thread;
    // Portal thread only from here on.
    std::string session;  // the session's object path, once created
    guint responseSubscription = 0;
    guint activatedSubscription = 0;
    guint deactivatedSubscription = 0;
    unsigned tokens = 0;
    std::string description, trigger;
    enum class Step { none, creating, binding } step = Step::none;

    std::string newToken() { return "hushwright" + std::to_string(++tokens); }

    // The portal's request path for a token of ours: the sender's unique name without ':' and with '_' for '.'.
    std::string requestPath(const std::string& token) const {
        std::string sender = g_dbus_connection_get_unique_name(bus);
        if (!sender.empty() && sender.front() == ':')
            sender.erase(0, 1);
        for (auto& c : sender)
            if (c == '.')
                c = '_';
        return std::string(portalPath) + "/request/" + sender + "/" + token;
    }

    void finish(Outcome outcome, const std::string& bound = {}) {
        step = Step::none;
        if (handlers.bindingDone)
            handlers.bindingDone(outcome, bound);
    }

    void awaitResponse(const std::string& path) {
        if (responseSubscription)
            g_dbus_connection_signal_unsubscribe(bus, responseSubscription);
        // Subscribed before the call is sent, so the answer cannot come first.
        responseSubscription = g_dbus_connection_signal_subscribe(bus, portalName, requestInterface, "Response",
                                                                  path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  onResponse, this, nullptr);
    }

    void createSession() {
        step = Step::creating;
        const std::string token = newToken();
        awaitResponse(requestPath(token));
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(newToken().c_str()));
        g_dbus_connection_call(bus, portalName, portalPath, shortcutsInterface, "CreateSession",
                               g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                               callTimeoutMilliseconds, nullptr, onCallDone, this);
    }

    void bindShortcut() {
        step = Step::binding;
        const std::string token = newToken();
        awaitResponse(requestPath(token));
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(description.c_str()));
        if (!trigger.empty())
            g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", std::string(shortcutID).c_str(), &properties);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_dbus_connection_call(bus, portalName, portalPath, shortcutsInterface, "BindShortcuts",
                               g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr,
                               onCallDone, this);
    }

    void watchShortcut() {
        auto subscribe = [&](const char* member) {
            // The session is an object path, which an arg0 match would not compare: checked on arrival.
            return g_dbus_connection_signal_subscribe(bus, portalName, shortcutsInterface, member, portalPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, onShortcut, this, nullptr);
        };
        if (!activatedSubscription)
            activatedSubscription = subscribe("Activated");
        if (!deactivatedSubscription)
            deactivatedSubscription = subscribe("Deactivated");
    }

    static void onCallDone(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<State*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_variant_unref(reply);
            return;  // the answer comes as the request's Response
        }
        g_clear_error(&error);
        self->finish(Outcome::unavailable);
    }

    static void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
            return;
        guint32 response = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &response, &results);
        g_dbus_connection_signal_unsubscribe(self->bus, self->responseSubscription);
        self->responseSubscription = 0;
        const Step step = self->step;
        if (response != 0) {
            g_variant_unref(results);
            return self->finish(step == Step::none ? Outcome::unavailable : Outcome::refused);
        }
        if (step == Step::creating) {
            const gchar* handle = nullptr;
            if (g_variant_lookup(results, "session_handle", "&s", &handle) ||
                g_variant_lookup(results, "session_handle", "&o", &handle))
                self->session = handle;
            g_variant_unref(results);
            if (self->session.empty())
                return self->finish(Outcome::unavailable);
            self->watchShortcut();
            return self->bindShortcut();
        }
        if (step == Step::binding) {
            std::string bound;
            bool found = false;
            if (GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
                GVariantIter iter;
                g_variant_iter_init(&iter, shortcuts);
                const gchar* id = nullptr;
                GVariant* properties = nullptr;
                while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
                    if (std::string_view(id) == shortcutID) {
                        found = true;
                        const gchar* description = nullptr;
                        if (g_variant_lookup(properties, "trigger_description", "&s", &description))
                            bound = description;
                    }
                    g_variant_unref(properties);
                }
                g_variant_unref(shortcuts);
            }
            g_variant_unref(results);
            return self->finish(found ? Outcome::bound : Outcome::refused, bound);
        }
        g_variant_unref(results);
    }

    static void onShortcut(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                           GVariant* parameters, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})")))
            return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get_child(parameters, 0, "&o", &session);
        g_variant_get_child(parameters, 1, "&s", &id);
        if (self->session != session || std::string_view(id) != shortcutID)
            return;
        auto& handler = std::string_view(member) == "Activated" ? self->handlers.activated : self->handlers.deactivated;
        if (handler)
            handler();
    }
};

std::unique_ptr<GlobalShortcutsPortal> GlobalShortcutsPortal::connect(Handlers handlers,
                                                                      const std::optional<std::string>& address) {
    auto state = std::make_unique<State>();
    state->handlers = std::move(handlers);
    state->context = g_main_context_new();
    // Signals are dispatched on the thread-default context current when they are subscribed:
    // every subscription is made on the portal's thread.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    if (address)
        state->bus = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    else
        state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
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
    return std::unique_ptr<GlobalShortcutsPortal>(new GlobalShortcutsPortal(std::move(state)));
}

GlobalShortcutsPortal::GlobalShortcutsPortal(std::unique_ptr<State> state) : state_(std::move(state)) {}

namespace {

// Runs `work` on the portal's thread.
void onPortalThread(GMainContext* context, std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace

GlobalShortcutsPortal::~GlobalShortcutsPortal() {
    State* state = state_.get();
    onPortalThread(state->context, [state] {
        for (guint* id : {&state->responseSubscription, &state->activatedSubscription, &state->deactivatedSubscription})
            if (*id)
                g_dbus_connection_signal_unsubscribe(state->bus, *id);
        // Closing the session lets the desktop drop the binding at once.
        if (!state->session.empty())
            g_dbus_connection_call(state->bus, portalName, state->session.c_str(), "org.freedesktop.portal.Session",
                                   "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(state->bus, nullptr, nullptr);
        g_main_loop_quit(state->loop);
    });
    state->thread.join();
    g_object_unref(state->bus);
    g_main_loop_unref(state->loop);
    g_main_context_unref(state->context);
}

bool GlobalShortcutsPortal::offered(int timeoutMilliseconds) {
    GVariant* reply = g_dbus_connection_call_sync(
        state_->bus, portalName, portalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", shortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        timeoutMilliseconds, nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

void GlobalShortcutsPortal::bind(std::string description, std::string preferredTrigger) {
    State* state = state_.get();
    onPortalThread(state->context, [state, description = std::move(description), trigger = std::move(preferredTrigger)] {
        if (state->step != State::Step::none)
            return;  // one binding at a time; its outcome still comes
        state->description = description;
        state->trigger = trigger;
        if (state->session.empty())
            state->createSession();
        else
            state->bindShortcut();
    });
}

} // namespace Platform::Linux
