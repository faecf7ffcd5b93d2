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
// Plasma files the shortcut under the session's token (the application has
// no portal app id): one token at every start and rebind keeps one component.
constexpr const char* sessionToken = "hushwright";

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
    enum class Step { none, creating, listing, binding } step = Step::none;
    // Between an accepted Activated and the next Deactivated: a held key's
    // auto-repeat sends Activated again, which is the same press.
    bool held = false;
    // A binding asked while another runs: started once that one has its outcome.
    std::optional<std::pair<std::string, std::string>> pending;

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
        if (pending) {
            auto [nextDescription, nextTrigger] = std::move(*pending);
            pending.reset();
            start(std::move(nextDescription), std::move(nextTrigger));
        }
    }

    // Another key is offered with a session of its own: the desktop may
    // take a preferred trigger only when the shortcut is registered.
    void start(std::string nextDescription, std::string nextTrigger) {
        if (step != Step::none) {
            pending.emplace(std::move(nextDescription), std::move(nextTrigger));
            return;
        }
        description = std::move(nextDescription);
        trigger = std::move(nextTrigger);
        step = Step::creating;
        if (session.empty())
            return createSession();
        // The token is free again only once the portal has closed the session
        // (it may handle calls on several threads): the new one waits for that.
        closeSession([](GObject* source, GAsyncResult* result, gpointer data) {
            if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
                g_variant_unref(reply);
            static_cast<State*>(data)->createSession();
        });
    }

    void awaitResponse(const std::string& path) {
        if (responseSubscription)
            g_dbus_connection_signal_unsubscribe(dbus->bus(), responseSubscription);
        // Subscribed before the call is sent, so the answer cannot come first.
        responseSubscription = g_dbus_connection_signal_subscribe(dbus->bus(), portalName, requestInterface, "Response",
                                                                  path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  onResponse, this, nullptr);
    }

    // Our one shortcut as the interface lists shortcuts.
    GVariant* shortcutList() const {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(description.c_str()));
        if (!trigger.empty())
            g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", std::string(shortcutID).c_str(), &properties);
        return g_variant_builder_end(&shortcuts);
    }

    // Our shortcut in a Response's `shortcuts`: none when it is not there,
    // else the desktop's description of its keys (may be empty).
    static std::optional<std::string> ours(GVariant* results) {
        std::optional<std::string> bound;
        GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
        if (!shortcuts)
            return bound;
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            if (std::string_view(id) == shortcutID) {
                const gchar* keys = nullptr;
                bound = g_variant_lookup(properties, "trigger_description", "&s", &keys) ? std::string(keys)
                                                                                          : std::string();
            }
            g_variant_unref(properties);
        }
        g_variant_unref(shortcuts);
        return bound;
    }

    // The shortcut goes with the session as well: a desktop that registers
    // shortcuts only from here (Plasma 5.27) binds it without asking, and
    // one that takes them only from BindShortcuts passes the option over.
    void createSession() {
        step = Step::creating;
        const std::string token = newToken();
        awaitResponse(requestPath(token));
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken));
        g_variant_builder_add(&options, "{sv}", "shortcuts", shortcutList());
        g_dbus_connection_call(dbus->bus(), portalName, portalPath, shortcutsInterface, "CreateSession",
                               g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                               callTimeoutMilliseconds, nullptr, onCallDone, this);
    }

    // Whether the session already holds the shortcut (bound with the session,
    // or kept by the desktop from an earlier run).
    void listShortcuts() {
        step = Step::listing;
        const std::string token = newToken();
        awaitResponse(requestPath(token));
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_dbus_connection_call(dbus->bus(), portalName, portalPath, shortcutsInterface, "ListShortcuts",
                               g_variant_new("(oa{sv})", session.c_str(), &options), G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr, onCallDone, this);
    }

    // Only for a shortcut the session does not hold: the desktop may ask the
    // user (Plasma 5.27 opens System Settings at every call).
    void bindShortcut() {
        step = Step::binding;
        const std::string token = newToken();
        awaitResponse(requestPath(token));
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_dbus_connection_call(dbus->bus(), portalName, portalPath, shortcutsInterface, "BindShortcuts",
                               g_variant_new("(o@a(sa{sv})sa{sv})", session.c_str(), shortcutList(), "", &options),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr,
                               onCallDone, this);
    }

    void closeSession(GAsyncReadyCallback closed) {
        g_dbus_connection_call(dbus->bus(), portalName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr, closed,
                               this);
        session.clear();
        held = false;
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
        // A portal without ListShortcuts is asked to bind.
        if (self->step == Step::listing)
            return self->bindShortcut();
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
            const auto bound = ours(results);
            g_variant_unref(results);
            if (self->session.empty())
                return self->finish(Outcome::unavailable);
            self->watchShortcut();
            if (bound)
                return self->finish(Outcome::bound, *bound);
            return self->listShortcuts();
        }
        if (step == Step::listing || step == Step::binding) {
            const auto bound = ours(results);
            g_variant_unref(results);
            if (bound)
                return self->finish(Outcome::bound, *bound);
            if (step == Step::listing)
                return self->bindShortcut();
            return self->finish(Outcome::refused);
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
        const bool activated = std::string_view(member) == "Activated";
        if (activated && self->held)
            return;
        self->held = activated;
        auto& handler = activated ? self->handlers.activated : self->handlers.deactivated;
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
    state->dbus->run([state, description = std::move(description), trigger = std::move(preferredTrigger)]() mutable {
        state->start(std::move(description), std::move(trigger));
    });
}

} // namespace Platform::Linux
