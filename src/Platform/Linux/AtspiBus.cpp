#include "Platform/Linux/AtspiBus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Platform::Atspi {

namespace {

constexpr int addressTimeoutMs = 1000;
constexpr const char* nullPath = "/org/a11y/atspi/null";

GDBusConnection* connectTo(const char* address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return connection;
}

// Our own connection to the accessibility bus, not libatspi's: libatspi keeps
// one bus for the life of the process (a restarted bus or another session's
// is never reached, and its exit and init do not recover), and after each
// call outside a loop it dispatches the events that came meanwhile, whose
// handlers call again from inside that dispatch — with GTK's bursts of state
// events that hung the caller. Here calls only wait for their own reply: no
// signal is subscribed, nothing else is dispatched.

// The address of the session's accessibility bus, asked of its launcher
// (started by activation when none runs yet); empty when there is none.
std::string accessibilityBusAddress(const char* sessionAddress) {
    GDBusConnection* session = connectTo(sessionAddress);
    if (!session)
        return {};
    GError* error = nullptr;
    Reply reply(g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                            nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, addressTimeoutMs,
                                            nullptr, &error));
    g_clear_error(&error);
    std::string address;
    if (reply) {
        const gchar* text = nullptr;
        g_variant_get(reply.v, "(&s)", &text);
        address = text ? text : "";
    }
    g_dbus_connection_close_sync(session, nullptr, nullptr);
    g_object_unref(session);
    return address;
}

struct Question {
    const char* interface;
    const char* member; // a method of `interface`, or its property when `property`
    bool property;
    const char* type;   // the method's reply, or the property's value
};

constexpr Question questions[askCount] = {
    {accessibleInterface, "GetRole", false, "(u)"},
    {accessibleInterface, "Parent", true, "(so)"},
    {accessibleInterface, "GetState", false, "(au)"},
    {accessibleInterface, "GetInterfaces", false, "(as)"},
    {accessibleInterface, "GetChildren", false, "(a(so))"},
    {textInterface, "CharacterCount", true, "i"},
    {textInterface, "GetNSelections", false, "(i)"},
    {textInterface, "GetSelection", false, "(ii)"}, // the first one
    {textInterface, "CaretOffset", true, "i"},
    {accessibleInterface, "Name", true, "s"},
    // Of the bus itself, about the application's connection.
    {"org.freedesktop.DBus", "GetConnectionUnixProcessID", false, "(u)"},
};

// `ask` of `a` as a call: whom it goes to, what it asks, what it answers.
struct Request {
    Ref to;
    const char* interface;
    const char* method;
    GVariant* arguments;
    const char* replyType;
};

Request requestOf(const Ref& a, Ask ask) {
    const auto& q = questions[static_cast<std::size_t>(ask)];
    if (ask == Ask::process)
        return {Ref{a.bus, q.interface, "/org/freedesktop/DBus"}, q.interface, q.member,
                g_variant_new("(s)", a.name.c_str()), q.type};
    if (q.property)
        return {a, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", q.interface, q.member),
                "(v)"};
    return {a, q.interface, q.member, ask == Ask::selection ? g_variant_new("(i)", 0) : nullptr, q.type};
}

// `ask` of `a` in a call of its own.
Reply askAlone(const Ref& a, Ask ask, int timeoutMs) {
    const auto c = requestOf(a, ask);
    return call(c.to, c.interface, c.method, c.arguments, c.replyType, timeoutMs);
}

// The calling thread's current hold, if any.
thread_local std::weak_ptr<ReadMemo> heldReads;

Reply& slotOf(ReadMemo::Answers& answers, Ask ask) { return answers.replies[static_cast<std::size_t>(ask)]; }

Ref childAt(const Ref& a, int i, int timeoutMs = lookupTimeoutMs) {
    auto reply = call(a, accessibleInterface, "GetChildAtIndex", g_variant_new("(i)", i), "((so))", timeoutMs);
    if (!reply)
        return {};
    auto reference = reply.child(0);
    return referenced(a, reference.v);
}

int childCount(const Ref& a, int timeoutMs = lookupTimeoutMs) {
    return intProperty(a, accessibleInterface, "ChildCount", timeoutMs).value_or(0);
}

} // namespace

