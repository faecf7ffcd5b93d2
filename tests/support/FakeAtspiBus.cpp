/*
 * Answers AT-SPI calls on a D-Bus bus from an in-memory tree of nodes, playing both the registry's
 * desktop and one application. The constructor opens a connection for each role, registers their
 * objects, and starts a thread that runs a GLib main loop. Calls arrive on that thread: introspect
 * and dispatch route them to onCall or onProperty, which record the question, run a matching hook
 * and answer from the tree. The public methods edit the same tree from the caller's thread, so a
 * mutex guards it. AT_SPI_BUS_ADDRESS points at this bus from the end of construction to
 * destruction, so a client that reads it has to start in between.
 */
#include "support/FakeAtspiBus.h"
#include "support/OwnBusName.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <map>
#include <mutex>
#include <thread>

namespace TestSupport {

namespace {

// The order of the interfaces matters: accessible(), text(), collection() and editable() pick them
// by index 0 to 3. GDBus checks a call's arguments against these signatures before it calls the
// handlers, which is why onCall can unpack the parameters without testing their types.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetRole"><arg type="u" direction="out"/></method>
    <method name="GetRoleName"><arg type="s" direction="out"/></method>
    <method name="GetState"><arg type="au" direction="out"/></method>
    <method name="GetInterfaces"><arg type="as" direction="out"/></method>
    <method name="GetChildren"><arg type="a(so)" direction="out"/></method>
    <method name="GetChildAtIndex">
      <arg type="i" direction="in"/><arg type="(so)" direction="out"/>
    </method>
    <property name="Parent" type="(so)" access="read"/>
    <property name="ChildCount" type="i" access="read"/>
    <property name="Name" type="s" access="read"/>
  </interface>
  <interface name="org.a11y.atspi.Text">
    <method name="GetNSelections"><arg type="i" direction="out"/></method>
    <method name="GetSelection">
      <arg type="i" direction="in"/><arg type="i" direction="out"/><arg type="i" direction="out"/>
    </method>
    <method name="GetText">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="SetCaretOffset"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <property name="CharacterCount" type="i" access="read"/>
    <property name="CaretOffset" type="i" access="read"/>
  </interface>
  <interface name="org.a11y.atspi.Collection">
    <method name="GetMatches">
      <arg type="(aiia{ss}iaiiasib)" direction="in"/><arg type="u" direction="in"/>
      <arg type="i" direction="in"/><arg type="b" direction="in"/><arg type="a(so)" direction="out"/>
    </method>
  </interface>
  <interface name="org.a11y.atspi.EditableText">
    <method name="InsertText">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="i" direction="in"/>
      <arg type="b" direction="out"/>
    </method>
    <method name="DeleteText">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="b" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Owned by the registry connection, and also named as the bus name of the root node's parent.
constexpr const char* registryName = "org.a11y.atspi.Registry";
// A node's path is this, a slash and its name, so names may hold only letters, digits and
// underscores: anything else makes an invalid object path or a deeper one.
constexpr const char* basePath = "/org/a11y/atspi/accessible";
// Used twice, for the desktop on the registry's connection and for the application's root on its
// own; the bus name tells the two apart.
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
// The role number the desktop answers to GetRole.
constexpr std::uint32_t desktopFrame = 14;

// Opens a fresh connection rather than GLib's shared one, so each call yields a peer with its own
// unique name. The message bus flag makes GDBus say Hello, without which there would be no unique
// name. Returns null with `error` set on failure; the caller owns the result.
GDBusConnection* connectTo(const std::string& address, GError** error) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

// The characters [from, to) of UTF-8 `text`.
std::string characters(const std::string& text, int from, int to) {
    // Offsets count characters, not bytes: from "naïve", 1 to 3 gives "aï", which is three bytes.
    const glong n = g_utf8_strlen(text.c_str(), -1);
    from = std::clamp<int>(from, 0, static_cast<int>(n));
    // A negative `to` means the end of the text. Otherwise it is held at or above the already
    // clamped `from`, so a reversed range gives an empty string and the pointers below never
    // cross.
    to = to < 0 ? static_cast<int>(n) : std::clamp<int>(to, from, static_cast<int>(n));
    const char* start = g_utf8_offset_to_pointer(text.c_str(), from);
    const char* end = g_utf8_offset_to_pointer(text.c_str(), to);
    return std::string(start, end);
}

// The longest run of whole characters of `text` within `bytes` bytes.
std::string bytesPrefix(const std::string& text, int bytes) {
    // With "añb" and 2 bytes, "a" ends at byte 1 and fits, "ñ" would end at byte 3 and does not,
    // so the result is "a".
    const char* end = text.c_str();
    while (*end) {
        const char* next = g_utf8_next_char(end);
        if (next - text.c_str() > bytes)
            break;
        end = next;
    }
    return std::string(text.c_str(), end);
}

// Packs state numbers into two 32-bit words, the low word first: state 8 sets bit 8 of word 0 and
// state 33 sets bit 1 of word 1. The numbers must be below 64, as there is no third word.
GVariant* stateWords(const std::set<unsigned>& states) {
    guint32 words[2] = {0, 0};
    for (unsigned s : states)
        words[s / 32] |= 1u << (s % 32);
    return g_variant_new("(@au)",
                         g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, words, 2, sizeof(guint32)));
}

} // namespace

