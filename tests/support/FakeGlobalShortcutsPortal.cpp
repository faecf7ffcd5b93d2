/*
 * Runs a GDBus service on one worker thread with its own GMainContext, so a client under test can
 * talk to it as to a desktop. Calls land in onCall, which changes State under its lock, replies
 * with a request path and then emits the Response signal from that path. Registered shortcuts go
 * through registerShortcut into the records that listOf later reads back. The test thread scripts
 * and inspects State under the same lock, and hands signal sending to the worker through onThread.
 * Backend, kept keys and answers are read as a call is handled, so script them before it.
 */
#include "support/FakeGlobalShortcutsPortal.h"
#include "support/OwnBusName.h"

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include <gio/gio.h>

namespace TestSupport {

namespace {

// The order of the interfaces matters: the code registers interfaces[0] at the portal path and
// interfaces[1] at each session path. GDBus checks incoming calls against these signatures before
// onCall runs, so the g_variant_get formats there must match them.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

// Turns a unique bus name into the form used inside request and session paths: ":1.42" becomes
// "1_42", since an object path element may hold neither colons nor dots. A null sender gives an
// empty string.
std::string senderPart(const gchar* sender) {
    std::string part = sender ? sender : "";
    if (!part.empty() && part.front() == ':')
        part.erase(0, 1);
    for (auto& c : part)
        if (c == '.')
            c = '_';
    return part;
}

// Copies the string out, because "&s" only borrows it from `options`. A missing key, or a value
// that is not a string, gives the fallback.
std::string token(GVariant* options, const char* key, const std::string& fallback) {
    const gchar* value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) ? std::string(value) : fallback;
}

} // namespace

