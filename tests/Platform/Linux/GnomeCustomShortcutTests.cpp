/*
 * Runs the GNOME shortcut code against GLib's in-memory settings, so what it does to the
 * custom-keybindings list can be read back directly. The backend is chosen before the first test,
 * and the list is reset before each one. The test installs an entry beside one of the user's,
 * installs it again with another key, then removes it, comparing the raw list and the entry read
 * back at each stage.
 */
#include "Platform/Linux/GnomeCustomShortcut.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>

namespace GCS = Platform::Linux::GnomeCustomShortcut;

namespace {

// The user's own GSettings are never touched: this process keeps them in memory.
class GnomeCustomShortcutTest : public ::testing::Test {
protected:
    // GIO picks its default backend once per process, at first use, so this must run before any
    // GSettings object exists.
    static void SetUpTestSuite() { ::setenv("GSETTINGS_BACKEND", "memory", 1); }
    void SetUp() override {
        if (!GCS::available())
            GTEST_SKIP() << "GNOME's media-keys schema is not installed (gnome-settings-daemon-common)";
        // g_settings_new aborts the process when the schema is missing, so the skip above has to
        // come first.
        list = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
        g_settings_reset(list, "custom-keybindings");
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when list is still null.
        if (list)
            g_object_unref(list);
    }
    void listPaths(std::vector<const char*> paths) {
        paths.push_back(nullptr);
        ASSERT_TRUE(g_settings_set_strv(list, "custom-keybindings", paths.data()));
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        gchar** values = g_settings_get_strv(list, "custom-keybindings");
        for (gchar** v = values; v && *v; ++v)
            out.emplace_back(*v);
        g_strfreev(values);
        return out;
    }
    GSettings* list = nullptr;
};

TEST_F(GnomeCustomShortcutTest, InstallingAddsOurEntryOnceAndKeepsTheUsersOwn) {
    const char* theirs = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
    listPaths({theirs});
    EXPECT_EQ(GCS::installed(), std::nullopt);

    const GCS::Entry entry{"Hushwright 録音", "/opt/hw/bin/hushwright --recording-key toggle", "<Control><Alt>space"};
    ASSERT_EQ(GCS::install(entry), GCS::Outcome::installed);
    EXPECT_EQ(paths(), (std::vector<std::string>{theirs, GCS::entryPath}));
    EXPECT_EQ(GCS::installed(), entry);

    // Again, with another key: still one entry of ours, now with the new key.
    GCS::Entry again = entry;
    again.binding = "<Control><Alt><Shift>a";
    ASSERT_EQ(GCS::install(again), GCS::Outcome::installed);
    EXPECT_EQ(paths(), (std::vector<std::string>{theirs, GCS::entryPath}));
    EXPECT_EQ(GCS::installed(), again);

    ASSERT_TRUE(GCS::remove());
    EXPECT_EQ(paths(), std::vector<std::string>{theirs});
    EXPECT_EQ(GCS::installed(), std::nullopt);
}

} // namespace