// Passed to GDBus as the user data of every registration, so it must keep its address and outlive
// them; the heap allocation behind served_ gives it that.
struct FakeAtspiBus::Served {
    // The handlers run in this context, which belongs to the service thread once the loop starts.
    GMainContext* context = nullptr;
    // Stays null when setup failed early; the destructor takes a set loop to mean that the thread
    // runs and the environment was changed.
    GMainLoop* loop = nullptr;
    GDBusConnection* registry = nullptr;
    GDBusConnection* app = nullptr;
    GDBusNodeInfo* node = nullptr;
    // Registrations to undo at the end, each with the connection it was made on.
    std::vector<std::pair<GDBusConnection*, guint>> objects;
    // Zero means not registered, as GDBus never hands out 0 as an id.
    guint subtree = 0;
    std::thread thread;
    // The unique bus name of the `app` connection, which goes into each reference to a node.
    std::string appName;
    // Applications that never answer: their calls wait in a context nobody runs.
    struct Silent {
        GDBusConnection* connection = nullptr;
        GMainContext* context = nullptr;
        guint subtree = 0;
    };
    // Also guarded by the lock while the service thread runs, since the desktop's answers list
    // these.
    std::vector<Silent> silent;

    // Guards the tree, the hooks and the log between the service thread and the caller's. It is
    // not recursive, so a function that runs under it must not call the public methods that take
    // it.
    std::mutex lock;
    std::map<std::string, Node> nodes;
    // Gives children a stable order, which the map, sorted by name, would not. remove() leaves the
    // name in here, so readers look each one up in `nodes` first.
    std::vector<std::string> order; // the names in the order they were added
    // The questions so far, oldest first, until takeQuestions() empties the list.
    std::vector<std::string> asked;
    std::vector<std::pair<std::string, std::function<void(Tree&)>>> hooks;

    // Under the lock.
    void note(std::string question) {
        // A hook matches by prefix: "field GetText" fires for any arguments, "field GetText (0,
        // 5)" for that range. The earliest registered match wins, and one question fires at most
        // one hook.
        for (auto it = hooks.begin(); it != hooks.end(); ++it)
            if (question.starts_with(it->first)) {
                // The function is taken out before the erase destroys its slot, so a hook runs
                // once. The erase also invalidates the iterator, hence the break after the edit.
                auto edit = std::move(it->second);
                hooks.erase(it);
                // Runs before the caller looks the node up, so the answer to this very question
                // already shows the edit, even the removal of the node asked about.
                edit(nodes);
                break;
            }
        asked.push_back(std::move(question));
    }

    GDBusInterfaceInfo* accessible() const { return node->interfaces[0]; }
    GDBusInterfaceInfo* text() const { return node->interfaces[1]; }
    GDBusInterfaceInfo* collection() const { return node->interfaces[2]; }
    GDBusInterfaceInfo* editable() const { return node->interfaces[3]; }
    // Read by introspect to list the interface and by onCall to answer it.
    bool collectionOffered = false;

