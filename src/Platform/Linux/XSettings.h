#pragma once
// The X desktop's XSETTINGS (what Xfce, MATE and GNOME's X11 session publish
// for toolkits: the GTK theme name "Net/ThemeName" among others), read from
// the _XSETTINGS_SETTINGS property of the _XSETTINGS_S<screen> selection's
// owner, and watched for changes of the settings and of their owner.
//
//   auto settings = XSettingsReader::open("");            // $DISPLAY; null without a display
//   auto theme = settings->string("Net/ThemeName");        // none without a manager or the setting
//   pollfd p{settings->fd(), POLLIN, 0};  ...  if (settings->changed()) reread();
//
// One thread at a time.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Linux {

class X11Connection;

// The string settings of a _XSETTINGS_SETTINGS property's bytes; empty when
// they are malformed. Integer and colour settings are skipped.
std::map<std::string, std::string> xsettingsStrings(std::string_view data);

class XSettingsReader {
public:
    static std::unique_ptr<XSettingsReader> open(const std::string& display);
    ~XSettingsReader();
    XSettingsReader(const XSettingsReader&) = delete;
    XSettingsReader& operator=(const XSettingsReader&) = delete;

    // The string setting as the manager holds it now.
    std::optional<std::string> string(const std::string& name);
    // The connection's socket, to wait on.
    int fd() const;
    // Takes the events that arrived; true when the settings or their manager changed.
    bool changed();

private:
    explicit XSettingsReader(std::unique_ptr<X11Connection> connection);
    void watchOwner();

    std::unique_ptr<X11Connection> connection_;
    unsigned long root_ = 0, owner_ = 0;
    unsigned long selection_ = 0, settings_ = 0, manager_ = 0;
};

} // namespace Platform::Linux