// Everything the worker thread and the test thread share. The GLib handles are set in the
// constructor before the thread starts; the fields from `backend` down are guarded by `lock`.
struct FakeGlobalShortcutsPortal::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    // Ids of the exported objects, for the destructor to unregister. Closing a session takes its
    // id out.
    std::vector<guint> registrations;
    std::thread thread;

    std::mutex lock;
    Backend backend = Backend::finalInterface;
    unsigned answer = 0;
    std::string triggerDescription = "Ctrl+Alt+Space";
    // One entry for each registration, so binding the same id twice leaves two entries here but a
    // single one in `held`.
    std::vector<Bound> bound;
    std::map<std::string, std::string> kept;                   // id → the desktop's key for it
    std::map<std::string, std::string> descriptions;           // id → its description
    std::map<std::string, std::vector<std::string>> held;      // session → the ids it holds
    std::vector<Bound> lastOptions;
    std::string lastSession;
    std::vector<std::string> sessionPaths;                     // every session created, in order
    std::map<std::string, guint> open;                         // session path → its object, until Close
    int created = 0, closed = 0, binds = 0;
    // Numbers the fallback tokens. It goes up even when the client sends its own token, because
    // the fallback argument is built before token() looks.
    int serial = 0;

    // Under the lock.
    static std::vector<Bound> shortcutsIn(const std::string& session, GVariant* shortcuts) {
        std::vector<Bound> out;
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        // "@a{sv}" hands over a new reference for each entry, hence the unref in the loop, while
        // the id is borrowed and copied into the Bound.
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            out.push_back({session, id, token(properties, "description", ""), token(properties, "preferred_trigger", "")});
            g_variant_unref(properties);
        }
        return out;
    }
    // Needs the lock. A key already in `kept` survives while the description is replaced: after
    // keep("a", "Meta+A"), binding "a" still reports "Meta+A", whereas an unknown id gets the
    // current triggerDescription.
    void registerShortcut(const Bound& b) {
        bound.push_back(b);
        kept.try_emplace(b.id, triggerDescription);  // a key the desktop holds stays
        descriptions[b.id] = b.description;
        auto& ids = held[b.session];
        if (std::find(ids.begin(), ids.end(), b.id) == ids.end())
            ids.push_back(b.id);
    }
    // Needs the lock, also because operator[] may insert: a session path not seen before gets an
    // empty entry and so an empty list. The returned variant is floating, and the builder in
    // results() takes it over.
    GVariant* listOf(const std::string& session) {
        GVariantBuilder back;
        g_variant_builder_init(&back, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& id : held[session]) {
            GVariantBuilder described;
            g_variant_builder_init(&described, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&described, "{sv}", "description", g_variant_new_string(descriptions[id].c_str()));
            g_variant_builder_add(&described, "{sv}", "trigger_description", g_variant_new_string(kept[id].c_str()));
            g_variant_builder_add(&back, "(s@a{sv})", id.c_str(), g_variant_builder_end(&described));
        }
        return g_variant_builder_end(&back);
    }
    GVariant* results(const std::string& session) {
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "shortcuts", listOf(session));
        return g_variant_builder_end(&results);
    }

    // Consumes the floating `results`. No object is exported at the request path; the signal is
    // merely sent from it, without a destination, so it is broadcast to whoever has a matching
    // subscription.
    void respond(const std::string& requestPath, guint32 response, GVariant* results) {
        g_dbus_connection_emit_signal(bus, nullptr, requestPath.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", response, results), nullptr);
    }

    // Serves both the portal object and the session objects, telling them apart by interface name.
    // It runs on the worker thread, and holds the lock just while touching records, not while
    // replying.
    static void onCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        const std::string who = senderPart(sender);
        // Close is the one method this interface declares, so the method name needs no check.
        if (std::string_view(interface) == "org.freedesktop.portal.Session") {
            {
                std::lock_guard guard(self->lock);
                ++self->closed;
                // The path is free for a new session again, as the real portal unexports it.
                if (auto it = self->open.find(path); it != self->open.end()) {
                    g_dbus_connection_unregister_object(self->bus, it->second);
                    // Without this the destructor would unregister the same id a second time.
                    std::erase(self->registrations, it->second);
                    self->open.erase(it);
                }
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (std::string_view(method) == "CreateSession") {
            GVariant* options = nullptr;
            g_variant_get(parameters, "(@a{sv})", &options);
            std::string request, session;
            {
                std::lock_guard guard(self->lock);
                // Both fallback tokens share one number: a first call without tokens gets a
                // request ending in "r1" and a session ending in "s1".
                const std::string n = std::to_string(++self->serial);
                request = std::string(portalPath) + "/request/" + who + "/" + token(options, "handle_token", "r" + n);
                session = std::string(portalPath) + "/session/" + who + "/" +
                          token(options, "session_handle_token", "s" + n);
                // The real portal cannot export a second session at a path still in use.
                if (self->open.contains(session)) {
                    g_variant_unref(options);
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                               "a session with this token is open");
                    return;
                }
                // Counted after the check above, so a refused CreateSession leaves the counter,
                // the path list and the last session as they were.
                ++self->created;
                self->sessionPaths.push_back(session);
                self->lastSession = session;
                self->lastOptions.clear();
                if (GVariant* shortcuts = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
                    self->lastOptions = shortcutsIn(session, shortcuts);
                    g_variant_unref(shortcuts);
                }
                auto& ids = self->held[session];
                // A path can come back after Close when the client reuses its token; the new
                // session must not inherit the ids of the old one.
                ids.clear();
                // Plasma 5.27 registers what the options carried. The final interface records
                // those options too but registers none of them, and instead gives the session
                // every kept id, in the map's sorted order. That includes ids bound in earlier
                // sessions.
                if (self->backend == Backend::plasma527) {
                    for (const auto& b : self->lastOptions)
                        self->registerShortcut(b);
                } else {
                    for (const auto& [id, keys] : self->kept)
                        ids.push_back(id);
                }
            }
            g_variant_unref(options);
            // The session object, so Close reaches us.
            GError* error = nullptr;
            static const GDBusInterfaceVTable vtable{onCall, nullptr, nullptr, {}};
            // Registered from the worker, whose thread-default context is the fake's own, so calls
            // on the session object are dispatched on the same thread as the portal's. The lock is
            // not held here.
            const guint id = g_dbus_connection_register_object(self->bus, session.c_str(),
                                                               self->node->interfaces[1], &vtable, self, nullptr,
                                                               &error);
            g_clear_error(&error);
            // Zero means the registration failed; then there is nothing to unregister and the path
            // does not count as open.
            if (id) {
                std::lock_guard guard(self->lock);
                self->registrations.push_back(id);
                self->open[session] = id;
            }
            // The method reply goes out before the Response signal. A client that waits for the
            // reply before subscribing can miss the signal, so it has to work out the path from
            // its handle_token beforehand.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            // The handle travels as a plain string, not as a D-Bus object path. Response code 0 is
            // fixed here; the scripted answer applies to BindShortcuts.
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
            self->respond(request, 0, g_variant_builder_end(&results));
            return;
        }
        if (std::string_view(method) == "ListShortcuts") {
            const gchar* session = nullptr;
            GVariant* options = nullptr;
            g_variant_get(parameters, "(&o@a{sv})", &session, &options);
            std::string request;
            GVariant* answer = nullptr;
            {
                std::lock_guard guard(self->lock);
                request = std::string(portalPath) + "/request/" + who + "/" +
                          token(options, "handle_token", "l" + std::to_string(++self->serial));
                // Built under the lock but sent after it is released. The variant stays floating
                // until respond() consumes it.
                answer = self->results(session);
            }
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
            self->respond(request, 0, answer);
            return;
        }
        if (std::string_view(method) == "BindShortcuts") {
            const gchar* session = nullptr;
            GVariant* shortcuts = nullptr;
            const gchar* parent = nullptr;
            GVariant* options = nullptr;
            g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
            std::string request;
            unsigned answer = 0;
            GVariant* results = nullptr;
            {
                std::lock_guard guard(self->lock);
                // Counts refused calls as well, since the answer is chosen further down.
                ++self->binds;
                request = std::string(portalPath) + "/request/" + who + "/" +
                          token(options, "handle_token", "b" + std::to_string(++self->serial));
                // Plasma 5.27 opens System Settings and answers what the session holds.
                answer = self->backend == Backend::plasma527 ? 0 : self->answer;
                // Registers before the results are built, so the list sent back already holds the
                // new shortcuts. With answerBindingWith(1) nothing is registered, and the Response
                // carries 1 with an empty dictionary.
                if (self->backend == Backend::finalInterface && answer == 0)
                    for (const auto& b : shortcutsIn(session, shortcuts))
                        self->registerShortcut(b);
                results = answer == 0 ? self->results(session) : g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
            }
            g_variant_unref(shortcuts);
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
            self->respond(request, answer, results);
            return;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }

    // Just the portal object gets this handler; the session vtable has none, as its interface
    // declares no properties. A null return must come with `error` set.
    static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer) {
        if (std::string_view(name) == "version")
            return g_variant_new_uint32(1);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // Runs `work` on the fake's own thread and waits for it.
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
                // Notifying with the mutex held keeps the waiter from returning, and so from
                // destroying the condition variable, while notify_all still uses it.
                std::lock_guard guard(*c->done);
                *c->finished = true;
                c->changed->notify_all();
                return G_SOURCE_REMOVE;
            },
            &call);
        std::unique_lock guard(done);
        // The predicate covers work that finished before this wait began, as well as spurious
        // wakeups.
        changed.wait(guard, [&] { return finished; });
    }
};

