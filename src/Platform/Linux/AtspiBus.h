#pragma once
// What every AT-SPI read here goes through: our own connection to the
// session's accessibility bus, the calls on it (one at a time or sent
// together), the answers a hold of reads keeps, and the plain reads of an
// object built on them. Internal to the Linux accessibility layer.
//
//   const auto desktop = Atspi::desktopOf(Atspi::currentBus());
//   const auto apps = Atspi::childrenOf(desktop, 256);
//
// Main thread only, like AtspiAccessibility.

#include "Platform/EditableTextInsertion.h"

#include <array>
#include <atomic>
#include <atspi/atspi-constants.h>
#include <cstdint>
#include <gio/gio.h>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Platform::Atspi {

inline constexpr int lookupTimeoutMs = 250;

inline constexpr const char* registryName = "org.a11y.atspi.Registry";
inline constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
inline constexpr const char* textInterface = "org.a11y.atspi.Text";
inline constexpr const char* editableTextInterface = "org.a11y.atspi.EditableText";
inline constexpr const char* applicationInterface = "org.a11y.atspi.Application";
inline constexpr const char* collectionInterface = "org.a11y.atspi.Collection";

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

class Batch;

// Our own connection to the accessibility bus (see currentBus).
struct AccessibilityBus {
    GDBusConnection* connection = nullptr;
    std::string session; // what it was found through
    // By the applications' unique names, which the bus never gives another
    // connection while it runs: a process that took an old one's pid learns afresh.
    InsertionLengths insertionLengths;
    // Applications that let a call run into its time-out, by name, each with
    // a question left waiting for it: not asked anything else until it answers
    // that one, so that a program stuck in its own work costs one time-out,
    // not one at every read of the desktop.
    std::map<std::string, std::unique_ptr<Batch>> silent;
    ~AccessibilityBus();
};

// The accessibility bus of the session this process is in now. A bus that
// went away (its service restarted) or belongs to another session than the
// one the environment names (a second desktop) is left for a fresh one.
std::shared_ptr<AccessibilityBus> currentBus();

// An accessible object: its application's name on the bus and its path.
struct Ref {
    std::shared_ptr<AccessibilityBus> bus;
    std::string name, path;
    explicit operator bool() const { return bus != nullptr; }
    bool operator==(const Ref& o) const { return bus == o.bus && name == o.name && path == o.path; }
};

// The registry's desktop on `bus`; none without a bus.
Ref desktopOf(std::shared_ptr<AccessibilityBus> bus);

// Which of the text interfaces the object offers.
struct TextInterfaces {
    bool text = false, editable = false;
};

// The calls made so far, the waits for their replies, and the waits that ran into a time-out.
extern std::atomic<std::uint64_t> roundTripCount;
extern std::atomic<std::uint64_t> waitCount;
extern std::atomic<std::uint64_t> timeoutCount;
// The call's error is its time-out.
bool timedOut(const GError* error);

// Whether calls to the application `name` are left out: it let one run into
// its time-out and has not answered since.
bool stillSilent(AccessibilityBus& bus, const std::string& name);
// A call to `name` ran into its time-out. Only a lookup's short questions
// count: one given longer may simply have much to do.
void fellSilent(AccessibilityBus& bus, const std::string& name);

Reply call(const std::shared_ptr<AccessibilityBus>& bus, const std::string& name, const std::string& path,
           const char* interface, const char* method, GVariant* arguments, const char* replyType, int timeoutMs);
