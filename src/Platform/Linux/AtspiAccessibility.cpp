#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/AtspiWorkspace.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11RunningApplications.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <atspi/atspi-constants.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unistd.h>
#include <unicode/unistr.h>
#include <utility>
#include <vector>

namespace Platform {

namespace {

constexpr int searchDepth = 40;
constexpr int searchNodes = 4000;
constexpr int lookupTimeoutMs = 250;
constexpr int addressTimeoutMs = 1000;

constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* nullPath = "/org/a11y/atspi/null";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* textInterface = "org.a11y.atspi.Text";
constexpr const char* editableTextInterface = "org.a11y.atspi.EditableText";
constexpr const char* applicationInterface = "org.a11y.atspi.Application";

// One reply, released with it.
struct Reply {
    GVariant* v = nullptr;
    Reply() = default;
    explicit Reply(GVariant* value) : v(value) {}
    Reply(Reply&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
    Reply& operator=(Reply&& o) noexcept {
        std::swap(v, o.v);
        return *this;
    }
    ~Reply() {
        if (v)
            g_variant_unref(v);
    }
    explicit operator bool() const { return v != nullptr; }
    Reply child(gsize i) const { return Reply(g_variant_get_child_value(v, i)); }
    Reply share() const { return Reply(v ? g_variant_ref(v) : nullptr); }
};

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
struct AccessibilityBus {
    GDBusConnection* connection = nullptr;
    std::string session; // what it was found through
    // By the applications' unique names, which the bus never gives another
    // connection while it runs: a process that took an old one's pid learns afresh.
    InsertionLengths insertionLengths;
    ~AccessibilityBus() {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};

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

// The accessibility bus of the session this process is in now. A bus that
// went away (its service restarted) or belongs to another session than the
// one the environment names (a second desktop) is left for a fresh one.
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

// An accessible object: its application's name on the bus and its path.
struct Ref {
    std::shared_ptr<AccessibilityBus> bus;
    std::string name, path;
    explicit operator bool() const { return bus != nullptr; }
    bool operator==(const Ref& o) const { return bus == o.bus && name == o.name && path == o.path; }
};

Ref desktopOf(std::shared_ptr<AccessibilityBus> bus) {
    if (!bus)
        return {};
    return Ref{std::move(bus), registryName, rootPath};
}

// Which of the text interfaces the object offers.
struct TextInterfaces {
    bool text = false, editable = false;
};

std::atomic<std::uint64_t> roundTripCount{0};
std::atomic<std::uint64_t> waitCount{0};

Reply call(const std::shared_ptr<AccessibilityBus>& bus, const std::string& name, const std::string& path,
           const char* interface, const char* method, GVariant* arguments, const char* replyType, int timeoutMs) {
    if (!bus) {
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
    g_clear_error(&error);
    return Reply(reply);
}

Reply call(const Ref& a, const char* interface, const char* method, GVariant* arguments, const char* replyType,
           int timeoutMs) {
    return call(a.bus, a.name, a.path, interface, method, arguments, replyType, timeoutMs);
}

// Calls sent at once, their replies awaited together: the other programs
// answer them in one go instead of one wait each. The replies come to a
// context of the batch's own, where nothing else is dispatched; between
// send() and finish() they come in while the caller does other work.
class Batch {
public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
        if (context_) {
            // Sent and never awaited: nobody wants the replies, but their slots are ours.
            g_cancellable_cancel(cancellable_);
            while (remaining_ > 0)
                g_main_context_iteration(context_, TRUE);
            g_main_context_unref(context_);
        }
        g_object_unref(cancellable_);
        for (auto& c : calls_)
            if (c.arguments)
                g_variant_unref(g_variant_ref_sink(c.arguments));
    }

    // The index of its reply in what finish() gives.
    std::size_t add(const std::shared_ptr<AccessibilityBus>& bus, std::string name, std::string path,
                    const char* interface, const char* method, GVariant* arguments, const char* replyType,
                    int timeoutMs) {
        calls_.push_back({bus, std::move(name), std::move(path), interface, method, arguments, replyType, timeoutMs});
        return calls_.size() - 1;
    }
    std::size_t add(const Ref& a, const char* interface, const char* method, GVariant* arguments,
                    const char* replyType, int timeoutMs) {
        return add(a.bus, a.name, a.path, interface, method, arguments, replyType, timeoutMs);
    }
    std::size_t size() const { return calls_.size(); }

    void send() {
        slots_ = std::vector<Slot>(calls_.size());
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            auto& c = calls_[i];
            if (!c.bus)
                continue;
            roundTripCount.fetch_add(1, std::memory_order_relaxed);
            ++remaining_;
            slots_[i].remaining = &remaining_;
            g_dbus_connection_call(c.bus->connection, c.name.c_str(), c.path.c_str(), c.interface, c.method,
                                   std::exchange(c.arguments, nullptr), G_VARIANT_TYPE(c.replyType),
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, c.timeoutMs, cancellable_, &Batch::finished,
                                   &slots_[i]);
        }
        g_main_context_pop_thread_default(context_);
    }