// Connects, exports the portal object, takes the bus name and then starts the worker. Failures
// don't throw: they leave ready_ false and, for the connection, the XML or the registration,
// GLib's message in error_.
FakeGlobalShortcutsPortal::FakeGlobalShortcutsPortal(const std::string& busAddress) : state_(std::make_unique<State>()) {
    auto* s = state_.get();
    s->context = g_main_context_new();
    // GDBus dispatches an object's calls in the context that was thread-default when it was
    // registered. Without this push they would go to the default context, which the worker does
    // not run.
    g_main_context_push_thread_default(s->context);
    GError* error = nullptr;
    s->bus = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (s->bus) {
        s->node = g_dbus_node_info_new_for_xml(introspection, &error);
        static const GDBusInterfaceVTable vtable{State::onCall, State::onProperty, nullptr, {}};
        if (s->node) {
            const guint id = g_dbus_connection_register_object(s->bus, portalPath, s->node->interfaces[0], &vtable, s,
                                                               nullptr, &error);
            if (id)
                s->registrations.push_back(id);
        }
        // The name is requested after the object is exported, so a client that sees the name
        // appear finds the portal behind it.
        if (!s->registrations.empty())
            ready_ = ownBusName(s->bus, "org.freedesktop.portal.Desktop", error_);
    }
    // Must come before the worker starts, since pushing a context also acquires it and one thread
    // at a time can own it. Calls that arrive in between wait until the loop runs.
    g_main_context_pop_thread_default(s->context);
    if (error) {
        error_ = error->message;
        g_clear_error(&error);
    }
    if (!s->bus)
        return;
    s->loop = g_main_loop_new(s->context, FALSE);
    s->thread = std::thread([s] {
        g_main_context_push_thread_default(s->context);
        g_main_loop_run(s->loop);
        g_main_context_pop_thread_default(s->context);
    });
}

