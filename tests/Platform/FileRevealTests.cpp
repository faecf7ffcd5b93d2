/*
 * Checks how a file is revealed: through a file manager on D-Bus if there is one, otherwise by
 * running an opener on the folder that holds it. A private bus keeps the desktop's own file
 * manager out of the test. The fake manager answers on its own thread and records the URIs, and
 * the opener is a script that writes down its arguments, so each test can tell which route was
 * taken and with what.
 */
#include "Platform/FileReveal.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ModelFixtures.h"
#include "support/PrivateBus.h"

namespace {

// The argument types must agree with the "(as&s)" format that onCall unpacks.
constexpr const char* interfaceXML = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
</interface></node>)";

// A file manager on the test's bus: owns the name and records what ShowItems was given.
class FakeFileManager {
public:
    explicit FakeFileManager(const std::string& address) {
        context_ = g_main_context_new();
        // GDBus delivers an object's calls to the context that is the thread default when it is
        // registered. Pushing context_ here makes them arrive on the loop thread started below.
        g_main_context_push_thread_default(context_);
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Without a connection owned_ stays false, which the test asserts on; the loop and thread
        // are still created, so the destructor needs no special case.
        if (bus_) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interfaceXML, nullptr);
            static const GDBusInterfaceVTable vtable{&FakeFileManager::onCall, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            // The name is requested only after the object is registered, so a caller that finds
            // the name also finds the object.
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
                nullptr, nullptr);
            if (reply)
                g_variant_unref(reply);
            owned_ = reply != nullptr;
        }
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FakeFileManager() {
        // Quitting from a source inside the context works even if the thread has not reached
        // g_main_loop_run yet; a direct g_main_loop_quit before that point would be lost and the
        // join would hang.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
            loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        // The thread uses the loop and context, so it must end before they are released.
        thread_.join();
        if (bus_)
            g_object_unref(bus_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool owned() const { return owned_; }
    std::vector<std::string> shown() {
        // Copied under the lock because onCall appends from the loop thread.
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // The "&s" strings are borrowed from parameters and must not be freed; the iterator is
            // owned here and is.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lock(self->mutex_);
            while (g_variant_iter_next(uris, "&s", &uri))
                self->shown_.emplace_back(uri);
            g_variant_iter_free(uris);
        }
        // A null value answers with an empty tuple. The reply goes out after the URIs are stored,
        // so a caller that has waited for it sees them in shown().
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    bool owned_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

// An opener that writes its argument list to a file.
std::filesystem::path recordingOpener(const std::filesystem::path& folder) {
    const auto script = folder / "opener";
    // "$@" in quotes gives one output line per argument, so a path with blanks stays on one line.
    // The temporary stream closes at the end of this statement, which completes the script before
    // anything runs it.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (folder / "opened").string() << "'\n";
    ::chmod(script.c_str(), 0755);
    return script;
}

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileReveal, AskTheFileManagerToSelectTheFile) {
    TestSupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    FakeFileManager manager(bus.address());
    ASSERT_TRUE(manager.owned());
    ModelFixtures::TemporaryFolder folder;
    // Never created on disk: the request must reach the file manager all the same. The name has a
    // blank and non-ASCII letters, which a URI has to escape.
    const auto file = folder.path() / "更新 準備" / "ticket.json";
    const auto opener = recordingOpener(folder.path());
    const auto outcome = Platform::revealNow(file, {.busAddress = bus.address(), .opener = opener.string()});
    EXPECT_EQ(outcome, Platform::RevealOutcome::fileManager);
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(manager.shown(), std::vector<std::string>{uri});
    EXPECT_NE(std::string(uri).find("%20"), std::string::npos);  // encoded, never a raw path
    g_free(uri);
    // The opener must not run as well once the file manager has answered.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "opened"));
}

TEST(FileReveal, WithoutAFileManagerTheHoldingFolderIsOpened) {
    TestSupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    ModelFixtures::TemporaryFolder folder;
    const auto opener = recordingOpener(folder.path());
    // A folder too is shown from the one holding it; an argument with shell syntax stays one argument.
    const auto app = folder.path() / "a;$(x) b" / "Hushwright.app";
    std::filesystem::create_directories(app);
    EXPECT_EQ(Platform::revealNow(app, {.busAddress = bus.address(), .opener = opener.string()}),
              Platform::RevealOutcome::openedFolder);
    // Exactly one line, the parent folder: had a shell split the path at the semicolon or blank,
    // the record would differ. It is read at once, so revealNow must not return before the opener
    // has written it.
    EXPECT_EQ(readAll(folder.path() / "opened"), app.parent_path().string() + "\n");

    // Neither route exists here: no bus at the address and no program at the opener's path.
    EXPECT_EQ(Platform::revealNow(app, {.busAddress = "unix:path=/nonexistent/bus", .opener = "/nonexistent/opener"}),
              Platform::RevealOutcome::failed);
}

} // namespace
