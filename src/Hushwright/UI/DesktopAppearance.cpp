/*
 * Merges the settings portal, GSettings and the X theme name into one colour scheme, and passes on
 * a change of any of them through one callback. The portal half works asynchronously over D-Bus:
 * the constructor subscribes to changes, then sends one read, and whichever arrives first fills
 * the shared State. The X half reads the theme name once and again whenever its socket wakes the
 * Qt event loop. Nothing caches the merged answer; colorScheme() works it out from the sources'
 * current values on each call. Callbacks and replies run on the main loop, so the state has no
 * lock.
 */
#include "Hushwright/UI/DesktopAppearance.h"

#include <gio/gio.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Platform/Linux/XSettings.h"

namespace Hushwright::UI {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";

// ReadOne answers the value itself, the older Read a variant inside it.
std::optional<std::uint32_t> unwrapScheme(GVariant* value) {
    // Takes a reference of its own, so the loop can release each layer the same way while the
    // caller's reference stays untouched.
    GVariant* v = g_variant_ref(value);
    while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    std::optional<std::uint32_t> scheme;
    // A value of another type leaves the result empty, and State::set() ignores that.
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(v);
    if (v) g_variant_unref(v);
    return scheme;
}

// Without an address of its own, a session bus only where one is known: GLib
// would otherwise start one through X11 autolaunch.
bool sessionBusKnown() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // The error_code overload reports an unreadable path as false instead of throwing.
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

} // namespace

// Shared between the portal object and its pending call. The call holds only a weak pointer, so a
// reply that comes after destruction finds nothing to update. The signal subscription holds a raw
// pointer and must therefore be removed before the state goes.
struct PortalColorScheme::State {
    GDBusConnection* bus = nullptr;
    GCancellable* cancellable = nullptr;
    guint subscription = 0;
    std::optional<std::uint32_t> scheme;
    std::function<void()> onChange;
    // The read at start that a change signal overtook is stale.
    bool changedSinceRead = false;

    // An unreadable value does not erase a known one, and a repeated value does not call the
    // listener. With scheme at 1, a second 1 is dropped, while 2 is stored first and then
    // reported, so the listener already reads the new value.
    void set(std::optional<std::uint32_t> value) {
        if (!value || value == scheme) return;
        scheme = value;
        if (onChange) onChange();
    }

