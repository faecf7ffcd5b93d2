#pragma once
// What the desktop says about appearance and motion, followed live. The
// colour scheme comes from the first source that has a preference: the
// settings portal's org.freedesktop.appearance color-scheme (KDE, GNOME and
// others), GSettings' org.gnome.desktop.interface color-scheme, then the GTK
// theme the X desktop publishes in its XSETTINGS ("Net/ThemeName", a name
// ending in "-dark" as Xfce sets it). Motion comes from GSettings'
// enable-animations. Absent values (no schema installed) are std::nullopt.
//
//   auto desktop = UI::makeDesktopAppearance();
//   desktop->setOnChange([&] { redraw(); });   // called on the GLib/Qt main loop

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Hushwright::UI {

class DesktopAppearance {
public:
    virtual ~DesktopAppearance() = default;
    virtual std::optional<std::string> colorScheme() const = 0;
    virtual std::optional<bool> enableAnimations() const = 0;
    // Called on the main thread whenever either value changes.
    virtual void setOnChange(std::function<void()> onChange) = 0;
};

// A desktop with fixed values, for hosts without a desktop and for tests.
class FixedDesktopAppearance final : public DesktopAppearance {
public:
    FixedDesktopAppearance(std::optional<std::string> colorScheme = std::nullopt,
                           std::optional<bool> enableAnimations = std::nullopt)
        : colorScheme_(std::move(colorScheme)), enableAnimations_(enableAnimations) {}
    std::optional<std::string> colorScheme() const override { return colorScheme_; }
    std::optional<bool> enableAnimations() const override { return enableAnimations_; }
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
    // Changes a value and reports it like the desktop would.
    void set(std::optional<std::string> colorScheme, std::optional<bool> enableAnimations) {
        colorScheme_ = std::move(colorScheme);
        enableAnimations_ = enableAnimations;
        if (onChange_) onChange_();
    }

private:
    std::optional<std::string> colorScheme_;
    std::optional<bool> enableAnimations_;
    std::function<void()> onChange_;
};

// GSettings backend; without the schema it reports no values and never changes.
std::unique_ptr<DesktopAppearance> makeGSettingsAppearance();

// The settings portal's org.freedesktop.appearance color-scheme: 0 no
// preference, 1 dark, 2 light; none until the portal answered, or without one.
// Read once, without waiting, and followed through its SettingChanged signal.
// Main thread (its GLib main context) only.
class PortalColorScheme {
public:
    // `busAddress` empty: the session bus, when there is one.
    explicit PortalColorScheme(const std::string& busAddress = {});
    ~PortalColorScheme();
    PortalColorScheme(const PortalColorScheme&) = delete;
    PortalColorScheme& operator=(const PortalColorScheme&) = delete;
    std::optional<std::uint32_t> value() const;
    void setOnChange(std::function<void()> onChange);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The colour scheme as GSettings names it ("prefer-dark", "prefer-light",
// "default") from the three sources, the first with a preference winning.
std::optional<std::string> desktopColorScheme(std::optional<std::uint32_t> portal,
                                              const std::optional<std::string>& gsettings,
                                              const std::optional<std::string>& gtkTheme);

// The three sources together. `portalBus` empty: the session bus; `xDisplay`
// empty: $DISPLAY when set; `gsettings` null: the GSettings backend.
std::unique_ptr<DesktopAppearance> makeDesktopAppearance(const std::string& portalBus = {},
                                                         const std::string& xDisplay = {},
                                                         std::unique_ptr<DesktopAppearance> gsettings = nullptr);

}  // namespace Hushwright::UI