    // Under the lock: the descendants of `name` in tree order, depth first.
    std::vector<std::string> descendants(const std::string& name) const {
        // Groups the names by parent in one pass over `order`, instead of scanning it again for
        // each node as childrenOf would. A node that names itself as parent is left out, or the
        // walk would not end.
        std::map<std::string, std::vector<std::string>> children;
        for (const auto& n : order)
            if (auto it = nodes.find(n); it != nodes.end() && it->second.parent != n)
                children[it->second.parent].push_back(n);
        std::vector<std::string> out;
        std::vector<std::string> pending{name};
        // An explicit stack: with a and b under the start and c under a, it pops a, then c, then
        // b. Nodes below a removed parent are not reached, because nothing lists that parent any
        // more.
        while (!pending.empty()) {
            const auto at = std::move(pending.back());
            pending.pop_back();
            if (at != name)
                out.push_back(at);
            const auto& below = children[at];
            // Pushed in reverse, so that the first child is on top and comes out first.
            pending.insert(pending.end(), below.rbegin(), below.rend());
        }
        return out;
    }

    // Under the lock.
    std::vector<std::string> childrenOf(const std::string& name) const {
        std::vector<std::string> children;
        for (const auto& n : order)
            if (auto it = nodes.find(n); it != nodes.end() && it->second.parent == name && n != name)
                children.push_back(n);
        return children;
    }
    // The (bus name, path) pair by which AT-SPI refers to an object. The variant is floating, and
    // the container it is put into takes it over.
    GVariant* reference(const std::string& name) const {
        return g_variant_new("(so)", appName.c_str(), (std::string(basePath) + "/" + name).c_str());
    }
    GVariant* childList(const std::string& name) const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
        for (const auto& child : childrenOf(name))
            g_variant_builder_add_value(&list, reference(child));
        return g_variant_new("(@a(so))", g_variant_builder_end(&list));
    }

    // The node name in an object path: "/org/a11y/atspi/accessible/field" gives "field". A path
    // without the prefix comes back whole and so matches no node.
    static std::string nameOf(const gchar* path) {
        const std::string p = path ? path : "";
        const std::string prefix = std::string(basePath) + "/";
        return p.rfind(prefix, 0) == 0 ? p.substr(prefix.size()) : p;
    }

    // The application's objects.
    static void onCall(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<Served*>(data);
        const std::string name = nameOf(path);
        GVariant* reply = nullptr;
        {
            // Held over the hook, the lookup and the building of the reply, so an answer never
            // mixes two states of the tree.
            std::lock_guard guard(self->lock);
            std::string question = name + " " + method;
            // Questions with arguments differ by them.
            if (g_variant_n_children(parameters) > 0) {
                // Gives questions such as "field GetText (0, 5)". GVariant prints a single
                // argument with a trailing comma, as in "field GetChildAtIndex (2,)", and a hook
                // that spells out arguments has to match that.
                gchar* printed = g_variant_print(parameters, FALSE);
                question += std::string(" ") + printed;
                g_free(printed);
            }
            self->note(std::move(question));
            auto it = self->nodes.find(name);
            if (it != self->nodes.end()) {
                const Node& n = it->second;
                const std::string_view m = method;
                if (std::string_view(interface) == "org.a11y.atspi.Accessible") {
                    if (m == "GetRole") {
                        reply = g_variant_new("(u)", n.role);
                    } else if (m == "GetRoleName") {
                        // The same word for every node; only GetRole tells roles apart.
                        reply = g_variant_new("(s)", "role");
                    } else if (m == "GetState") {
                        reply = stateWords(n.states);
                    } else if (m == "GetInterfaces") {
                        GVariantBuilder names;
                        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
                        g_variant_builder_add(&names, "s", "org.a11y.atspi.Accessible");
                        if (n.text)
                            g_variant_builder_add(&names, "s", "org.a11y.atspi.Text");
                        if (n.text && n.editableText)
                            g_variant_builder_add(&names, "s", "org.a11y.atspi.EditableText");
                        reply = g_variant_new("(@as)", g_variant_builder_end(&names));
                    } else if (m == "GetChildren") {
                        reply = self->childList(name);
                    } else if (m == "GetChildAtIndex") {
                        gint32 i = 0;
                        g_variant_get(parameters, "(i)", &i);
                        const auto children = self->childrenOf(name);
                        // An index outside the children gets AT-SPI's null reference, an empty bus
                        // name with the null path, and not a D-Bus error.
                        reply = i >= 0 && static_cast<std::size_t>(i) < children.size()
                                    ? g_variant_new("(@(so))", self->reference(children[i]))
                                    : g_variant_new("((so))", "", "/org/a11y/atspi/null");
                    }
                } else if (self->collectionOffered && std::string_view(interface) == "org.a11y.atspi.Collection") {
                    if (m == "GetMatches") {
                        // Of the match rule only the first member, the state words, is used; the
                        // sort order and the last flag are ignored as well.
                        GVariant* rule = g_variant_get_child_value(parameters, 0);
                        GVariant* words = g_variant_get_child_value(rule, 0);
                        gsize count = 0;
                        const auto* bits = static_cast<const gint32*>(
                            g_variant_get_fixed_array(words, &count, sizeof(gint32)));
                        // Turns the words back into state numbers, the reverse of stateWords: bit
                        // 1 of word 1 is 1 * 32 + 1 = 33. The cast to unsigned keeps a set top bit
                        // from being shifted as a sign.
                        std::set<unsigned> wanted;
                        for (gsize w = 0; w < count; ++w)
                            for (unsigned b = 0; b < 32; ++b)
                                if (static_cast<guint32>(bits[w]) >> b & 1)
                                    wanted.insert(static_cast<unsigned>(w * 32 + b));
                        // `bits` points into `words`, so these may be released only after the loop
                        // above.
                        g_variant_unref(words);
                        g_variant_unref(rule);
                        // The largest number of matches wanted; zero or less means no limit.
                        gint32 most = 0;
                        g_variant_get_child(parameters, 2, "i", &most);
                        const auto below = self->descendants(name);
                        GVariantBuilder list;
                        g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
                        int found = 0;
                        for (const auto& d : below) {
                            const auto& states = self->nodes.at(d).states;
                            // A node matches when it has all the wanted states; an empty set
                            // matches every descendant. std::includes needs sorted ranges, which
                            // both sets are.
                            if (!std::includes(states.begin(), states.end(), wanted.begin(), wanted.end()))
                                continue;
                            if (most > 0 && found == most)
                                break;
                            g_variant_builder_add_value(&list, self->reference(d));
                            ++found;
                        }
                        reply = g_variant_new("(@a(so))", g_variant_builder_end(&list));
                    }
                } else if (n.text && n.editableText && std::string_view(interface) == "org.a11y.atspi.EditableText") {
                    // The edits change the content alone: caret and selection keep their old
                    // values.
                    Node& edited = it->second;
                    const glong length = g_utf8_strlen(edited.content.c_str(), -1);
                    if (m == "InsertText") {
                        // The position counts characters but the length counts bytes. Inserting
                        // "añb" with length 2 at 1 in "hello" adds just "a" and gives "haello".
                        gint32 at = 0, bytes = 0;
                        const gchar* piece = nullptr;
                        // The & borrows the string from `parameters`, so `piece` is not freed
                        // here.
                        g_variant_get(parameters, "(i&si)", &at, &piece, &bytes);
                        at = std::clamp<gint32>(at, 0, static_cast<gint32>(length));
                        edited.content = characters(edited.content, 0, at) + bytesPrefix(piece, bytes) +
                                         characters(edited.content, at, -1);
                        reply = g_variant_new("(b)", TRUE);
                    } else if (m == "DeleteText") {
                        gint32 from = 0, to = 0;
                        g_variant_get(parameters, "(ii)", &from, &to);
                        // Keeps what lies on either side of the range: deleting 1 to 3 from
                        // "hello" joins "h" and "lo" to "hlo".
                        edited.content = characters(edited.content, 0, from) + characters(edited.content, to, -1);
                        reply = g_variant_new("(b)", TRUE);
                    }
                } else if (n.text) {
                    if (m == "SetCaretOffset") {
                        gint32 at = 0;
                        g_variant_get(parameters, "(i)", &at);
                        // Stored unclamped, so CaretOffset then reports exactly the offset that
                        // was asked for.
                        it->second.caret = at;
                        reply = g_variant_new("(b)", TRUE);
                    } else if (m == "GetNSelections") {
                        // A node has one selection at most, so GetSelection ignores its index and
                        // answers 0, 0 when there is none.
                        reply = g_variant_new("(i)", n.selection ? 1 : 0);
                    } else if (m == "GetSelection") {
                        const auto s = n.selection.value_or(std::pair<int, int>{0, 0});
                        reply = g_variant_new("(ii)", s.first, s.second);
                    } else if (m == "GetText") {
                        gint32 from = 0, to = 0;
                        g_variant_get(parameters, "(ii)", &from, &to);
                        reply = g_variant_new("(s)", characters(n.content, from, to).c_str());
                    }
                }
            }
        }
        // Sent after the lock is released. No reply means that the node is gone or that no branch
        // above handled the method; both get the same error. Returning the value consumes the
        // floating variant.
        if (reply)
            g_dbus_method_invocation_return_value(invocation, reply);
        else
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                       path);
    }

    static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                const gchar* property, GError** error, gpointer data) {
        auto* self = static_cast<Served*>(data);
        const std::string name = nameOf(path);
        std::lock_guard guard(self->lock);
        // Properties are logged like calls without arguments, for example "root ChildCount", and
        // fire hooks the same way.
        self->note(name + " " + property);
        auto it = self->nodes.find(name);
        if (it == self->nodes.end()) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "%s is gone", path);
            return nullptr;
        }
        const Node& n = it->second;
        const std::string_view p = property;
        if (p == "Parent") {
            // The root hangs below the registry's desktop, so a client climbing by Parent leaves
            // the application here.
            if (name == "root")
                return g_variant_new("(so)", registryName, rootPath);
            return self->reference(n.parent);
        }
        if (p == "ChildCount")
            return g_variant_new_int32(static_cast<gint32>(self->childrenOf(name).size()));
        // The accessible name is the node's own name, the last part of its path.
        if (p == "Name")
            return g_variant_new_string(name.c_str());
        if (p == "CharacterCount")
            return g_variant_new_int32(static_cast<gint32>(g_utf8_strlen(n.content.c_str(), -1)));
        if (p == "CaretOffset")
            return g_variant_new_int32(n.caret);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    // The registry's desktop.
    static void onDesktopCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                              GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Served*>(data);
        const std::string_view m = method;
        GVariant* reply = nullptr;
        {
            std::lock_guard guard(self->lock);
            // Goes straight to the log and not through note(), so hooks do not fire for questions
            // to the desktop.
            self->asked.push_back(std::string("desktop ") + method);
            if (m == "GetChildren") {
                GVariantBuilder list;
                g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
                // The answering application comes first, then the silent ones in the order they
                // were added.
                g_variant_builder_add(&list, "(so)", self->appName.c_str(), rootPath);
                for (const auto& quiet : self->silent)
                    g_variant_builder_add(&list, "(so)", g_dbus_connection_get_unique_name(quiet.connection),
                                          rootPath);
                reply = g_variant_new("(@a(so))", g_variant_builder_end(&list));
            } else if (m == "GetRole") {
                reply = g_variant_new("(u)", desktopFrame);
            } else if (m == "GetState") {
                reply = stateWords({});
            }
        }
        if (reply)
            g_dbus_method_invocation_return_value(invocation, reply);
        else
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       method);
    }

    static GVariant* onDesktopProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError** error, gpointer data) {
        auto* self = static_cast<Served*>(data);
        std::lock_guard guard(self->lock);
        self->asked.push_back(std::string("desktop ") + property);
        const std::string_view p = property;
        // Must agree with the list from GetChildren: with two silent applications both give 3.
        if (p == "ChildCount")
            return g_variant_new_int32(1 + static_cast<gint32>(self->silent.size()));
        if (p == "Parent")
            return g_variant_new("(so)", "", "/org/a11y/atspi/null");
        if (p == "Name")
            return g_variant_new_string("main");
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    // Names the nodes below basePath. GDBus frees the array and its strings, hence the copies and
    // the closing null.
    static gchar** enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Served*>(data);
        std::lock_guard guard(self->lock);
        GPtrArray* names = g_ptr_array_new();
        for (const auto& [name, _] : self->nodes)
            g_ptr_array_add(names, g_strdup(name.c_str()));
        g_ptr_array_add(names, nullptr);
        return reinterpret_cast<gchar**>(g_ptr_array_free(names, FALSE));
    }

    // Tells GDBus which interfaces a node has right now, so a change to its text flags or
    // offerCollection() shows at the next call. For the base path itself `node` is null and the
    // list stays empty, as it does for a removed node.
    static GDBusInterfaceInfo** introspect(GDBusConnection*, const gchar*, const gchar*, const gchar* node,
                                           gpointer data) {
        auto* self = static_cast<Served*>(data);
        std::lock_guard guard(self->lock);
        GPtrArray* interfaces = g_ptr_array_new();
        if (auto it = self->nodes.find(node ? node : ""); it != self->nodes.end()) {
            // GDBus releases each entry after use, so each needs a reference of its own.
            g_ptr_array_add(interfaces, g_dbus_interface_info_ref(self->accessible()));
            if (self->collectionOffered)
                g_ptr_array_add(interfaces, g_dbus_interface_info_ref(self->collection()));
            if (it->second.text)
                g_ptr_array_add(interfaces, g_dbus_interface_info_ref(self->text()));
            if (it->second.text && it->second.editableText)
                g_ptr_array_add(interfaces, g_dbus_interface_info_ref(self->editable()));
        }
        g_ptr_array_add(interfaces, nullptr);
        return reinterpret_cast<GDBusInterfaceInfo**>(g_ptr_array_free(interfaces, FALSE));
    }

    static const GDBusInterfaceVTable* dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                const gchar*, gpointer* target, gpointer data) {
        // One table serves all nodes and interfaces; the handlers find the node from the path. It
        // is static because GDBus uses the pointer after this returns.
        static const GDBusInterfaceVTable vtable{onCall, onProperty, nullptr, {}};
        *target = data;
        return &vtable;
    }
};

