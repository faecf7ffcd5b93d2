/*
 * Shows a file in the desktop's file manager, first by asking it over D-Bus to select the item,
 * then, if that fails, by running an opener program on the parent folder. revealNow does both
 * steps in turn and blocks; revealInFileManager runs it on a detached thread and drops the
 * outcome.
 */
#include "Platform/FileReveal.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include <gio/gio.h>

extern char** environ;

namespace Platform {

namespace {

constexpr int busTimeoutMilliseconds = 3000;

GDBusConnection* connect(const RevealOptions& options) {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    // Either way the caller gets a reference of its own to release. A private address needs the
    // message bus flag, or the connection would not register with the bus.
    if (options.busAddress)
        bus = g_dbus_connection_new_for_address_sync(
            options.busAddress->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    else
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return bus;
}

bool showItems(const std::filesystem::path& path, const RevealOptions& options) {
    GDBusConnection* bus = connect(options);
    if (!bus)
        return false;
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    bool shown = false;
    if (uri) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", uri);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, busTimeoutMilliseconds,
            nullptr, &error);
        // The reply's content does not matter; an error or a timeout leaves it null.
        shown = reply != nullptr;
        if (reply)
            g_variant_unref(reply);
        g_free(uri);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return shown;
}

bool openFolder(const std::filesystem::path& folder, const std::string& opener) {
    std::vector<std::string> argv{opener, folder.string()};
    std::vector<char*> args;
    // The pointers refer into the strings of argv, which must stay unchanged until the spawn.
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // No shell is involved, so a folder name with spaces stays one argument.
    if (::posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    // An opener killed by a signal counts as failed, like one with a nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

RevealOutcome revealNow(const std::filesystem::path& path, const RevealOptions& options) {
    if (showItems(path, options))
        return RevealOutcome::fileManager;
    // The folder holding it, also for a folder: an application folder opened would show its insides.
    return openFolder(path.parent_path(), options.opener) ? RevealOutcome::openedFolder : RevealOutcome::failed;
}

void revealInFileManager(const std::filesystem::path& path, RevealOptions options) {
    // The thread can outlive the caller, so it holds its own path and options.
    std::thread([path, options = std::move(options)] { revealNow(path, options); }).detach();
}

} // namespace Platform
