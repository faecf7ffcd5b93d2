#include "Platform/Linux/XInputKeyEventSource.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstring>
#include <set>

#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11KeyTable.h"
#include "Platform/SyntheticInputLedger.h"

namespace Platform::Linux {

namespace KE = KeyEvents;

namespace {

bool hasXInput22(Display* display, int* opcode) {
    int event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", opcode, &event, &error)) return false;
    int major = 2, minor = 2;
    return XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
}

// --- Key codes -----------------------------------------------------------------

using X11KeyTable::designCode;
using X11KeyTable::modifierFlag;

// Native key code → virtual key code, read from the server's current mapping.
struct KeyTable {
    std::array<std::uint16_t, 256> codes{};

    void load(Display* display) {
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        for (int kc = 0; kc < 256; ++kc) codes[kc] = std::uint16_t(KE::unmappedBase | kc);
        KeySym* syms = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!syms) return;
        for (int kc = minCode; kc <= maxCode && kc < 256; ++kc) {
            KeySym sym = perCode > 0 ? syms[(kc - minCode) * perCode] : NoSymbol;
            std::uint16_t code = designCode(sym);
            if (code != X11KeyTable::notNamed) codes[kc] = code;
        }
        XFree(syms);
    }

    std::uint64_t flags(const std::bitset<256>& held) const {
        std::uint64_t f = 0;
        for (int kc = 0; kc < 256; ++kc)
            if (held[kc]) f |= modifierFlag(codes[kc]);
        return f;
    }
};

std::bitset<256> heldKeys(Display* display) {
    char keys[32];
    std::bitset<256> held;
    if (!XQueryKeymap(display, keys)) return held;
    for (int kc = 0; kc < 256; ++kc)
        if (keys[kc / 8] & (1 << (kc % 8))) held.set(kc);
    return held;
}

} // namespace

// --- One tap -------------------------------------------------------------------

class XInputTap final : public KeyEventTap {
public:
    XInputTap(Display* display, int opcode, KeyEventSource::Callback callback)
        : display_(display), opcode_(opcode), callback_(std::move(callback)) {}

    ~XInputTap() override {
        if (wake_ >= 0) ::close(wake_);
        X11Connection::close(display_, lost_->load());
    }

    static std::shared_ptr<XInputTap> open(const std::string& name, KeyEventSource::Callback callback) {
        auto lost = std::make_unique<std::atomic<bool>>(false);
        Display* display = X11Connection::open(name, lost.get());
        if (!display) return nullptr;
        int opcode = 0;
        if (!hasXInput22(display, &opcode)) {
            X11Connection::close(display, lost->load());
            return nullptr;
        }
        auto tap = std::make_shared<XInputTap>(display, opcode, std::move(callback));
        tap->lost_ = std::move(lost);
        X11Connection::watchLoss(display, tap->lost_.get());
        tap->table_.load(display);
        tap->findSyntheticDevices();
        // Keys already down, then the selection: created enabled, and the
        // selection is what the desktop lists.
        tap->held_ = heldKeys(display);
        tap->select(true);
        return tap;
    }

    bool isValid() override {
        std::lock_guard guard(mutex_);
        return !invalid_ && !lost_->load();
    }

    void invalidate() override {
        {
            std::lock_guard guard(mutex_);
            if (invalid_) return;
            invalid_ = true;
        }
        select(false);
        wake();
    }

    bool isEnabled() override { return isValid() && enabled_.load(); }

    void setEnabled(bool enabled) override {
        if (!isValid()) return;
        select(enabled);
    }

    bool makeLoopSource() override {
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return wake_ >= 0;
    }

    void runLoop() override {
        {
            std::lock_guard guard(mutex_);
            if (stopRequested_ || invalid_ || wake_ < 0) return;
        }
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (stopRequested_ || invalid_) return;
            }
            while (!lost_->load() && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            if (lost_->load()) break;
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
            }
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) lost_->store(true);
            if (fds[0].revents & POLLIN) {
                if (!X11Connection::stillThere(display_)) lost_->store(true);
            }
            if (lost_->load()) break;
        }
        enabled_ = false;
        Platform::KeyEvent event;
        event.type = KE::tapDisabledByTimeout;
        callback_(event);
    }

    void stopLoop() override {
        {
            std::lock_guard guard(mutex_);
            stopRequested_ = true;
        }
        wake();
    }

    // What the server holds as this connection's selection on the root window.
    std::optional<std::uint64_t> selectedMask() {
        if (!isValid()) return std::nullopt;
        int count = 0;
        XIEventMask* masks = XIGetSelectedEvents(display_, DefaultRootWindow(display_), &count);
        if (lost_->load()) return std::nullopt;
        std::uint64_t mask = 0;
        for (int i = 0; masks && i < count; ++i) {
            auto has = [&](int type) { return masks[i].mask_len * 8 > type && XIMaskIsSet(masks[i].mask, type); };
            if (has(XI_RawKeyPress) && has(XI_RawKeyRelease))
                mask |= KE::maskBit(KE::keyDown) | KE::maskBit(KE::keyUp) | KE::maskBit(KE::flagsChanged);
            if (has(XI_RawButtonPress))
                mask |= KE::maskBit(KE::leftMouseDown) | KE::maskBit(KE::rightMouseDown) |
                        KE::maskBit(KE::otherMouseDown) | KE::maskBit(KE::scrollWheel);
        }
        if (masks) XFree(masks);
        return mask;
    }

