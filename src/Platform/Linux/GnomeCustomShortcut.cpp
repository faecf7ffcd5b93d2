/*
 * Keeps one GNOME custom keybinding in GSettings, in two places: its fields under our own path,
 * and that path in the media-keys list. An entry counts as installed only when the list names it.
 * install and remove read the whole list, change a copy and write it back, so other programs'
 * paths survive.
 */
#include "Platform/Linux/GnomeCustomShortcut.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <gio/gio.h>

namespace Platform::Linux::GnomeCustomShortcut {

namespace {

constexpr const char* listSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* entrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// GSettings aborts on a schema it does not know: look both up first.
bool schemasInstalled() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return false;
    bool found = true;
    for (const char* id : {listSchema, entrySchema}) {
        // TRUE also searches the parent sources. A hit is a new reference, released below; a miss
        // is null and leaves found false for good.
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
        found = found && schema;
        if (schema)
            g_settings_schema_unref(schema);
    }
    return found;
}

std::vector<std::string> listed(GSettings* list) {
    std::vector<std::string> paths;
    gchar** values = g_settings_get_strv(list, "custom-keybindings");
    for (gchar** v = values; v && *v; ++v)
        paths.emplace_back(*v);
    g_strfreev(values);
    return paths;
}

bool store(GSettings* list, const std::vector<std::string>& paths) {
    // raw only borrows the strings of paths, and the closing null ends the array, so an empty list
    // is still valid to store.
    std::vector<const gchar*> raw;
    for (const auto& p : paths)
        raw.push_back(p.c_str());
    raw.push_back(nullptr);
    return g_settings_set_strv(list, "custom-keybindings", raw.data());
}

std::string text(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

} // namespace

bool available() {
    return schemasInstalled();
}

Outcome install(const Entry& entry) {
    if (!schemasInstalled())
        return Outcome::noSchema;
    // The entry schema is relocatable and needs a path; the list schema has its own.
    GSettings* item = g_settings_new_with_path(entrySchema, entryPath);
    GSettings* list = g_settings_new(listSchema);
    // The first refused write stops the chain, and the path is then not added to the list.
    bool ok = g_settings_set_string(item, "name", entry.name.c_str()) &&
              g_settings_set_string(item, "command", entry.command.c_str()) &&
              g_settings_set_string(item, "binding", entry.binding.c_str());
    auto paths = listed(list);
    if (ok && std::find(paths.begin(), paths.end(), entryPath) == paths.end()) {
        paths.emplace_back(entryPath);
        ok = store(list, paths);
    }
    // GSettings writes are asynchronous; without this wait a short-lived process could exit before
    // they are stored.
    g_settings_sync();
    g_object_unref(item);
    g_object_unref(list);
    return ok ? Outcome::installed : Outcome::failed;
}

std::optional<Entry> installed() {
    if (!schemasInstalled())
        return std::nullopt;
    GSettings* list = g_settings_new(listSchema);
    const auto paths = listed(list);
    g_object_unref(list);
    if (std::find(paths.begin(), paths.end(), entryPath) == paths.end())
        return std::nullopt;
    GSettings* item = g_settings_new_with_path(entrySchema, entryPath);
    Entry entry{text(item, "name"), text(item, "command"), text(item, "binding")};
    g_object_unref(item);
    return entry;
}

bool remove() {
    if (!schemasInstalled())
        return false;
    GSettings* list = g_settings_new(listSchema);
    auto paths = listed(list);
    // Drops every copy of the path; with none listed, the same list is written back.
    std::erase(paths, std::string(entryPath));
    bool ok = store(list, paths);
    GSettings* item = g_settings_new_with_path(entrySchema, entryPath);
    for (const char* key : {"name", "command", "binding"})
        g_settings_reset(item, key);
    g_settings_sync();
    g_object_unref(item);
    g_object_unref(list);
    return ok;
}

} // namespace Platform::Linux::GnomeCustomShortcut