    // Every reply of what send() sent, in the order of add().
    std::vector<Reply> finish() {
        if (remaining_ > 0)
            waitCount.fetch_add(1, std::memory_order_relaxed);
        // Every call completes, with its reply or an error (its time-out included).
        while (remaining_ > 0)
            g_main_context_iteration(context_, TRUE);
        g_main_context_unref(std::exchange(context_, nullptr));
        std::vector<Reply> replies;
        replies.reserve(slots_.size());
        for (auto& slot : slots_)
            replies.push_back(std::move(slot.reply));
        slots_.clear();
        calls_.clear();
        return replies;
    }

    std::vector<Reply> run() {
        send();
        return finish();
    }

private:
    struct Call {
        std::shared_ptr<AccessibilityBus> bus;
        std::string name, path;
        const char* interface;
        const char* method;
        GVariant* arguments;
        const char* replyType;
        int timeoutMs;
    };
    struct Slot {
        Reply reply;
        int* remaining = nullptr;
    };
    static void finished(GObject* source, GAsyncResult* result, gpointer data) {
        auto* slot = static_cast<Slot*>(data);
        GError* error = nullptr;
        slot->reply = Reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        g_clear_error(&error);
        --*slot->remaining;
    }
    std::vector<Call> calls_;
    std::vector<Slot> slots_;
    int remaining_ = 0;
    GMainContext* context_ = nullptr;
    GCancellable* cancellable_ = g_cancellable_new();
};

// The value in a property's "(v)" reply, none when unread or of another type.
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

// The questions whose answers a hold keeps, each put to an object once in it.
enum class Ask {
    role,
    parent,
    states,
    interfaces,
    children,
    characterCount,
    selections,
    selection,
    caret,
    name,
    process,
};
constexpr std::size_t askCount = static_cast<std::size_t>(Ask::process) + 1;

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

// `ask` of `a` in `batch`; the index of its reply.
std::size_t put(Batch& batch, const Ref& a, Ask ask, int timeoutMs) {
    const auto c = requestOf(a, ask);
    return batch.add(c.to, c.interface, c.method, c.arguments, c.replyType, timeoutMs);
}

// `ask` of `a` in a call of its own.
Reply askAlone(const Ref& a, Ask ask, int timeoutMs) {
    const auto c = requestOf(a, ask);
    return call(c.to, c.interface, c.method, c.arguments, c.replyType, timeoutMs);
}

// The answer in `reply` to `ask`: a property's value itself.
Reply answerIn(Ask ask, Reply reply) {
    const auto& q = questions[static_cast<std::size_t>(ask)];
    return q.property ? propertyValue(reply, q.type) : std::move(reply);
}

// The answers read during one hold of Accessibility::holdReads, each question
// put to an object once. Only successful reads are kept; a hold that ends
// takes them all with it, and the replies of questions sent ahead with it.
struct ReadMemo {
    struct Key {
        std::shared_ptr<AccessibilityBus> bus; // held, so no other bus takes its address meanwhile
        std::string name, path;                // the path empty: the application's connection
        bool operator<(const Key& o) const {
            return std::tie(bus, name, path) < std::tie(o.bus, o.name, o.path);
        }
    };
    struct Answers {
        std::array<Reply, askCount> replies;
        std::optional<std::vector<Ref>> children;      // as childrenOf lists them
        std::optional<std::pair<int, std::string>> textUpTo; // the text from 0 to `first`
    };
    std::map<Key, Answers> objects;
    std::set<Key> withoutChildList; // applications that refused GetChildren

    // Questions sent ahead, their replies on their way.
    struct Sent {
        Key key;
        std::optional<Ask> ask; // none: the text up to `textEnd`
        int textEnd = 0;
        std::size_t index = 0;
    };
    std::unique_ptr<Batch> ahead;
    std::vector<Sent> sentAhead;