private:
    void wake() {
        if (wake_ < 0) return;
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void select(bool enabled) {
        if (lost_->load()) return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (enabled) {
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawKeyRelease);
            XISetMask(bits, XI_RawButtonPress);
        }
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);
        enabled_ = enabled && !lost_->load();
    }

    void findSyntheticDevices() {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
        for (int i = 0; devices && i < count; ++i)
            if (std::strstr(devices[i].name, "XTEST")) synthetic_.insert(devices[i].deviceid);
        if (devices) XIFreeDeviceInfo(devices);
    }

    std::int64_t sender(int sourceDevice, std::uint32_t keycode, bool down, bool isKey) {
        if (!synthetic_.contains(sourceDevice)) return 0;
        if (isKey && SyntheticInputLedger::claim(keycode, down)) return ::getpid();
        return unknownOtherProcess;
    }

    void handle(XEvent& event) {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            table_.load(display_);
            return;
        }
        if (event.type != GenericEvent || event.xcookie.extension != opcode_) return;
        if (!XGetEventData(display_, &event.xcookie)) return;
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        Platform::KeyEvent out;
        bool deliver = true;
        const int native = raw->detail;
        switch (raw->evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
            if (native < 0 || native > 255) {
                deliver = false;
                break;
            }
            bool down = raw->evtype == XI_RawKeyPress;
            bool wasHeld = held_[native];
            held_[native] = down;
            std::uint16_t code = table_.codes[native];
            out.keyCode = code;
            out.sourcePID = sender(raw->sourceid, std::uint32_t(native), down, true);
            if (modifierFlag(code)) {
                // Modifier repeats change nothing.
                if (down && wasHeld) deliver = false;
                out.type = KE::flagsChanged;
            } else {
                out.type = down ? KE::keyDown : KE::keyUp;
                out.isRepeat = down && (wasHeld || (raw->flags & XIKeyRepeat));
            }
            break;
        }
        case XI_RawButtonPress:
            out.type = raw->detail == 1   ? KE::leftMouseDown
                       : raw->detail == 3 ? KE::rightMouseDown
                       : (raw->detail >= 4 && raw->detail <= 7) ? KE::scrollWheel
                                                                 : KE::otherMouseDown;
            out.sourcePID = sender(raw->sourceid, 0, true, false);
            break;
        default: deliver = false;
        }
        XFreeEventData(display_, &event.xcookie);
        if (!deliver) return;
        out.flags = table_.flags(held_);
        for (int kc = 0; kc < 256; ++kc)
            if (held_[kc] && table_.codes[kc] == KE::rightOption) out.rightOptionDown = true;
        callback_(out);
    }

    Display* display_;
    int opcode_;
    KeyEventSource::Callback callback_;
    std::unique_ptr<std::atomic<bool>> lost_;
    std::atomic<bool> enabled_{false};
    std::mutex mutex_;
    bool invalid_ = false;
    bool stopRequested_ = false;
    int wake_ = -1;
    // Loop thread only.
    KeyTable table_;
    std::bitset<256> held_;
    std::set<int> synthetic_;
};

// --- The source ----------------------------------------------------------------

struct XInputKeyEventSource::Query {
    Display* display = nullptr;
    std::atomic<bool> lost{false};
    bool xinput = false;
    ~Query() { X11Connection::close(display, lost.load()); }
};

XInputKeyEventSource::XInputKeyEventSource(std::string displayName) : displayName_(std::move(displayName)) {}

XInputKeyEventSource::~XInputKeyEventSource() = default;

std::shared_ptr<KeyEventTap> XInputKeyEventSource::createListenOnlyTap(std::uint64_t eventMask, Callback callback) {
    if ((eventMask & KE::maskBit(KE::keyDown)) == 0) return nullptr;
    auto tap = XInputTap::open(displayName_, std::move(callback));
    if (!tap) return nullptr;
    std::lock_guard guard(mutex_);
    std::erase_if(taps_, [](const auto& weak) { return weak.expired(); });
    taps_.push_back(tap);
    return tap;
}

std::optional<std::vector<TapDescription>> XInputKeyEventSource::installedTaps() {
    std::vector<std::shared_ptr<XInputTap>> live;
    {
        std::lock_guard guard(mutex_);
        for (const auto& weak : taps_)
            if (auto tap = weak.lock()) live.push_back(tap);
    }
    std::vector<TapDescription> list;
    for (const auto& tap : live) {
        // Only a tap whose loop has not started is asked: its connection is idle.
        if (auto mask = tap->selectedMask()) list.push_back({::getpid(), true, *mask});
    }
    return list;
}

bool XInputKeyEventSource::listenPreflight() {
    std::lock_guard guard(mutex_);
    if (query_ && query_->lost) query_.reset();
    if (!query_) {
        auto q = std::make_unique<Query>();
        q->display = X11Connection::open(displayName_, &q->lost);
        if (!q->display) return false;
        int opcode = 0;
        q->xinput = hasXInput22(q->display, &opcode);
        query_ = std::move(q);
    }
    return query_->xinput;
}

bool XInputKeyEventSource::keyState(std::uint16_t keyCode) {
    if (!listenPreflight()) return false;
    std::lock_guard guard(mutex_);
    KeyTable table;
    table.load(query_->display);
    auto held = heldKeys(query_->display);
    for (int kc = 0; kc < 256; ++kc)
        if (held[kc] && table.codes[kc] == keyCode) return true;
    return false;
}

std::uint64_t XInputKeyEventSource::flagsState() {
    if (!listenPreflight()) return 0;
    std::lock_guard guard(mutex_);
    KeyTable table;
    table.load(query_->display);
    return table.flags(heldKeys(query_->display));
}

} // namespace Platform::Linux