FakeAtspiBus::FakeAtspiBus() : served_(std::make_unique<Served>()) {
    auto* s = served_.get();
    s->context = g_main_context_new();
    if (bus_.address().empty()) {
        error_ = "no dbus-daemon";
        return;
    }
    // GDBus delivers calls to the context that is the thread's default at registration. Without
    // this push they would go to the constructing thread's context and not to the service thread.
    g_main_context_push_thread_default(s->context);
    GError* error = nullptr;
    s->node = g_dbus_node_info_new_for_xml(introspection, &error);
    // Each step runs only if the one before it succeeded, so `error` holds the first failure.
    s->registry = s->node ? connectTo(bus_.address(), &error) : nullptr;
    s->app = s->registry ? connectTo(bus_.address(), &error) : nullptr;
    if (s->app) {
        s->appName = g_dbus_connection_get_unique_name(s->app);
        // The root is not put in `order`, so it is never listed as anyone's child.
        s->nodes.emplace("root", Node(application, {}, ""));
        static const GDBusInterfaceVTable desktop{
            Served::onDesktopCall, Served::onDesktopProperty, nullptr, {}};
        const guint id = g_dbus_connection_register_object(s->registry, rootPath, s->accessible(), &desktop,
                                                           s, nullptr, &error);
        if (id)
            s->objects.emplace_back(s->registry, id);
        // The flag below lets calls reach nodes without enumerate being asked first; introspect
        // alone decides whether a node exists.
        static const GDBusSubtreeVTable subtree{Served::enumerate, Served::introspect, Served::dispatch, {}};
        if (id)
            s->subtree = g_dbus_connection_register_subtree(
                s->app, basePath, &subtree, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, s, nullptr,
                &error);
        if (s->subtree)
            ready_ = ownBusName(s->registry, registryName, error_);
    }
    g_main_context_pop_thread_default(s->context);
    if (error) {
        error_ = error->message;
        g_clear_error(&error);
    }
    if (!s->registry)
        return;
    s->loop = g_main_loop_new(s->context, FALSE);
    // Calls that arrived since the registration wait in the context and are answered once the loop
    // runs.
    s->thread = std::thread([s] {
        g_main_context_push_thread_default(s->context);
        g_main_loop_run(s->loop);
        g_main_context_pop_thread_default(s->context);
    });
    // Copied before the setenv, which may invalidate the pointer from getenv.
    if (const char* before = std::getenv("AT_SPI_BUS_ADDRESS"))
        previousAddress_ = before;
    ::setenv("AT_SPI_BUS_ADDRESS", bus_.address().c_str(), 1);
}