std::shared_ptr<AccessibilityBus> currentBus() {
    static std::mutex mutex;
    static std::shared_ptr<AccessibilityBus> bus;
    std::lock_guard lock(mutex);
    std::string session, address;
    if (const char* fixed = std::getenv("AT_SPI_BUS_ADDRESS"); fixed && *fixed) {
        session = std::string("at-spi:") + fixed;
        address = fixed;
    } else {
        GError* error = nullptr;
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        if (!found) {
            bus.reset();
            return nullptr;
        }
        session = found;
        g_free(found);
    }
    if (bus && bus->session == session && !g_dbus_connection_is_closed(bus->connection))
        return bus;
    bus.reset();
    if (address.empty())
        address = accessibilityBusAddress(session.c_str());
    if (address.empty())
        return nullptr;
    GDBusConnection* connection = connectTo(address.c_str());
    if (!connection)
        return nullptr;
    // The registry, which holds the desktop's list of applications, is started
    // on demand; a fresh bus may not run it yet, and a lookup's short time-out
    // would not cover its start.
    GError* error = nullptr;
    Reply started(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "StartServiceByName",
                                              g_variant_new("(su)", registryName, 0u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, addressTimeoutMs, nullptr, &error));
    g_clear_error(&error);
    bus = std::make_shared<AccessibilityBus>();
    bus->connection = connection;
    bus->session = session;
    return bus;
}

Ref desktopOf(std::shared_ptr<AccessibilityBus> bus) {
    if (!bus)
        return {};
    return Ref{std::move(bus), registryName, rootPath};
}

std::atomic<std::uint64_t> roundTripCount{0};
std::atomic<std::uint64_t> waitCount{0};
std::atomic<std::uint64_t> timeoutCount{0};

bool timedOut(const GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }

namespace {

// How long the question left for a silent application waits for its answer.
constexpr int silenceProbeTimeoutMs = 30000;

// The question left waiting for a silent application: its root's role.
std::unique_ptr<Batch> probeOf(AccessibilityBus& bus, const std::string& name) {
    auto probe = std::make_unique<Batch>();
    // The batch holds the bus it asks on, and the bus holds the probe: a plain reference breaks the ring.
    probe->add(std::shared_ptr<AccessibilityBus>(std::shared_ptr<AccessibilityBus>(), &bus), name, rootPath,
               accessibleInterface, "GetRole", nullptr, "(u)", silenceProbeTimeoutMs);
    probe->send(true);
    return probe;
}

} // namespace

AccessibilityBus::~AccessibilityBus() {
    silent.clear();
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

bool stillSilent(AccessibilityBus& bus, const std::string& name) {
    const auto it = bus.silent.find(name);
    if (it == bus.silent.end())
        return false;
    if (!it->second->ready())
        return true;
    if (it->second->finish().front()) {
        bus.silent.erase(it);
        return false;
    }
    it->second = probeOf(bus, name);
    return true;
}

void fellSilent(AccessibilityBus& bus, const std::string& name) {
    // The registry and the bus itself are no application: without them nothing can be read anyway.
    if (name == registryName || name == "org.freedesktop.DBus" || bus.silent.contains(name))
        return;
    bus.silent.emplace(name, probeOf(bus, name));
}

Reply call(const std::shared_ptr<AccessibilityBus>& bus, const std::string& name, const std::string& path,
           const char* interface, const char* method, GVariant* arguments, const char* replyType, int timeoutMs) {
    if (!bus) {
        if (arguments)
            g_variant_unref(g_variant_ref_sink(arguments));
        return {};
    }
    if (stillSilent(*bus, name)) {
        if (arguments)
            g_variant_unref(g_variant_ref_sink(arguments));
        return {};
    }
    roundTripCount.fetch_add(1, std::memory_order_relaxed);
    waitCount.fetch_add(1, std::memory_order_relaxed);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus->connection, name.c_str(), path.c_str(), interface, method,
                                                  arguments, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
    if (timedOut(error)) {
        timeoutCount.fetch_add(1, std::memory_order_relaxed);
        if (timeoutMs <= lookupTimeoutMs)
            fellSilent(*bus, name);
    }
    g_clear_error(&error);
    return Reply(reply);
}

Reply call(const Ref& a, const char* interface, const char* method, GVariant* arguments, const char* replyType,
           int timeoutMs) {
    return call(a.bus, a.name, a.path, interface, method, arguments, replyType, timeoutMs);
}

Reply propertyValue(const Reply& reply, const char* type) {
    if (!reply)
        return {};
    GVariant* value = nullptr;
    g_variant_get(reply.v, "(v)", &value);
    Reply out(value);
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE(type)))
        return {};
    return out;
}

