/*
 * Keeps a running picture of Fcitx's input contexts from overheard bus traffic: the last preedit
 * of each context and which one has the focus. The filter writes both on the connection's worker
 * thread and focusedPreedit reads them on the caller's, so mutex_ guards them. Contexts are told
 * apart by their object path, which is the key that joins a focus change to a preedit.
 */
#include "Platform/Linux/FcitxCompositions.h"

#include "Platform/Linux/GDBusThread.h"

namespace Platform::Linux {

namespace {

constexpr const char* contextInterface = "org.fcitx.Fcitx.InputContext1";
constexpr const char* fcitxName = "org.fcitx.Fcitx5";
// Bounds how long focusedPreedit can hold up its caller when the bus is slow.
constexpr int callTimeoutMs = 250;

// On the connection's worker thread: every message passes; the contexts' preedits and focus changes are noted.
GDBusMessage* listen(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    // Replies carry no interface, so they pass here; the synchronous calls made on this same
    // connection depend on that to get their answers.
    if (!incoming || !interface || !member || !path || std::string(interface) != contextInterface)
        return message;
    auto* watch = static_cast<FcitxCompositions*>(self);
    const std::string name(member);
    const auto type = g_dbus_message_get_message_type(message);
    GVariant* body = g_dbus_message_get_body(message);
    // The type is checked first because g_variant_get requires a body that matches its format
    // string.
    if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && name == "UpdateFormattedPreedit" && body &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(a(si)i)"))) {
        // The preedit comes in pieces of text, each with its own format.
        std::string text;
        GVariantIter* pieces = nullptr;
        gint32 cursor = 0;
        // The iterator is ours to free, while each piece points into the message body and is
        // copied by the append. Pieces "ni" and "hao" give "nihao"; format and cursor are read but
        // not used.
        g_variant_get(body, "(a(si)i)", &pieces, &cursor);
        const char* piece = nullptr;
        gint32 format = 0;
        while (g_variant_iter_next(pieces, "(&si)", &piece, &format))
            text += piece;
        g_variant_iter_free(pieces);
        watch->preedit(path, std::move(text));
    } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && (name == "FocusIn" || name == "FocusOut")) {
        watch->focus(path, name == "FocusIn");
    }
    // Not ours to handle: a call overheard must get no "unknown method" answer from us.
    g_object_unref(message);
    // The filter owns the message it was given, so dropping it takes both the unref and the null
    // result.
    return nullptr;
}

} // namespace

std::unique_ptr<FcitxCompositions> FcitxCompositions::connect(const std::optional<std::string>& address) {
    // A connection of our own, never the process's shared one: its filter drops what it overhears.
    std::optional<std::string> where = address;
    if (!where) {
        gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!session)
            return nullptr;
        where = session;
        g_free(session);
    }
    std::unique_ptr<FcitxCompositions> watch(new FcitxCompositions);
    auto* self = watch.get();
    // The callback runs inside connect, before bus_ is assigned, so the filter is in place before
    // the match rules below let any overheard message in.
    watch->bus_ = GDBusThread::connect(G_BUS_TYPE_SESSION, where, [self](GDBusConnection* bus) {
        self->filter_ = g_dbus_connection_add_filter(bus, listen, self, nullptr);
    });
    if (!watch->bus_)
        return nullptr;
    // The preedits go to each application, the focus changes to Fcitx: ask to hear both.
    for (const char* rule : {"type='signal',interface='org.fcitx.Fcitx.InputContext1',eavesdrop='true'",
                             "type='method_call',interface='org.fcitx.Fcitx.InputContext1',eavesdrop='true'"})
        if (!watch->bus_->addMatch(rule))
            return nullptr;
    return watch;
}

FcitxCompositions::~FcitxCompositions() {
    // Both can be unset here, since a failed connect also destroys the object.
    if (bus_ && filter_)
        g_dbus_connection_remove_filter(bus_->bus(), filter_);
}

void FcitxCompositions::preedit(const std::string& context, std::string text) {
    std::lock_guard lock(mutex_);
    preedits_[context] = std::move(text);
}

void FcitxCompositions::focus(const std::string& context, bool in) {
    // Focus changes may arrive in either order. If B's FocusIn comes before A's FocusOut, focused_
    // is already B and the late FocusOut must not clear it.
    std::lock_guard lock(mutex_);
    if (in)
        focused_ = context;
    else if (focused_ == context)
        focused_.clear();
}

std::optional<std::string> FcitxCompositions::focusedPreedit() {
    // Asked before the lock is taken, so the filter is not held up while this call waits. Without
    // the check, preedits remembered from an Fcitx that has quit would still be reported.
    GVariant* reply = g_dbus_connection_call_sync(bus_->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", fcitxName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, nullptr);
    if (!reply)
        return std::nullopt;
    gboolean running = FALSE;
    g_variant_get(reply, "(b)", &running);
    g_variant_unref(reply);
    if (!running)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    // No known focus, or a focused context without a recorded preedit, gives an empty string
    // rather than no value: Fcitx is running but nothing is known to be open.
    auto found = focused_.empty() ? preedits_.end() : preedits_.find(focused_);
    return found == preedits_.end() ? std::string() : found->second;
}

} // namespace Platform::Linux