// Unregisters and quits on the worker, joins it, and then closes the connection and drops the
// references the loop was using. With no connection there is neither loop nor thread, so the
// context is all there is to release.
FakeGlobalShortcutsPortal::~FakeGlobalShortcutsPortal() {
    auto* s = state_.get();
    if (!s->bus) {
        g_main_context_unref(s->context);
        return;
    }
    s->onThread([s] {
        for (guint id : s->registrations)
            g_dbus_connection_unregister_object(s->bus, id);
        // Quitting from inside the loop matters: a quit that came before g_main_loop_run would be
        // lost, and the join would wait forever.
        g_main_loop_quit(s->loop);
    });
    s->thread.join();
    g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
    g_object_unref(s->bus);
    if (s->node)
        g_dbus_node_info_unref(s->node);
    g_main_loop_unref(s->loop);
    g_main_context_unref(s->context);
}

// Stays in force for later binds until set again, and the Plasma 5.27 backend ignores it.
void FakeGlobalShortcutsPortal::answerBindingWith(unsigned response) {
    std::lock_guard guard(state_->lock);
    state_->answer = response;
}

void FakeGlobalShortcutsPortal::behaveAs(Backend backend) {
    std::lock_guard guard(state_->lock);
    state_->backend = backend;
}

// Replaces a key already held, but keeps a known description; a new id is described by the id
// itself. Sessions that exist already don't gain the id, because their lists are filled at
// CreateSession.
void FakeGlobalShortcutsPortal::keep(const std::string& id, std::string triggerDescription) {
    std::lock_guard guard(state_->lock);
    state_->kept[id] = std::move(triggerDescription);
    state_->descriptions.try_emplace(id, id);
}

int FakeGlobalShortcutsPortal::bindCalls() {
    std::lock_guard guard(state_->lock);
    return state_->binds;
}

std::vector<FakeGlobalShortcutsPortal::Bound> FakeGlobalShortcutsPortal::sessionOptions() {
    std::lock_guard guard(state_->lock);
    return state_->lastOptions;
}

// Affects ids registered from now on that have no kept key; those already in `kept` keep their
// text.
void FakeGlobalShortcutsPortal::describeTriggerAs(std::string description) {
    std::lock_guard guard(state_->lock);
    state_->triggerDescription = std::move(description);
}

std::vector<FakeGlobalShortcutsPortal::Bound> FakeGlobalShortcutsPortal::bindings() {
    std::lock_guard guard(state_->lock);
    return state_->bound;
}

int FakeGlobalShortcutsPortal::sessionsCreated() {
    std::lock_guard guard(state_->lock);
    return state_->created;
}

std::vector<std::string> FakeGlobalShortcutsPortal::sessionPaths() {
    std::lock_guard guard(state_->lock);
    return state_->sessionPaths;
}

int FakeGlobalShortcutsPortal::sessionsClosed() {
    std::lock_guard guard(state_->lock);
    return state_->closed;
}

// An explicit id is sent as given, without a check that it was bound; only a missing session makes
// that case return false early.
bool FakeGlobalShortcutsPortal::emitShortcut(const char* member, const std::string& id) {
    // The last session's, by default the shortcut bound last.
    Bound target;
    {
        std::lock_guard guard(state_->lock);
        if (state_->lastSession.empty())
            return false;
        target.session = state_->lastSession;
        const auto& ids = state_->held[target.session];
        // Prefers the newest registration of any session. When nothing was registered, it falls
        // back to the last id the session holds, such as one set through keep().
        target.id = !state_->bound.empty() ? state_->bound.back().id : !ids.empty() ? ids.back() : std::string();
        if (target.id.empty() && id.empty())
            return false;
    }
    const std::string shortcut = id.empty() ? target.id : id;
    bool sent = false;
    state_->onThread([&] {
        sent = g_dbus_connection_emit_signal(state_->bus, nullptr, portalPath, "org.freedesktop.portal.GlobalShortcuts",
                                             member,
                                             g_variant_new("(ost@a{sv})", target.session.c_str(), shortcut.c_str(),
                                                           guint64(0), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                             nullptr) == TRUE;
        // Flushing puts the signal on the wire before the caller goes on.
        g_dbus_connection_flush_sync(state_->bus, nullptr, nullptr);
    });
    return sent;
}

bool FakeGlobalShortcutsPortal::press(const std::string& id) {
    return emitShortcut("Activated", id);
}

bool FakeGlobalShortcutsPortal::release(const std::string& id) {
    return emitShortcut("Deactivated", id);
}

} // namespace TestSupport