std::size_t put(Batch& batch, const Ref& a, Ask ask, int timeoutMs) {
    const auto c = requestOf(a, ask);
    return batch.add(c.to, c.interface, c.method, c.arguments, c.replyType, timeoutMs);
}

Reply answerIn(Ask ask, Reply reply) {
    const auto& q = questions[static_cast<std::size_t>(ask)];
    return q.property ? propertyValue(reply, q.type) : std::move(reply);
}

// The registry's root is the desktop: its role needs no asking.
bool isDesktop(const Ref& a) { return a.name == registryName && a.path == rootPath; }

// The connection behind `a`'s application, as the bus knows it.
Ref connectionOf(const Ref& a) { return Ref{a.bus, a.name, {}}; }

std::shared_ptr<ReadMemo> holdMemo() {
    if (auto held = heldReads.lock())
        return held;
    auto made = std::make_shared<ReadMemo>();
    heldReads = made;
    return made;
}

// The current hold with the replies of what it sent ahead in.
std::shared_ptr<ReadMemo> settledMemo() {
    auto memo = heldReads.lock();
    if (memo)
        memo->settle();
    return memo;
}

FreshReads::FreshReads() : outer_(heldReads.lock()), own_(std::make_shared<ReadMemo>()) { heldReads = own_; }

FreshReads::~FreshReads() { heldReads = outer_; }

ReadMemo::Answers* remembered(const Ref& a) {
    auto memo = settledMemo();
    if (!memo || !a.bus)
        return nullptr;
    // The hold's owner keeps the memo, and std::map keeps its nodes in place.
    return &memo->objects[keyOf(a)];
}

// The hold's answer to `ask` of `a`, else asked now and kept for the hold.
Reply answer(const Ref& a, Ask ask, int timeoutMs) {
    auto* memo = remembered(a);
    if (memo && slotOf(*memo, ask))
        return slotOf(*memo, ask).share();
    Reply reply = answerIn(ask, askAlone(a, ask, timeoutMs));
    if (memo && reply)
        slotOf(*memo, ask) = reply.share();
    return reply;
}

// Puts the questions of `asks` the hold has no answer to yet in one batch,
// the answers kept in the hold; nothing without a hold.
void prefetch(const std::vector<std::pair<Ref, Ask>>& asks, int timeoutMs) {
    auto memo = settledMemo();
    if (!memo)
        return;
    Batch batch;
    struct Sent {
        ReadMemo::Answers* answers;
        Ask ask;
        std::size_t index;
    };
    std::vector<Sent> sent;
    for (const auto& [a, ask] : asks) {
        auto* answers = remembered(a);
        if (!answers || slotOf(*answers, ask) || (ask == Ask::role && isDesktop(a)))
            continue;
        sent.push_back({answers, ask, put(batch, a, ask, timeoutMs)});
    }
    // A single question waits for its own read.
    if (sent.size() < 2)
        return;
    auto replies = batch.run();
    for (const auto& one : sent)
        if (auto reply = answerIn(one.ask, std::move(replies[one.index])))
            slotOf(*one.answers, one.ask) = std::move(reply);
}

// The questions of `asks` to each of `objects`, as above.
void prefetch(const std::vector<Ref>& objects, std::initializer_list<Ask> asks, int timeoutMs) {
    std::vector<std::pair<Ref, Ask>> pairs;
    for (const auto& a : objects)
        for (Ask ask : asks)
            pairs.emplace_back(a, ask);
    prefetch(pairs, timeoutMs);
}

// The answers to `asks` of `a`, those the hold has not read yet asked in one wait.
std::vector<Reply> answersOf(const Ref& a, std::initializer_list<Ask> asks, int timeoutMs) {
    std::vector<Reply> out;
    if (heldReads.lock()) {
        prefetch({a}, asks, timeoutMs);
        for (Ask ask : asks)
            out.push_back(answer(a, ask, timeoutMs));
        return out;
    }
    Batch batch;
    for (Ask ask : asks)
        put(batch, a, ask, timeoutMs);
    auto replies = batch.run();
    auto ask = asks.begin();
    for (auto& reply : replies)
        out.push_back(answerIn(*ask++, std::move(reply)));
    return out;
}

