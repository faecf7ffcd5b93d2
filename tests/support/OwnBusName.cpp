/*
 * Asks the bus daemon for a well-known name in one blocking call and turns its reply code into a
 * bool and an error text.
 */
#include "support/OwnBusName.h"

namespace TestSupport {

bool ownBusName(GDBusConnection* connection, const char* name, std::string& error) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &failure);
    if (!reply) {
        error = failure ? failure->message : "RequestName failed";
        g_clear_error(&failure);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Reply 1 is "primary owner"; under flag 4 a name held elsewhere answers 3 instead of a place
    // in the queue.
    if (result != 1)
        error = std::string("the bus name ") + name + " is taken";
    return result == 1;
}

} // namespace TestSupport
