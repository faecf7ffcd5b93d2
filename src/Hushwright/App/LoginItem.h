#pragma once
// The application's login item on a freedesktop desktop: an XDG autostart
// entry, `<config home>/autostart/hushwright.desktop`, that starts the
// application's executable when the user logs in.
//
//   Hushwright::XdgLoginItem item;             // $XDG_CONFIG_HOME or ~/.config; this executable
//   item.setEnabled(true);                     // throws LoginItemError with a Japanese description
//   bool on = item.enabled();
//
// Any thread, one at a time.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace Hushwright {

class LoginItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class XdgLoginItem {
public:
    // Empty arguments: the user's config folder and the running executable.
    explicit XdgLoginItem(std::filesystem::path configHome = {}, std::filesystem::path executable = {});

    // The entry exists, starts this executable and is not switched off.
    bool enabled() const;
    void setEnabled(bool on);

    const std::filesystem::path& file() const { return file_; }
    // The Exec value for `path`, quoted as the Desktop Entry rules ask.
    static std::string execValue(const std::filesystem::path& path);

private:
    std::filesystem::path file_;
    std::filesystem::path executable_;
};

} // namespace Hushwright
