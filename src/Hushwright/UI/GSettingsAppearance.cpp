/*
 * Reads the GNOME interface settings for colour scheme and animations and reports their changes.
 * The constructor decides what is available; without the schema or a key the getters return no
 * value, and the change callback is filtered down to the two keys the getters serve.
 */
#include <gio/gio.h>

#include "Hushwright/UI/DesktopAppearance.h"

namespace Hushwright::UI {
namespace {

constexpr const char* schemaId = "org.gnome.desktop.interface";

class GSettingsAppearance final : public DesktopAppearance {
public:
    GSettingsAppearance() {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return;
        // GSettings aborts the process when made by name for a missing schema or asked for a
        // missing key, so both are looked up first. TRUE also searches the parent sources.
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
        if (!schema) return;
        hasColorScheme_ = g_settings_schema_has_key(schema, "color-scheme");
        hasAnimations_ = g_settings_schema_has_key(schema, "enable-animations");
        settings_ = g_settings_new_full(schema, nullptr, nullptr);
        // settings_ holds its own reference to the schema, so the one from the lookup can go.
        g_settings_schema_unref(schema);
        handler_ = g_signal_connect(settings_, "changed", G_CALLBACK(&GSettingsAppearance::changed), this);
    }
    ~GSettingsAppearance() override {
        if (!settings_) return;
        // Disconnected first, because the object may outlive this reference and would then call
        // back with a dangling pointer.
        g_signal_handler_disconnect(settings_, handler_);
        g_object_unref(settings_);
    }

    std::optional<std::string> colorScheme() const override {
        if (!settings_ || !hasColorScheme_) return std::nullopt;
        gchar* value = g_settings_get_string(settings_, "color-scheme");
        std::string result = value ? value : "";
        g_free(value);
        return result;
    }
    std::optional<bool> enableAnimations() const override {
        if (!settings_ || !hasAnimations_) return std::nullopt;
        return g_settings_get_boolean(settings_, "enable-animations") != FALSE;
    }
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

private:
    static void changed(GSettings*, gchar* key, gpointer self) {
        auto* me = static_cast<GSettingsAppearance*>(self);
        const std::string name = key ? key : "";
        if ((name == "color-scheme" || name == "enable-animations") && me->onChange_) me->onChange_();
    }

    GSettings* settings_ = nullptr;
    gulong handler_ = 0;
    bool hasColorScheme_ = false;
    bool hasAnimations_ = false;
    std::function<void()> onChange_;
};

}  // namespace

std::unique_ptr<DesktopAppearance> makeGSettingsAppearance() { return std::make_unique<GSettingsAppearance>(); }

}  // namespace Hushwright::UI