Reply call(const Ref& a, const char* interface, const char* method, GVariant* arguments, const char* replyType,
           int timeoutMs);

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

    // Calls to an application that is still silent are left out (their
    // replies none), unless `evenToSilent`.
    void send(bool evenToSilent = false) {
        slots_ = std::vector<Slot>(calls_.size());
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            auto& c = calls_[i];
            if (!c.bus || (!evenToSilent && stillSilent(*c.bus, c.name)))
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
        bool waitTimedOut = false;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            waitTimedOut = waitTimedOut || slots_[i].timedOut;
            if (slots_[i].timedOut && calls_[i].timeoutMs <= lookupTimeoutMs)
                fellSilent(*calls_[i].bus, calls_[i].name);
            replies.push_back(std::move(slots_[i].reply));
        }
        if (waitTimedOut)
            timeoutCount.fetch_add(1, std::memory_order_relaxed);
        slots_.clear();
        calls_.clear();
        return replies;
    }

    // Whether every reply of what send() sent is in, without waiting.
    bool ready() {
        while (remaining_ > 0 && g_main_context_iteration(context_, FALSE)) {
        }
        return remaining_ == 0;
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
        bool timedOut = false;
    };
    static void finished(GObject* source, GAsyncResult* result, gpointer data) {
        auto* slot = static_cast<Slot*>(data);
        GError* error = nullptr;
        slot->reply = Reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        slot->timedOut = timedOut(error);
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
Reply propertyValue(const Reply& reply, const char* type);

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

// `ask` of `a` in `batch`; the index of its reply.
std::size_t put(Batch& batch, const Ref& a, Ask ask, int timeoutMs);

// The answer in `reply` to `ask`: a property's value itself.
Reply answerIn(Ask ask, Reply reply);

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

inline ReadMemo::Key keyOf(const Ref& a) { return {a.bus, a.name, a.path}; }

// The registry's root is the desktop: its role needs no asking.
bool isDesktop(const Ref& a);

// The connection behind `a`'s application, as the bus knows it.
Ref connectionOf(const Ref& a);

// The calling thread's current hold, made when there is none.
std::shared_ptr<ReadMemo> holdMemo();

// The current hold with the replies of what it sent ahead in; none outside a hold.
std::shared_ptr<ReadMemo> settledMemo();

// Reads of their own for as long as it lives, whatever the caller holds: for
// the questions a photograph asks again to see that nothing moved meanwhile.
class FreshReads {
public:
    FreshReads();
    ~FreshReads();
    FreshReads(const FreshReads&) = delete;
    FreshReads& operator=(const FreshReads&) = delete;

private:
    std::shared_ptr<ReadMemo> outer_, own_;
};

// What the current hold knows of `a`; none outside a hold.
ReadMemo::Answers* remembered(const Ref& a);

// The hold's answer to `ask` of `a`, else asked now and kept for the hold.
Reply answer(const Ref& a, Ask ask, int timeoutMs);

// Puts the questions of `asks` the hold has no answer to yet in one batch,
// the answers kept in the hold; nothing without a hold.
void prefetch(const std::vector<std::pair<Ref, Ask>>& asks, int timeoutMs = lookupTimeoutMs);

// The questions of `asks` to each of `objects`, as above.
void prefetch(const std::vector<Ref>& objects, std::initializer_list<Ask> asks, int timeoutMs = lookupTimeoutMs);

// The answers to `asks` of `a`, those the hold has not read yet asked in one wait.
std::vector<Reply> answersOf(const Ref& a, std::initializer_list<Ask> asks, int timeoutMs);

// Sends the questions of `asks` the hold has no answer to yet, and `textEnd`'s
// text of `field`, without waiting: the replies come in while the hold's
// reads go on, and the first read that needs one waits for them all.
void sendAhead(const std::vector<std::pair<Ref, Ask>>& asks, const Ref& field, std::optional<int> textEnd);

// A property's value, none when it cannot be read or has another type.
Reply property(const Ref& a, const char* interface, const char* name, const char* type, int timeoutMs);
std::optional<int> intProperty(const Ref& a, const char* interface, const char* name, int timeoutMs);
std::optional<std::string> stringProperty(const Ref& a, const char* interface, const char* name, int timeoutMs);

// An "(so)" reference as an object on `from`'s bus; the null object is none.
Ref referenced(const Ref& from, GVariant* reference);

// A method's single answer; none (false) when the call failed.
std::optional<std::string> stringReply(const Ref& a, const char* interface, const char* method,
                                       GVariant* arguments, int timeoutMs);
std::optional<int> intReply(const Ref& a, const char* interface, const char* method, GVariant* arguments,
                            int timeoutMs);
bool boolReply(const Ref& a, const char* interface, const char* method, GVariant* arguments, int timeoutMs);

// The states in a GetState reply, as bits numbered by AtspiStateType.
std::optional<std::uint64_t> statesFrom(const Reply& reply);
std::optional<TextInterfaces> interfacesFrom(const Reply& reply);
// An "i" value or an "(i)" reply.
std::optional<int> intFrom(const Reply& reply);
// A "(ii)" selection reply as a span, start before end.
std::optional<EditableTextField::Span> spanFrom(const Reply& range);

// The object's states as bits numbered by AtspiStateType; none when unread.
std::optional<std::uint64_t> statesOf(const Ref& a, int timeoutMs);
bool has(std::optional<std::uint64_t> states, AtspiStateType state);
bool hasState(const Ref& a, AtspiStateType state, int timeoutMs = lookupTimeoutMs);
std::optional<AtspiRole> roleOf(const Ref& a, int timeoutMs = lookupTimeoutMs);
Ref parentOf(const Ref& a, bool& ok, int timeoutMs = lookupTimeoutMs);

// The first `limit` children of `a`, the null ones left out: the whole list in
// one call where the application gives it, else one call a child. An object
// that manages its descendants (a long list or table) may hold more than is
// worth sending at once: it is asked child by child.
std::vector<Ref> childrenOf(const Ref& a, int limit, bool managesDescendants = false);

std::optional<TextInterfaces> textInterfacesOf(const Ref& a, int timeoutMs);
std::optional<std::int32_t> processOf(const Ref& a, int timeoutMs);

// Hidden parts of a window are passed over. GTK 4 tells showing only of its
// windows; below them its visible state is all there is.
bool shown(std::optional<std::uint64_t> states);

} // namespace Platform::Atspi