    // The replies of the questions sent ahead, kept.
    void settle() {
        if (!ahead)
            return;
        auto replies = ahead->finish();
        ahead.reset();
        for (auto& sent : std::exchange(sentAhead, {})) {
            auto& reply = replies[sent.index];
            if (!reply)
                continue;
            auto& answers = objects[sent.key];
            if (sent.ask) {
                answers.replies[static_cast<std::size_t>(*sent.ask)] = answerIn(*sent.ask, std::move(reply));
            } else {
                const gchar* text = nullptr;
                g_variant_get(reply.v, "(&s)", &text);
                answers.textUpTo.emplace(sent.textEnd, text ? text : "");
            }
        }
    }
};

ReadMemo::Key keyOf(const Ref& a) { return {a.bus, a.name, a.path}; }

// The registry's root is the desktop: its role needs no asking.
bool isDesktop(const Ref& a) { return a.name == registryName && a.path == rootPath; }

// The connection behind `a`'s application, as the bus knows it.
Ref connectionOf(const Ref& a) { return Ref{a.bus, a.name, {}}; }

// The calling thread's current hold, if any.
thread_local std::weak_ptr<ReadMemo> heldReads;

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

// Reads of their own for as long as it lives, whatever the caller holds: for
// the questions a photograph asks again to see that nothing moved meanwhile.
class FreshReads {
public:
    FreshReads() : outer_(heldReads.lock()), own_(std::make_shared<ReadMemo>()) { heldReads = own_; }
    ~FreshReads() { heldReads = outer_; }
    FreshReads(const FreshReads&) = delete;
    FreshReads& operator=(const FreshReads&) = delete;

private:
    std::shared_ptr<ReadMemo> outer_, own_;
};

ReadMemo::Answers* remembered(const Ref& a) {
    auto memo = settledMemo();
    if (!memo || !a.bus)
        return nullptr;
    // The hold's owner keeps the memo, and std::map keeps its nodes in place.
    return &memo->objects[keyOf(a)];
}

Reply& slotOf(ReadMemo::Answers& answers, Ask ask) { return answers.replies[static_cast<std::size_t>(ask)]; }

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
void prefetch(const std::vector<std::pair<Ref, Ask>>& asks, int timeoutMs = lookupTimeoutMs) {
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
void prefetch(const std::vector<Ref>& objects, std::initializer_list<Ask> asks, int timeoutMs = lookupTimeoutMs) {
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

bool hasState(const Ref& a, AtspiStateType state, int timeoutMs = lookupTimeoutMs) {
    return has(statesOf(a, timeoutMs), state);
}

std::optional<AtspiRole> roleOf(const Ref& a, int timeoutMs = lookupTimeoutMs) {
    if (a && isDesktop(a))
        return ATSPI_ROLE_DESKTOP_FRAME;
    auto reply = answer(a, Ask::role, timeoutMs);
    if (!reply)
        return std::nullopt;
    guint32 role = 0;
    g_variant_get(reply.v, "(u)", &role);
    return static_cast<AtspiRole>(role);
}

Ref parentOf(const Ref& a, bool& ok, int timeoutMs = lookupTimeoutMs) {
    auto value = answer(a, Ask::parent, timeoutMs);
    ok = static_cast<bool>(value);
    return value ? referenced(a, value.v) : Ref{};
}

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

// The first `limit` children of `a`, the null ones left out: the whole list in
// one call where the application gives it, else one call a child. An object
// that manages its descendants (a long list or table) may hold more than is
// worth sending at once: it is asked child by child.
std::vector<Ref> childrenOf(const Ref& a, int limit, bool managesDescendants = false) {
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

// Hidden parts of a window are passed over. GTK 4 tells showing only of its
// windows; below them its visible state is all there is.
bool shown(std::optional<std::uint64_t> states) {
    return has(states, ATSPI_STATE_SHOWING) || has(states, ATSPI_STATE_VISIBLE);
}

// The focused descendant of `root` (itself included), depth first; `states`
// are root's, when already read. The search holds its reads, so that each
// object's states are asked once, also outside a caller's hold. Below the
// root's own children, hidden elements are passed over.
Ref focusedIn(const Ref& root, int depth, int& budget, std::optional<std::uint64_t> states = std::nullopt) {
    if (!root || depth > searchDepth || --budget < 0)
        return {};
    if (!states)
        states = statesOf(root, lookupTimeoutMs);
    if (has(states, ATSPI_STATE_FOCUSED))
        return root;
    const auto children = childrenOf(root, 512, has(states, ATSPI_STATE_MANAGES_DESCENDANTS));
    prefetch(children, {Ask::states});
    for (const auto& child : children) {
        auto childStates = statesOf(child, lookupTimeoutMs);
        if (depth > 0 && !shown(childStates))
            continue;
        if (auto found = focusedIn(child, depth + 1, budget, childStates))
            return found;
    }
    return {};
}

Ref activeWindowOf(const Ref& app) {
    const auto windows = childrenOf(app, 256);
    prefetch(windows, {Ask::states});
    for (const auto& child : windows)
        if (hasState(child, ATSPI_STATE_ACTIVE))
            return child;
    return {};
}

// The ancestors of an element up to its window, and their application.
struct Lineage {
    std::vector<Ref> ancestors; // from the parent up, the window last
    Ref application;
};

// The window of `element`: the ancestor just below its application; none
// when it has none or a read fails. `lineage`, when given, gets the way there.
Ref windowOf(const Ref& element, int timeoutMs, bool& ok, Lineage* lineage = nullptr) {
    ok = true;
    Ref current = element;
    std::vector<Ref> ancestors;
    for (int i = 0; i < searchDepth && current; ++i) {
        Ref parent = parentOf(current, ok, timeoutMs);
        if (!ok || !parent)
            return {};
        // What the capture asks of each ancestor next, in one wait.
        prefetch({parent}, {Ask::role, Ask::parent, Ask::states}, timeoutMs);
        if (roleOf(parent, timeoutMs) == ATSPI_ROLE_APPLICATION) {
            if (lineage)
                *lineage = Lineage{std::move(ancestors), std::move(parent)};
            return current;
        }
        ancestors.push_back(parent);
        current = std::move(parent);
    }
    return {};
}

// `hint` still holds the focus, as the desktop's search would find it: a fresh
// read shows it focused, inside a window that is the active one of its
// application (on the same connection, so the same process); no ancestor on
// the way down holds the focus itself (the search would stop there), and below
// the window's own children every element on the way is shown (the search
// passes over hidden ones).
bool stillFocusedHere(const Ref& hint, const Ref& desktop) {
    if (!hint || !desktop || hint.bus != desktop.bus)
        return false;
    // With the states, what the capture asks of its field next.
    prefetch({hint}, {Ask::states, Ask::parent, Ask::role, Ask::interfaces});
    const auto states = statesOf(hint, lookupTimeoutMs);
    if (!has(states, ATSPI_STATE_FOCUSED))
        return false;
    bool ok = true;
    Lineage lineage;
    Ref window = windowOf(hint, lookupTimeoutMs, ok, &lineage);
    if (!window || window.name != hint.name)
        return false;
    const Ref& app = lineage.application;
    if (!app || app.name != hint.name || !(activeWindowOf(app) == window))
        return false;
    // Depth below the window: the hint's is the number of its ancestors up to it.
    const auto& ancestors = lineage.ancestors;
    if (ancestors.size() >= 2 && !shown(states))
        return false;
    for (std::size_t i = 0; i < ancestors.size(); ++i) {
        const auto ancestorStates = statesOf(ancestors[i], lookupTimeoutMs);
        const std::size_t depth = ancestors.size() - 1 - i;
        if (has(ancestorStates, ATSPI_STATE_FOCUSED) || (depth >= 2 && !shown(ancestorStates)))
            return false;
    }
    return true;
}

// The names AT-SPI gives its roles, by role number: a role the number tells
// needs no call for its name.
constexpr std::string_view roleNames[] = {
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon",
    "desktop frame", "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler",
    "focus traversable", "font chooser", "frame", "glass pane", "html container", "icon", "image",
    "internal frame", "label", "layered pane", "list", "list item", "menu", "menu bar", "menu item",
    "option pane", "page tab", "page tab list", "panel", "password text", "popup menu", "progress bar",
    "push button", "radio button", "radio menu item", "root pane", "row header", "scroll bar", "scroll pane",
    "separator", "slider", "spin button", "split pane", "status bar", "table", "table cell",
    "table column header", "table row header", "tearoff menu item", "terminal", "text", "toggle button",
    "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window", "extended", "header",
    "footer", "paragraph", "ruler", "application", "autocomplete", "editbar", "embedded", "entry", "chart",
    "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation",
    "document text", "document web", "document email", "comment", "list box", "grouping", "image map",
    "notification", "info bar", "level bar", "title bar", "block quote", "audio", "video", "definition",
    "article", "landmark", "log", "marquee", "math", "rating", "timer", "static", "math fraction",
    "math root", "subscript", "superscript", "description list", "description term", "description value",
    "footnote", "content deletion", "content insertion", "mark", "suggestion", "push button menu"};

// Where, in bytes, the character at `offset` starts in `text`, provided `text`
// holds exactly `characters` characters; none otherwise.
std::optional<std::size_t> characterCut(const std::string& text, int offset, int characters) {
    std::optional<std::size_t> cut;
    int seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen == offset)
            cut = i;
        ++seen;
    }
    if (seen == offset)
        cut = text.size();
    if (seen != characters)
        return std::nullopt;
    return cut;
}

std::int64_t utf16Length(const std::string& utf8) {
    return icu::UnicodeString::fromUTF8(utf8).length();
}

// A field's AT-SPI text and editable text, in the field's own offsets.
class AtspiField final : public EditableTextField {
public:
    AtspiField(Ref field, int timeoutMs) : field_(std::move(field)), timeoutMs_(timeoutMs) {}

    std::optional<int> characterCount() override {
        return intProperty(field_, textInterface, "CharacterCount", timeoutMs_);
    }
    std::optional<std::string> text(int from, int to) override {
        return stringReply(field_, textInterface, "GetText", g_variant_new("(ii)", from, to), timeoutMs_);
    }
    std::optional<Span> selectionOrCaret() override {
        auto selections = intReply(field_, textInterface, "GetNSelections", nullptr, timeoutMs_);
        if (!selections)
            return std::nullopt;
        if (*selections > 0)
            return spanFrom(call(field_, textInterface, "GetSelection", g_variant_new("(i)", 0), "(ii)", timeoutMs_));
        auto caret = intProperty(field_, textInterface, "CaretOffset", timeoutMs_);
        return caret ? std::optional<Span>(Span{*caret, *caret}) : std::nullopt;
    }
    // In one wait: the whole text asked up to -1, its end, checked against the
    // count (a toolkit that does not take -1, or whose text changed between
    // the two, is read up to the count), and the span's questions, each
    // answer used only where the one before it calls for it.
    std::optional<Contents> contents(bool withSpan) override {
        Batch batch;
        const auto count = put(batch, field_, Ask::characterCount, timeoutMs_);
        const auto all =
            batch.add(field_, textInterface, "GetText", g_variant_new("(ii)", 0, -1), "(s)", timeoutMs_);
        std::size_t selections = 0, selection = 0, caret = 0;
        if (withSpan) {
            selections = put(batch, field_, Ask::selections, timeoutMs_);
            selection = put(batch, field_, Ask::selection, timeoutMs_);
            caret = put(batch, field_, Ask::caret, timeoutMs_);
        }
        auto replies = batch.run();
        const auto n = intFrom(answerIn(Ask::characterCount, std::move(replies[count])));
        if (!n || *n < 0)
            return std::nullopt;
        std::optional<std::string> whole;
        if (const auto& reply = replies[all]) {
            const gchar* got = nullptr;
            g_variant_get(reply.v, "(&s)", &got);
            whole = got ? got : "";
        }
        if (!whole || (g_utf8_strlen(whole->c_str(), -1) != *n && utf16Length(*whole) != *n))
            whole = text(0, *n);
        if (!whole)
            return std::nullopt;
        Contents read{*n, std::move(*whole), std::nullopt};
        if (!withSpan)
            return read;
        if (const auto selected = intFrom(replies[selections]); selected && *selected > 0) {
            read.span = spanFrom(replies[selection]);
        } else if (selected) {
            if (const auto at = intFrom(answerIn(Ask::caret, std::move(replies[caret]))))
                read.span = Span{*at, *at};
        }
        return read;
    }
    // The field's own focused state, asked anew each time: nothing a hold remembers.
    bool holdsFocus() override {
        FreshReads fresh;
        return hasState(field_, ATSPI_STATE_FOCUSED, timeoutMs_);
    }
    bool insertText(int position, const std::string& text, int length) override {
        return boolReply(field_, editableTextInterface, "InsertText",
                         g_variant_new("(isi)", position, text.c_str(), length), timeoutMs_);
    }
    bool deleteText(int from, int to) override {
        return boolReply(field_, editableTextInterface, "DeleteText", g_variant_new("(ii)", from, to), timeoutMs_);
    }
    bool setCaretOffset(int offset) override {
        return boolReply(field_, textInterface, "SetCaretOffset", g_variant_new("(i)", offset), timeoutMs_);
    }

private:
    Ref field_;
    int timeoutMs_;
};

// Where an element was seen last: whom a capture that starts at it will ask
// the same questions again.
struct Whereabouts {
    Lineage lineage;
    std::vector<Ref> windows;          // the application's children
    std::optional<int> selectionEnd;   // where the selection read last ended
    bool selected = false;             // and found a selection there
};

class AtspiElement final : public AXElement {
public:
    explicit AtspiElement(Ref ref, Whereabouts seen = {}) : ref_(std::move(ref)), seen_(std::move(seen)) {}

    bool sameAs(const AXElement& other) const override {
        auto* o = dynamic_cast<const AtspiElement*>(&other);
        return o && ref_ && o->ref_ && ref_ == o->ref_;
    }
    void setTimeout(double seconds) override { timeoutMs_ = std::max(1, static_cast<int>(seconds * 1000)); }

    AXAttributeValue attribute(std::string_view name) override {
        // AT-SPI tells neither; nothing to ask.
        if (name == AXAttribute::markedTextRange || name == AXAttribute::manualAccessibility)
            return {AXError::attributeUnsupported, std::monostate{}};
        const auto role = roleOf(ref_, timeoutMs_);
        if (!role)
            return {AXError::cannotComplete, std::monostate{}};
        auto wrap = [&](Ref r) -> AXAttributeValue {
            if (!r)
                return {AXError::noValue, std::monostate{}};
            return {AXError::success, AXElementRef(std::make_shared<AtspiElement>(std::move(r)))};
        };
        if (name == AXAttribute::role) {
            if (auto mapped = mappedRole(*role))
                return {AXError::success, *mapped};
            return {AXError::success, std::string("AT-SPI:") + roleName(*role)};
        }
        if (name == AXAttribute::subrole) {
            if (*role == ATSPI_ROLE_PASSWORD_TEXT)
                return {AXError::success, std::string(AXRole::secureTextFieldSubrole)};
            return {AXError::noValue, std::monostate{}};
        }
        if (name == AXAttribute::parent) {
            if (*role == ATSPI_ROLE_APPLICATION)
                return {AXError::noValue, std::monostate{}};
            bool ok = true;
            Ref parent = parentOf(ref_, ok, timeoutMs_);
            if (!ok)
                return {AXError::cannotComplete, std::monostate{}};
            if (!parent || roleOf(parent, timeoutMs_) == ATSPI_ROLE_DESKTOP_FRAME)
                return {AXError::noValue, std::monostate{}};
            return wrap(std::move(parent));
        }
        if (name == AXAttribute::window) {
            bool ok = true;
            Lineage lineage;
            Ref window = windowOf(ref_, timeoutMs_, ok, &lineage);
            if (!ok)
                return {AXError::cannotComplete, std::monostate{}};
            if (window) {
                // What the hold knows of the application's windows, without asking.
                auto* app = remembered(lineage.application);
                seen_.windows = app && app->children ? *app->children : std::vector<Ref>{};
                seen_.lineage = std::move(lineage);
            }
            return wrap(std::move(window));
        }
        if (name == AXAttribute::focusedWindow) {
            if (*role != ATSPI_ROLE_APPLICATION)
                return {AXError::attributeUnsupported, std::monostate{}};
            return wrap(activeWindowOf(ref_));
        }
        if (name == AXAttribute::focusedElement) {
            const auto hold = holdMemo();
            int budget = searchNodes;
            if (*role == ATSPI_ROLE_DESKTOP_FRAME) {
                for (const auto& app : childrenOf(ref_, 256)) {
                    auto window = activeWindowOf(app);
                    if (!window)
                        continue;
                    if (auto found = focusedIn(window, 0, budget))
                        return wrap(std::move(found));
                }
                return {AXError::noValue, std::monostate{}};
            }
            Ref root = ref_;
            if (*role == ATSPI_ROLE_APPLICATION) {
                root = activeWindowOf(ref_);
                if (!root)
                    return {AXError::noValue, std::monostate{}};
            }
            return wrap(focusedIn(root, 0, budget));
        }
        if (name == AXAttribute::identifier)
            return identifier();
        if (name == AXAttribute::selectedTextRange || name == AXAttribute::selectedText ||
            name == AXAttribute::value)
            return textAttribute(name);
        return {AXError::attributeUnsupported, std::monostate{}};
    }

    // The desktop's search starts at the hint: its own fresh reads decide
    // whether it still holds the focus.
    AXAttributeValue focusedElement(const AXElementRef& hint) override {
        auto* given = dynamic_cast<const AtspiElement*>(hint.get());
        if (given && given->ref_) {
            const auto hold = holdMemo();
            if (roleOf(ref_, timeoutMs_) == ATSPI_ROLE_DESKTOP_FRAME && stillFocusedHere(given->ref_, ref_))
                return {AXError::success,
                        AXElementRef(std::make_shared<AtspiElement>(given->ref_, given->seen_))};
        }
        return attribute(AXAttribute::focusedElement);
    }

    // Sends ahead, all at once, what a capture that starts at this element asks
    // of it, of the ancestors it sat under when last seen and of their
    // application; every answer is still a read of the hold's own.
    void askAhead() const {
        const auto desktop = desktopOf(currentBus());
        if (!ref_ || !desktop || desktop.bus != ref_.bus)
            return;
        std::vector<std::pair<Ref, Ask>> asks{{desktop, Ask::children}, {connectionOf(ref_), Ask::process}};
        for (Ask ask : {Ask::states, Ask::parent, Ask::role, Ask::interfaces})
            asks.emplace_back(ref_, ask);
        if (seen_.selectionEnd) {
            for (Ask ask : {Ask::characterCount, Ask::selections, Ask::caret})
                asks.emplace_back(ref_, ask);
            if (seen_.selected)
                asks.emplace_back(ref_, Ask::selection);
        }
        for (const auto& ancestor : seen_.lineage.ancestors)
            for (Ask ask : {Ask::role, Ask::parent, Ask::states})
                asks.emplace_back(ancestor, ask);
        if (const auto& app = seen_.lineage.application)
            for (Ask ask : {Ask::role, Ask::parent, Ask::states, Ask::children})
                asks.emplace_back(app, ask);
        for (const auto& window : seen_.windows)
            asks.emplace_back(window, Ask::states);
        sendAhead(asks, ref_, seen_.selectionEnd);
    }

    // The accessible id where the toolkit exports one (Qt 6.4 and older
    // bridges have no such property), else the accessible name its program sets.
    AXAttributeValue identifier() {
        if (auto id = stringProperty(ref_, accessibleInterface, "AccessibleId", timeoutMs_); id && !id->empty())
            return {AXError::success, std::move(*id)};
        auto name = stringProperty(ref_, accessibleInterface, "Name", timeoutMs_);
        if (!name)
            return {AXError::cannotComplete, std::monostate{}};
        if (name->empty())
            return {AXError::noValue, std::monostate{}};
        return {AXError::success, std::move(*name)};
    }

    AXSettable isSettable(std::string_view name) override {
        if (name != AXAttribute::value && name != AXAttribute::selectedText)
            return {AXError::success, false};
        auto offered = textInterfacesOf(ref_, timeoutMs_);
        if (!offered)
            return {AXError::cannotComplete, false};
        if (!offered->editable)
            return {AXError::success, false};
        auto states = statesOf(ref_, timeoutMs_);
        if (!states)
            return {AXError::cannotComplete, false};
        const bool settable = (*states >> ATSPI_STATE_EDITABLE & 1) && !(*states >> ATSPI_STATE_READ_ONLY & 1);
        return {AXError::success, settable};
    }

    std::int32_t setBool(std::string_view, bool) override { return AXError::attributeUnsupported; }

    bool offersEditableText() override {
        auto offered = textInterfacesOf(ref_, timeoutMs_);
        return offered && offered->text && offered->editable;
    }

    std::optional<TextInsertion> insertTextAtCaret(const std::string& text) override {
        if (!offersEditableText())
            return std::nullopt;
        AtspiField field(ref_, timeoutMs_);
        return ref_.bus->insertionLengths.insert(ref_.name, field, text);
    }

    std::optional<std::int32_t> processID() override {
        auto pid = processOf(ref_, timeoutMs_);
        if (!pid || *pid == 0)
            return std::nullopt;
        return pid;
    }

    std::optional<std::vector<std::string>> attributeNames() override {
        std::vector<std::string> names{std::string(AXAttribute::role), std::string(AXAttribute::parent),
                                       std::string(AXAttribute::window),
                                       std::string(AXAttribute::focusedElement)};
        if (auto offered = textInterfacesOf(ref_, timeoutMs_); offered && offered->text)
            for (auto n : {AXAttribute::selectedTextRange, AXAttribute::selectedText, AXAttribute::value})
                names.emplace_back(n);
        return names;
    }

private:
    std::string roleName(AtspiRole role) {
        if (static_cast<std::size_t>(role) < std::size(roleNames))
            return std::string(roleNames[role]);
        return stringReply(ref_, accessibleInterface, "GetRoleName", nullptr, timeoutMs_).value_or("unknown");
    }

    std::optional<std::string> mappedRole(AtspiRole role) {
        switch (role) {
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
            return std::string(AXRole::textField);
        case ATSPI_ROLE_TEXT:
            return std::string(hasState(ref_, ATSPI_STATE_MULTI_LINE, timeoutMs_) ? AXRole::textArea
                                                                                   : AXRole::textField);
        case ATSPI_ROLE_COMBO_BOX:
            if (hasState(ref_, ATSPI_STATE_EDITABLE, timeoutMs_))
                return std::string(AXRole::comboBox);
            return std::nullopt;
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
            return std::string("AXWindow");
        case ATSPI_ROLE_APPLICATION:
            return std::string("AXApplication");
        default:
            return std::nullopt;
        }
    }

    AXAttributeValue textAttribute(std::string_view name) {
        auto offered = textInterfacesOf(ref_, timeoutMs_);
        if (!offered)
            return {AXError::cannotComplete, std::monostate{}};
        if (!offered->text)
            return {AXError::attributeUnsupported, std::monostate{}};
        const AXAttributeValue failed{AXError::cannotComplete, std::monostate{}};
        AtspiField field(ref_, timeoutMs_);
        if (name == AXAttribute::value) {
            const auto count = field.characterCount();
            if (!count)
                return failed;
            auto all = field.text(0, *count);
            if (!all)
                return failed;
            return {AXError::success, *all};
        }
        // The length, the number of selections and the caret in one wait.
        const auto told = answersOf(ref_, {Ask::characterCount, Ask::selections, Ask::caret}, timeoutMs_);
        const auto count = intFrom(told[0]);
        const auto selectionCount = intFrom(told[1]);
        if (!count || !selectionCount)
            return failed;
        std::optional<EditableTextField::Span> span;
        if (*selectionCount > 0) {
            span = spanFrom(answer(ref_, Ask::selection, timeoutMs_));
        } else if (auto caret = intFrom(told[2])) {
            span = EditableTextField::Span{*caret, *caret};
        }
        // Offsets are in characters; the range is told in UTF-16 units.
        if (!span)
            return failed;
        const int start = std::clamp(span->start, 0, *count);
        const int end = std::clamp(span->end, start, *count);
        // The text up to the selection's end in one read, cut at its start where
        // the field's offsets count the text's own characters; else read in two.
        seen_.selectionEnd = end;
        seen_.selected = *selectionCount > 0;
        std::optional<std::string> before, selected;
        if (auto upToEnd = textUpTo(field, end)) {
            if (auto cut = characterCut(*upToEnd, start, end)) {
                before = upToEnd->substr(0, *cut);
                selected = upToEnd->substr(*cut);
            } else {
                before = field.text(0, start);
                selected = field.text(start, end);
            }
        }
        if (!before || !selected)
            return failed;
        if (name == AXAttribute::selectedText)
            return {AXError::success, *selected};
        return {AXError::success, AXRange{utf16Length(*before), utf16Length(*selected)}};
    }

    // The field's text from its start to `end`: the hold's read, else read now.
    std::optional<std::string> textUpTo(EditableTextField& field, int end) {
        auto* memo = remembered(ref_);
        if (memo && memo->textUpTo && memo->textUpTo->first == end)
            return memo->textUpTo->second;
        auto text = field.text(0, end);
        if (memo && text)
            memo->textUpTo.emplace(end, *text);
        return text;
    }

    Ref ref_;
    Whereabouts seen_;
    int timeoutMs_ = lookupTimeoutMs;
};

// The AT-SPI application of a process on `desktop`, null when none is registered.
Ref applicationOf(const Ref& desktop, std::int32_t pid) {
    if (pid <= 0 || !desktop)
        return {};
    const auto apps = childrenOf(desktop, 256);
    // Inside a hold, every application's process is asked in one wait.
    std::vector<Ref> connections;
    for (const auto& app : apps)
        connections.push_back(connectionOf(app));
    prefetch(connections, {Ask::process});
    for (const auto& app : apps)
        if (processOf(app, lookupTimeoutMs) == pid)
            return app;
    return {};
}

} // namespace

AtspiAccessibility::AtspiAccessibility() = default;

AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::isProcessTrusted() {
    return intProperty(desktopOf(currentBus()), accessibleInterface, "ChildCount", lookupTimeoutMs).has_value();
}

AXElementRef AtspiAccessibility::systemWide() {
    auto desktop = desktopOf(currentBus());
    return desktop ? std::make_shared<AtspiElement>(std::move(desktop)) : nullptr;
}

std::shared_ptr<void> AtspiAccessibility::holdReads(const AXElementRef& focusHint) {
    auto hold = holdMemo();
    if (auto* given = dynamic_cast<const AtspiElement*>(focusHint.get()))
        given->askAhead();
    return hold;
}

std::uint64_t AtspiAccessibility::roundTrips() { return roundTripCount.load(std::memory_order_relaxed); }

std::uint64_t AtspiAccessibility::waits() { return waitCount.load(std::memory_order_relaxed); }

AXElementRef AtspiAccessibility::application(std::int32_t pid) {
    auto app = applicationOf(desktopOf(currentBus()), pid);
    return app ? std::make_shared<AtspiElement>(std::move(app)) : nullptr;
}

} // namespace Platform

namespace Platform {

namespace {

// The name an application gives AT-SPI, as other clients' data: checked text only.
std::optional<std::string> applicationName(const Ref& app) {
    auto name = answer(app, Ask::name, lookupTimeoutMs);
    std::optional<std::string> out;
    if (name)
        out = Linux::X11RunningApplications::checkedText(g_variant_get_string(name.v, nullptr));
    if (out && out->empty())
        out.reset();
    return out;
}

std::optional<RunningApplication> describe(std::int32_t pid, const Ref& app) {
    auto described = processFromProc(pid);
    if (!described)
        return std::nullopt;
    described->bundleID = applicationName(app);
    if (described->bundleID)
        described->localizedName = described->bundleID;
    return described;
}

} // namespace

std::optional<RunningApplication> AtspiWorkspace::frontmostApplication() {
    auto desktop = desktopOf(currentBus());
    if (!desktop)
        return std::nullopt;
    std::optional<std::int32_t> front;
    Ref frontApp;
    // Asked again at a capture's end to see that the front stayed: never from its reads.
    FreshReads fresh;
    const auto apps = childrenOf(desktop, 256);
    // Every application's windows, process and name in one wait, then all
    // their windows' states in another.
    std::vector<std::pair<Ref, Ask>> asks;
    for (const auto& app : apps) {
        asks.emplace_back(app, Ask::children);
        asks.emplace_back(connectionOf(app), Ask::process);
        asks.emplace_back(app, Ask::name);
    }
    prefetch(asks);
    std::vector<Ref> windows;
    for (const auto& app : apps)
        for (auto& window : childrenOf(app, 256))
            windows.push_back(std::move(window));
    prefetch(windows, {Ask::states});
    for (const auto& app : apps) {
        if (!activeWindowOf(app))
            continue;
        const auto pid = processOf(app, lookupTimeoutMs);
        if (!pid)
            return std::nullopt;
        if (*pid <= 0 || (front && *front != *pid))
            return std::nullopt;
        front = *pid;
        frontApp = app;
    }
    if (!front)
        return std::nullopt;
    return describe(*front, frontApp);
}

std::optional<RunningApplication> AtspiWorkspace::runningApplication(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    if (auto app = applicationOf(desktopOf(currentBus()), pid))
        return describe(pid, app);
    return processFromProc(pid);
}

bool AtspiWorkspace::isTerminated(const RunningApplication& application) {
    auto now = processFromProc(application.pid);
    return !now || now->launchDate != application.launchDate;
}

std::int32_t AtspiWorkspace::ownProcessID() { return static_cast<std::int32_t>(::getpid()); }

std::vector<AtspiWorkspace::Application> AtspiWorkspace::applicationsWithWindows() {
    std::vector<Application> out;
    auto desktop = desktopOf(currentBus());
    if (!desktop)
        return out;
    for (const auto& app : childrenOf(desktop, 256)) {
        bool showing = false;
        for (const auto& window : childrenOf(app, 64))
            showing = showing || hasState(window, ATSPI_STATE_SHOWING);
        if (!showing)
            continue;
        if (const auto pid = processOf(app, lookupTimeoutMs); pid && *pid > 0)
            out.push_back({*pid, applicationName(app)});
    }
    return out;
}

std::optional<AtspiWorkspace::Toolkit> AtspiWorkspace::toolkitOf(std::int32_t pid) {
    auto app = applicationOf(desktopOf(currentBus()), pid);
    if (!app)
        return std::nullopt;
    auto read = [&](const char* name) -> std::optional<std::string> {
        auto value = stringProperty(app, applicationInterface, name, lookupTimeoutMs);
        if (!value)
            return std::nullopt;
        return Linux::X11RunningApplications::checkedText(value->c_str());
    };
    auto name = read("ToolkitName");
    auto version = read("Version");
    if (!name)
        return std::nullopt;
    return Toolkit{*name, version.value_or("")};
}

bool isGtk3(const AtspiWorkspace::Toolkit& toolkit) {
    std::string name;
    for (char c : toolkit.name)
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // GTK 3 reports "gtk" with its own version ("gtk" 3.24.38; GTK 4 "GTK" 4.8.3), its
    // early accessibility module "GAIL"; bindings never report a name of their own.
    if (name != "gtk" && name != "gail")
        return false;
    const auto& version = toolkit.version;
    const auto major = version.substr(0, version.find('.'));
    const bool readable = !major.empty() &&
                          std::all_of(version.begin(), version.end(),
                                      [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
    // A GTK whose version cannot be read may be GTK 3: the safe answer keeps it off the Wayland paste.
    return !readable || major == "3";
}

} // namespace Platform
