#include "Platform/Linux/XSettings.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <climits>
#include <cstdint>

#include "Platform/Linux/X11Connection.h"

namespace Platform::Linux {

namespace {

// Reads the property's fields in the byte order its first byte names.
class Fields {
public:
    explicit Fields(std::string_view data) : data_(data) {}
    bool ok() const { return ok_; }
    bool bigEndian = false;

    std::uint8_t card8() {
        if (!need(1)) return 0;
        return std::uint8_t(data_[at_++]);
    }
    std::uint16_t card16() {
        if (!need(2)) return 0;
        const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + at_);
        at_ += 2;
        return bigEndian ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
    }
    std::uint32_t card32() {
        if (!need(4)) return 0;
        const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + at_);
        at_ += 4;
        return bigEndian ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
                         : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
    // `length` bytes, then padding to a multiple of four.
    std::string_view bytes(std::size_t length) {
        const std::size_t padded = (length + 3) / 4 * 4;
        if (length > data_.size() || !need(padded)) return {};
        std::string_view out = data_.substr(at_, length);
        at_ += padded;
        return out;
    }
    void skip(std::size_t n) {
        if (need(n)) at_ += n;
    }

private:
    bool need(std::size_t n) {
        if (!ok_ || n > data_.size() - at_) ok_ = false;
        return ok_;
    }
    std::string_view data_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

} // namespace

std::map<std::string, std::string> xsettingsStrings(std::string_view data) {
    Fields in(data);
    const std::uint8_t order = in.card8();
    if (order > 1) return {};
    in.bigEndian = order == 1;
    in.skip(3);
    in.card32();  // serial
    const std::uint32_t count = in.card32();
    std::map<std::string, std::string> strings;
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
        const std::uint8_t type = in.card8();
        in.skip(1);
        const std::uint16_t nameLength = in.card16();
        const std::string name(in.bytes(nameLength));
        in.card32();  // last-change serial
        switch (type) {
        case 0: in.card32(); break;  // integer
        case 1: {
            const std::uint32_t length = in.card32();
            const std::string value(in.bytes(length));
            if (in.ok()) strings[name] = value;
            break;
        }
        case 2: in.skip(8); break;  // colour
        default: return {};
        }
    }
    if (!in.ok()) return {};
    return strings;
}

std::unique_ptr<XSettingsReader> XSettingsReader::open(const std::string& display) {
    auto connection = X11Connection::open(display);
    if (!connection) return nullptr;
    return std::unique_ptr<XSettingsReader>(new XSettingsReader(std::move(connection)));
}

XSettingsReader::XSettingsReader(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {
    connection_->use([this](Display* d) {
        root_ = DefaultRootWindow(d);
        const std::string name = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
        selection_ = XInternAtom(d, name.c_str(), False);
        settings_ = XInternAtom(d, "_XSETTINGS_SETTINGS", False);
        manager_ = XInternAtom(d, "MANAGER", False);
        // A manager that starts later announces itself on the root window.
        XSelectInput(d, root_, StructureNotifyMask);
    });
    watchOwner();
}

XSettingsReader::~XSettingsReader() = default;

void XSettingsReader::watchOwner() {
    connection_->use([this](Display* d) {
        owner_ = XGetSelectionOwner(d, selection_);
        if (owner_) XSelectInput(d, owner_, PropertyChangeMask | StructureNotifyMask);
        XSync(d, False);
    });
}

std::optional<std::string> XSettingsReader::string(const std::string& name) {
    if (!owner_) return std::nullopt;
    auto data = connection_->use([this](Display* d) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        std::string bytes;
        if (XGetWindowProperty(d, owner_, settings_, 0, LONG_MAX / 4, False, settings_, &type, &format, &items,
                               &after, &value) == Success &&
            value && format == 8)
            bytes.assign(reinterpret_cast<const char*>(value), items);
        if (value) XFree(value);
        return bytes;
    });
    if (!data) return std::nullopt;
    const auto strings = xsettingsStrings(*data);
    const auto found = strings.find(name);
    return found == strings.end() ? std::nullopt : std::optional<std::string>(found->second);
}

int XSettingsReader::fd() const { return connection_->fd(); }

bool XSettingsReader::changed() {
    bool ownerChanged = false;
    auto settingsChanged = connection_->use([&](Display* d) {
        bool any = false;
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == PropertyNotify && event.xproperty.window == owner_ && event.xproperty.atom == settings_)
                any = true;
            else if (event.type == DestroyNotify && event.xdestroywindow.window == owner_)
                ownerChanged = true;
            else if (event.type == ClientMessage && event.xclient.message_type == manager_ &&
                     static_cast<unsigned long>(event.xclient.data.l[1]) == selection_)
                ownerChanged = true;
        }
        return any;
    });
    if (ownerChanged) watchOwner();
    return ownerChanged || settingsChanged.value_or(false);
}

} // namespace Platform::Linux