    // Returns at once; answered() gets the reply, or an error after ten seconds. The
    // heap-allocated pair belongs to that callback and records whether the newer method was asked,
    // which decides if a second try is allowed.
    void read(const char* method, std::weak_ptr<State> weak) {
        g_dbus_connection_call(bus, portalName, portalPath, settingsInterface, method,
                               g_variant_new("(ss)", appearanceNamespace, "color-scheme"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, 10'000, cancellable, &State::answered,
                               new std::pair<std::weak_ptr<State>, bool>(std::move(weak), std::string_view(method) == "ReadOne"));
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
        // GIO calls back exactly once, on success, failure and cancellation alike, so owning the
        // pair here frees it on each path.
        std::unique_ptr<std::pair<std::weak_ptr<State>, bool>> call(
            static_cast<std::pair<std::weak_ptr<State>, bool>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        auto self = call->first.lock();
        if (!reply) {
            // A portal older than ReadOne still has Read.
            const bool unknownMethod = error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
            g_clear_error(&error);
            // The second call carries false in its pair, so a portal that knows neither method
            // ends the chain. Timeouts, cancellation and other errors are not retried, and the
            // scheme then stays empty until a signal brings one.
            if (self && call->second && unknownMethod) self->read("Read", self);
            return;
        }
        // A signal that came in before this reply carries the newer value, so the reply must not
        // overwrite it.
        if (self && !self->changedSinceRead) {
            GVariant* value = g_variant_get_child_value(reply, 0);
            self->set(unwrapScheme(value));
            g_variant_unref(value);
        }
        g_variant_unref(reply);
    }

    static void changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
        auto* self = static_cast<State*>(data);
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // g_variant_get() demands a matching type, so a signal of another shape has to be turned
        // away before it is unpacked.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        // The two strings are borrowed from the parameters and must not be freed; the value is a
        // new reference, released below whether or not the key matched.
        g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
        if (std::string_view(space) == appearanceNamespace && std::string_view(key) == "color-scheme") {
            self->changedSinceRead = true;
            self->set(unwrapScheme(value));
        }
        g_variant_unref(value);
    }
};

PortalColorScheme::PortalColorScheme(const std::string& busAddress) : state_(std::make_shared<State>()) {
    GError* error = nullptr;
    if (!busAddress.empty())
        state_->bus = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    else if (sessionBusKnown())
        state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A failed connection is no error for the caller: the bus stays null and value() stays empty.
    g_clear_error(&error);
    if (!state_->bus) return;
    state_->cancellable = g_cancellable_new();
    // The state outlives its subscription: it is removed in the destructor, on this thread.
    state_->subscription = g_dbus_connection_signal_subscribe(
        state_->bus, portalName, settingsInterface, "SettingChanged", portalPath, appearanceNamespace,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::changed, state_.get(), nullptr);
    // Sent after subscribing, so a change between the two steps is not missed.
    state_->read("ReadOne", state_);
}

PortalColorScheme::~PortalColorScheme() {
    // Without a bus the constructor stopped early, so there is no cancellable or subscription to
    // release.
    if (!state_->bus) return;
    // Cancelling makes a pending read finish with an error, and unsubscribing stops changed() from
    // using the raw state pointer. Both need the connection, so its reference is dropped last.
    g_cancellable_cancel(state_->cancellable);
    g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
    g_object_unref(state_->cancellable);
    g_object_unref(state_->bus);
}

std::optional<std::uint32_t> PortalColorScheme::value() const { return state_->scheme; }

void PortalColorScheme::setOnChange(std::function<void()> onChange) { state_->onChange = std::move(onChange); }

std::optional<std::string> desktopColorScheme(std::optional<std::uint32_t> portal,
                                              const std::optional<std::string>& gsettings,
                                              const std::optional<std::string>& gtkTheme) {
    // An empty optional equals neither number, so a missing portal and its 0 both fall through.
    // Portal 0, GSettings "default" and theme "Adwaita-dark" give "prefer-dark"; portal 2 with the
    // same theme gives "prefer-light".
    if (portal == 1u) return "prefer-dark";
    if (portal == 2u) return "prefer-light";
    if (gsettings == "prefer-dark" || gsettings == "prefer-light") return gsettings;
    if (gtkTheme) {
        std::string name = *gtkTheme;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        // Only the last five characters count, in any letter case: "Greybird-Dark" matches,
        // "dark-blue" does not. The size check keeps the subtraction from wrapping on shorter
        // names.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, "-dark") == 0) return "prefer-dark";
    }
    // No source has a preference here. The GSettings value passes through as it is; otherwise
    // "default" tells that some source answered, and an empty result that none did.
    if (gsettings) return gsettings;
    if (portal || gtkTheme) return "default";
    return std::nullopt;
}

namespace {

// Owns the three sources and acts as their only listener. The callbacks capture this, so the
// object must stay where it was built. The GSettings source must not be null, which
// makeDesktopAppearance() ensures.
class CombinedAppearance final : public DesktopAppearance {
public:
    CombinedAppearance(const std::string& portalBus, const std::string& xDisplay,
                       std::unique_ptr<DesktopAppearance> gsettings)
        : gsettings_(std::move(gsettings)), portal_(portalBus) {
        gsettings_->setOnChange([this] { report(); });
        portal_.setOnChange([this] { report(); });
        const char* display = std::getenv("DISPLAY");
        if (!xDisplay.empty() || (display && *display)) xsettings_ = Platform::Linux::XSettingsReader::open(xDisplay);
        if (xsettings_) {
            theme_ = xsettings_->string("Net/ThemeName");
            xsettings_->changed();  // what the read queued
            // A socket notifier needs a Qt application. Without one the theme keeps the value read
            // above.
            if (QCoreApplication::instance()) {
                notifier_ = std::make_unique<QSocketNotifier>(xsettings_->fd(), QSocketNotifier::Read);
                QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { reread(); });
            }
        }
    }

    std::optional<std::string> colorScheme() const override {
        return desktopColorScheme(portal_.value(), gsettings_->colorScheme(), theme_);
    }
    std::optional<bool> enableAnimations() const override { return gsettings_->enableAnimations(); }
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

private:
    // A read can queue the next change's events inside Xlib, where the socket
    // no longer shows them: taken again until none are left.
    void reread() {
        // The socket also wakes for X events that do not concern the settings; those end here.
        if (!xsettings_->changed()) return;
        std::optional<std::string> theme;
        // Stops after eight rounds, so a steady stream of changes cannot hold the main thread.
        for (int i = 0; i < 8; ++i) {
            theme = xsettings_->string("Net/ThemeName");
            if (!xsettings_->changed()) break;
        }
        if (theme == theme_) return;
        theme_ = std::move(theme);
        report();
    }

    // Runs when a source changes, even if the merged scheme stays the same, as when the theme
    // changes while the portal says dark.
    void report() {
        if (onChange_) onChange_();
    }

    std::unique_ptr<DesktopAppearance> gsettings_;
    PortalColorScheme portal_;
    std::unique_ptr<Platform::Linux::XSettingsReader> xsettings_;
    // Declared after the reader, so it is destroyed first and never watches the descriptor of a
    // reader already gone.
    std::unique_ptr<QSocketNotifier> notifier_;
    std::optional<std::string> theme_;
    std::function<void()> onChange_;
};

} // namespace

std::unique_ptr<DesktopAppearance> makeDesktopAppearance(const std::string& portalBus, const std::string& xDisplay,
                                                         std::unique_ptr<DesktopAppearance> gsettings) {
    return std::make_unique<CombinedAppearance>(portalBus, xDisplay,
                                                gsettings ? std::move(gsettings) : makeGSettingsAppearance());
}

} // namespace Hushwright::UI