// Sends the questions of `asks` the hold has no answer to yet, and `textEnd`'s
// text of `field`, without waiting: the replies come in while the hold's
// reads go on, and the first read that needs one waits for them all.
void sendAhead(const std::vector<std::pair<Ref, Ask>>& asks, const Ref& field, std::optional<int> textEnd) {
    auto memo = settledMemo();
    if (!memo)
        return;
    auto batch = std::make_unique<Batch>();
    std::vector<ReadMemo::Sent> sent;
    std::set<std::pair<ReadMemo::Key, Ask>> seen;
    for (const auto& [a, ask] : asks) {
        if (!a.bus || !seen.emplace(keyOf(a), ask).second || (ask == Ask::role && isDesktop(a)))
            continue;
        const auto known = memo->objects.find(keyOf(a));
        if (known != memo->objects.end() && slotOf(known->second, ask))
            continue;
        sent.push_back({keyOf(a), ask, 0, put(*batch, a, ask, lookupTimeoutMs)});
    }
    if (field.bus && textEnd)
        sent.push_back({keyOf(field), std::nullopt, *textEnd,
                        batch->add(field, textInterface, "GetText", g_variant_new("(ii)", 0, *textEnd), "(s)",
                                   lookupTimeoutMs)});
    if (sent.empty())
        return;
    batch->send();
    memo->ahead = std::move(batch);
    memo->sentAhead = std::move(sent);
}

// A property's value, none when it cannot be read or has another type.
Reply property(const Ref& a, const char* interface, const char* name, const char* type, int timeoutMs) {
    return propertyValue(call(a, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                              "(v)", timeoutMs),
                         type);
}

std::optional<int> intProperty(const Ref& a, const char* interface, const char* name, int timeoutMs) {
    auto value = property(a, interface, name, "i", timeoutMs);
    if (!value)
        return std::nullopt;
    return g_variant_get_int32(value.v);
}

std::optional<std::string> stringProperty(const Ref& a, const char* interface, const char* name, int timeoutMs) {
    auto value = property(a, interface, name, "s", timeoutMs);
    if (!value)
        return std::nullopt;
    return std::string(g_variant_get_string(value.v, nullptr));
}

// An "(so)" reference as an object on `from`'s bus; the null object is none.
Ref referenced(const Ref& from, GVariant* reference) {
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reference, "(&s&o)", &name, &path);
    if (!path || std::strcmp(path, nullPath) == 0)
        return {};
    return Ref{from.bus, name && *name ? name : from.name, path};
}

std::optional<std::string> stringReply(const Ref& a, const char* interface, const char* method,
                                       GVariant* arguments, int timeoutMs) {
    auto reply = call(a, interface, method, arguments, "(s)", timeoutMs);
    if (!reply)
        return std::nullopt;
    const gchar* text = nullptr;
    g_variant_get(reply.v, "(&s)", &text);
    return std::string(text ? text : "");
}

std::optional<int> intReply(const Ref& a, const char* interface, const char* method, GVariant* arguments,
                            int timeoutMs) {
    auto reply = call(a, interface, method, arguments, "(i)", timeoutMs);
    if (!reply)
        return std::nullopt;
    gint32 n = 0;
    g_variant_get(reply.v, "(i)", &n);
    return n;
}

bool boolReply(const Ref& a, const char* interface, const char* method, GVariant* arguments, int timeoutMs) {
    auto reply = call(a, interface, method, arguments, "(b)", timeoutMs);
    if (!reply)
        return false;
    gboolean done = FALSE;
    g_variant_get(reply.v, "(b)", &done);
    return done;
}

// The states in a GetState reply, as bits numbered by AtspiStateType.
std::optional<std::uint64_t> statesFrom(const Reply& reply) {
    if (!reply)
        return std::nullopt;
    auto words = reply.child(0);
    gsize n = 0;
    const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words.v, &n, sizeof(guint32)));
    std::uint64_t states = 0;
    if (n > 0)
        states = bits[0];
    if (n > 1)
        states |= static_cast<std::uint64_t>(bits[1]) << 32;
    return states;
}

