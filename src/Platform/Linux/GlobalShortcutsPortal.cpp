#include "Platform/Linux/GlobalShortcutsPortal.h"

#include "Platform/Linux/GDBusThread.h"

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
    std::unique_ptr<GDBusThread> dbus;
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
        std::string sender = g_dbus_connection_get_unique_name(dbus->bus());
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
            g_dbus_connection_signal_unsubscribe(dbus->bus(), responseSubscription);
        // Subscribed before the call is sent, so the answer cannot come first.
        responseSubscription = g_dbus_connection_signal_subscribe(dbus->bus(), portalName, requestInterface, "Response",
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
        g_dbus_connection_call(dbus->bus(), portalName, portalPath, shortcutsInterface, "CreateSession",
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
        g_dbus_connection_call(dbus->bus(), portalName, portalPath, shortcutsInterface, "BindShortcuts",
                               g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr,
                               onCallDone, this);
    }

    void watchShortcut() {
        auto subscribe = [&](const char* member) {
            // The session is an object path, which an arg0 match would not compare: checked on arrival.
            return g_dbus_connection_signal_subscribe(dbus->bus(), portalName, shortcutsInterface, member, portalPath, nullptr,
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
        g_dbus_connection_signal_unsubscribe(self->dbus->bus(), self->responseSubscription);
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
    // Subscriptions are made by work run on the portal's thread, so their signals arrive there.
    state->dbus = GDBusThread::connect(G_BUS_TYPE_SESSION, address);
    if (!state->dbus)
        return nullptr;
    return std::unique_ptr<GlobalShortcutsPortal>(new GlobalShortcutsPortal(std::move(state)));
}

GlobalShortcutsPortal::GlobalShortcutsPortal(std::unique_ptr<State> state) : state_(std::move(state)) {}

GlobalShortcutsPortal::~GlobalShortcutsPortal() {
    State* state = state_.get();
    // The bus is taken now: the work runs while `dbus` is being reset below.
    state->dbus->run([state, bus = state->dbus->bus()] {
        for (guint* id : {&state->responseSubscription, &state->activatedSubscription, &state->deactivatedSubscription})
            if (*id)
                g_dbus_connection_signal_unsubscribe(bus, *id);
        // Closing the session lets the desktop drop the binding at once.
        if (!state->session.empty())
            g_dbus_connection_call(bus, portalName, state->session.c_str(), "org.freedesktop.portal.Session",
                                   "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    });
    state_->dbus.reset();  // runs the work above, then stops the thread
}

bool GlobalShortcutsPortal::offered(int timeoutMilliseconds) {
    GVariant* reply = g_dbus_connection_call_sync(
        state_->dbus->bus(), portalName, portalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", shortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        timeoutMilliseconds, nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

void GlobalShortcutsPortal::bind(std::string description, std::string preferredTrigger) {
    State* state = state_.get();
    state->dbus->run([state, description = std::move(description), trigger = std::move(preferredTrigger)] {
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
