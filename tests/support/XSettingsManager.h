#pragma once
// An XSETTINGS manager of the test's own on a display: it owns the
// _XSETTINGS_S0 selection with a window of its own, announces itself on the
// root window as managers do, and writes the settings it is given.
//
//   TestSupport::XSettingsManager manager(display.name());
//   manager.set({{"Net/ThemeName", "Adwaita-dark"}});

#include <map>
#include <string>

typedef struct _XDisplay Display;

namespace TestSupport {

// The _XSETTINGS_SETTINGS bytes for `strings`; `withOtherTypes` adds an
// integer and a colour setting around them.
std::string xsettingsProperty(const std::map<std::string, std::string>& strings, bool bigEndian,
                              bool withOtherTypes);

class XSettingsManager {
public:
    explicit XSettingsManager(const std::string& display);
    ~XSettingsManager();
    XSettingsManager(const XSettingsManager&) = delete;
    XSettingsManager& operator=(const XSettingsManager&) = delete;

    bool ready() const { return window_ != 0; }
    void set(const std::map<std::string, std::string>& strings);

private:
    Display* display_ = nullptr;
    unsigned long window_ = 0;
    int serial_ = 0;
};

} // namespace TestSupport