std::optional<TextInterfaces> interfacesFrom(const Reply& reply) {
    if (!reply)
        return std::nullopt;
    TextInterfaces offered;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply.v, "(as)", &names);
    while (g_variant_iter_next(names, "&s", &name)) {
        offered.text = offered.text || std::strcmp(name, textInterface) == 0;
        offered.editable = offered.editable || std::strcmp(name, editableTextInterface) == 0;
    }
    g_variant_iter_free(names);
    return offered;
}

// An "i" value or an "(i)" reply.
std::optional<int> intFrom(const Reply& reply) {
    if (!reply)
        return std::nullopt;
    if (g_variant_is_of_type(reply.v, G_VARIANT_TYPE_INT32))
        return g_variant_get_int32(reply.v);
    gint32 n = 0;
    g_variant_get(reply.v, "(i)", &n);
    return n;
}

// A "(ii)" selection reply as a span, start before end.
std::optional<EditableTextField::Span> spanFrom(const Reply& range) {
    if (!range)
        return std::nullopt;
    gint32 start = 0, end = 0;
    g_variant_get(range.v, "(ii)", &start, &end);
    return EditableTextField::Span{std::min(start, end), std::max(start, end)};
}

// The object's states as bits numbered by AtspiStateType; none when unread.
std::optional<std::uint64_t> statesOf(const Ref& a, int timeoutMs) {
    return statesFrom(answer(a, Ask::states, timeoutMs));
}

bool has(std::optional<std::uint64_t> states, AtspiStateType state) {
    return states && (*states >> state & 1);
}

bool hasState(const Ref& a, AtspiStateType state, int timeoutMs) {
    return has(statesOf(a, timeoutMs), state);
}

std::optional<AtspiRole> roleOf(const Ref& a, int timeoutMs) {
    if (a && isDesktop(a))
        return ATSPI_ROLE_DESKTOP_FRAME;
    auto reply = answer(a, Ask::role, timeoutMs);
    if (!reply)
        return std::nullopt;
    guint32 role = 0;
    g_variant_get(reply.v, "(u)", &role);
    return static_cast<AtspiRole>(role);
}

Ref parentOf(const Ref& a, bool& ok, int timeoutMs) {
    auto value = answer(a, Ask::parent, timeoutMs);
    ok = static_cast<bool>(value);
    return value ? referenced(a, value.v) : Ref{};
}

// The first `limit` children of `a`, the null ones left out: the whole list in
// one call where the application gives it, else one call a child. An object
// that manages its descendants (a long list or table) may hold more than is
// worth sending at once: it is asked child by child.
std::vector<Ref> childrenOf(const Ref& a, int limit, bool managesDescendants) {
    auto* memo = remembered(a);
    if (memo && memo->children)
        return *memo->children;
    std::vector<Ref> children;
    bool listed = false;
    auto held = heldReads.lock();
    const ReadMemo::Key application = keyOf(connectionOf(a));
    if (a && !managesDescendants && !(held && held->withoutChildList.contains(application))) {
        if (auto reply = answer(a, Ask::children, lookupTimeoutMs)) {
            listed = true;
            auto list = reply.child(0);
            const gsize n = std::min<gsize>(g_variant_n_children(list.v), static_cast<gsize>(limit));
            for (gsize i = 0; i < n; ++i) {
                auto reference = list.child(i);
                if (auto child = referenced(a, reference.v))
                    children.push_back(std::move(child));
            }
        } else if (held) {
            held->withoutChildList.insert(application);
        }
    }
    if (!listed) {
        const int n = std::min(childCount(a), limit);
        for (int i = 0; i < n; ++i)
            if (auto child = childAt(a, i))
                children.push_back(std::move(child));
    }
    if (memo)
        memo->children = children;
    return children;
}

std::optional<TextInterfaces> textInterfacesOf(const Ref& a, int timeoutMs) {
    return interfacesFrom(answer(a, Ask::interfaces, timeoutMs));
}

std::optional<std::int32_t> processOf(const Ref& a, int timeoutMs) {
    auto reply = answer(connectionOf(a), Ask::process, timeoutMs);
    if (!reply)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.v, "(u)", &pid);
    return static_cast<std::int32_t>(pid);
}

bool shown(std::optional<std::uint64_t> states) {
    return has(states, ATSPI_STATE_SHOWING) || has(states, ATSPI_STATE_VISIBLE);
}

} // namespace Platform::Atspi
