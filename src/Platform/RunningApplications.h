#pragma once
// The applications that have windows on the desktop now, for choosing one.
//
//   for (const auto& app : apps.runningApplications()) if (app.regular) offer(app);
//
// Main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

struct ListedApplication {
    std::int32_t pid = 0;
    // Its identity: the desktop-file id, else the window class.
    std::optional<std::string> bundleID;
    std::optional<std::string> localizedName;
    // An ordinary application window, not a dock, panel, desktop or menu.
    bool regular = false;

    friend bool operator==(const ListedApplication&, const ListedApplication&) = default;
};

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // In the window manager's order, one entry per identity.
    virtual std::vector<ListedApplication> runningApplications() = 0;
    // The theme icon of the application installed under this identity; none when unknown.
    virtual std::optional<std::string> iconName(const std::string& bundleID) = 0;
};

} // namespace Platform
