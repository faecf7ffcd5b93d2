#pragma once
// What the desktop says about appearance and motion: GSettings'
// org.gnome.desktop.interface color-scheme and enable-animations, followed
// live. Absent values (no schema installed) are std::nullopt.
//
//   auto desktop = UI::makeGSettingsAppearance();
//   desktop->setOnChange([&] { redraw(); });   // called on the GLib/Qt main loop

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

}  // namespace Hushwright::UI
