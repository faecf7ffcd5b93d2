#pragma once
// Platform::RunningApplications of an X display: the window manager's
// _NET_CLIENT_LIST when one publishes it, else the root window's viewable
// top-level windows. Each window with a _NET_WM_PID other than ours becomes
// one application per identity (desktop-file id or WM_CLASS), named by the
// desktop file's localized Name or else its class. Window properties are
// other clients' data: texts must be UTF-8, are capped in length, and only a
// plain identity is ever looked up as a desktop-file id.
//
//   Platform::Linux::X11RunningApplications apps;        // $DISPLAY, or X11RunningApplications(":5")

#include <memory>
#include <string>

#include "Platform/RunningApplications.h"

namespace Platform::Linux {

class X11Connection;

class X11RunningApplications final : public RunningApplications {
public:
    static constexpr std::size_t maximumTextBytes = 256;

    explicit X11RunningApplications(std::string displayName = {});
    ~X11RunningApplications() override;
    X11RunningApplications(const X11RunningApplications&) = delete;
    X11RunningApplications& operator=(const X11RunningApplications&) = delete;

    std::vector<ListedApplication> runningApplications() override;
    std::optional<std::string> iconName(const std::string& bundleID) override;

    // A window text we keep: valid UTF-8 without control characters, at most maximumTextBytes.
    static std::optional<std::string> checkedText(const std::string& raw);
    // An identity that may be looked up as a desktop-file id.
    static bool plainIdentity(const std::string& identity);

private:
    std::unique_ptr<X11Connection> connection_;
};

} // namespace Platform::Linux