FakeAtspiBus::~FakeAtspiBus() {
    auto* s = served_.get();
    if (s->loop) {
        if (previousAddress_)
            ::setenv("AT_SPI_BUS_ADDRESS", previousAddress_->c_str(), 1);
        else
            ::unsetenv("AT_SPI_BUS_ADDRESS");
        // Quit from inside the loop: before it runs, a quit would be lost.
        g_main_context_invoke(
            s->context,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            s->loop);
        // After the join no handler can run, so the rest is torn down without the lock.
        s->thread.join();
        for (auto [connection, id] : s->objects)
            g_dbus_connection_unregister_object(connection, id);
        if (s->subtree)
            g_dbus_connection_unregister_subtree(s->app, s->subtree);
        g_main_loop_unref(s->loop);
    }
    for (auto& quiet : s->silent) {
        // These contexts never ran, so there is no thread to stop first.
        g_dbus_connection_unregister_subtree(quiet.connection, quiet.subtree);
        g_dbus_connection_close_sync(quiet.connection, nullptr, nullptr);
        g_object_unref(quiet.connection);
        g_main_context_unref(quiet.context);
    }
    for (auto* connection : {s->app, s->registry})
        if (connection) {
            // Closed explicitly, since dropping our reference alone need not end the connection
            // while others still hold one.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    if (s->node)
        g_dbus_node_info_unref(s->node);
    g_main_context_unref(s->context);
}

// A name already in the tree gets the new node in place of its old one.
void FakeAtspiBus::add(const std::string& name, Node node) {
    std::lock_guard guard(served_->lock);
    served_->nodes.insert_or_assign(name, std::move(node));
    served_->order.push_back(name);
}

// Runs `edit` under the lock, so a client sees all of its changes or none. A name that is not in
// the tree is ignored.
void FakeAtspiBus::change(const std::string& name, const std::function<void(Node&)>& edit) {
    std::lock_guard guard(served_->lock);
    if (auto it = served_->nodes.find(name); it != served_->nodes.end())
        edit(it->second);
}

// `edit` runs later, on the service thread and under the lock; it must work on the tree it is
// given and not call back into this object.
void FakeAtspiBus::whenAsked(std::string question, std::function<void(Tree&)> edit) {
    std::lock_guard guard(served_->lock);
    served_->hooks.emplace_back(std::move(question), std::move(edit));
}

// Takes out this node alone. Its children stay and still answer at their own paths, though walks
// from above no longer reach them.
void FakeAtspiBus::remove(const std::string& name) {
    std::lock_guard guard(served_->lock);
    served_->nodes.erase(name);
}

void FakeAtspiBus::offerCollection() {
    std::lock_guard guard(served_->lock);
    served_->collectionOffered = true;
}

// Adds a peer that is listed on the desktop but leaves calls to its objects unanswered, so a
// client's time limits come into play. Nothing is added when the connection fails.
void FakeAtspiBus::addSilentApplication() {
    Served::Silent quiet;
    GError* error = nullptr;
    quiet.connection = connectTo(bus_.address(), &error);
    g_clear_error(&error);
    if (!quiet.connection)
        return;
    // No loop ever runs this context, so calls queue in it and the handlers registered below are
    // not reached.
    quiet.context = g_main_context_new();
    // The calls are handed to the context that was the thread's default at registration.
    g_main_context_push_thread_default(quiet.context);
    static const GDBusSubtreeVTable never{Served::enumerate, Served::introspect, Served::dispatch, {}};
    quiet.subtree = g_dbus_connection_register_subtree(quiet.connection, basePath, &never,
                                                       G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                                       served_.get(), nullptr, nullptr);
    g_main_context_pop_thread_default(quiet.context);
    // Taken only now, so connecting does not hold up answers on the service thread.
    std::lock_guard guard(served_->lock);
    served_->silent.push_back(quiet);
}

std::vector<std::string> FakeAtspiBus::takeQuestions() {
    std::lock_guard guard(served_->lock);
    // Empties the log in the same step, so each call returns just the questions since the one
    // before.
    return std::exchange(served_->asked, {});
}

} // namespace TestSupport
