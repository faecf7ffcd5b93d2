#include "Platform/Linux/XInputKeyEventSource.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstring>
#include <set>

#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11KeyTable.h"
#include "Platform/Linux/XTestKeys.h"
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
    XInputTap(std::unique_ptr<X11Connection> connection, int opcode, KeyEventSource::Callback callback)
        : connection_(std::move(connection)), opcode_(opcode), callback_(std::move(callback)) {}

    ~XInputTap() override {
        // The connection goes first: its loss watcher writes to wake_.
        connection_.reset();
        if (wake_ >= 0) ::close(wake_);
    }

    static std::shared_ptr<XInputTap> open(const std::string& name, KeyEventSource::Callback callback) {
        auto connection = X11Connection::open(name);
        if (!connection) return nullptr;
        int opcode = 0;
        if (!connection->use([&](Display* d) { return hasXInput22(d, &opcode); }).value_or(false)) return nullptr;
        auto tap = std::make_shared<XInputTap>(std::move(connection), opcode, std::move(callback));
        // A loss another thread notices ends the loop at once.
        tap->connection_->onLoss([raw = tap.get()] { raw->wake(); });
        // Keys already down, then the selection: created enabled, and the
        // selection is what the desktop lists.
        tap->connection_->use([&](Display* d) {
            tap->table_.load(d);
            tap->findSyntheticDevices(d);
            tap->held_ = heldKeys(d);
        });
        tap->select(true);
        return tap;
    }

    bool isValid() override {
        std::lock_guard guard(mutex_);
        return !invalid_ && !connection_->lost();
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
        std::vector<Platform::KeyEvent> events;
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (stopRequested_ || invalid_) return;
            }
            // Delivered off the connection's turn: a receiver may ask the source for key state.
            events.clear();
            connection_->use([&](Display* d) {
                while (!connection_->lost() && XPending(d) > 0) {
                    XEvent event;
                    XNextEvent(d, &event);
                    if (auto out = handle(d, event)) events.push_back(*out);
                }
            });
            for (const auto& event : events) callback_(event);
            if (connection_->lost()) break;
            pollfd fds[2] = {{connection_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) connection_->stillThere();
            if (connection_->lost()) break;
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
        return connection_->use([](Display* d) {
            int count = 0;
            XIEventMask* masks = XIGetSelectedEvents(d, DefaultRootWindow(d), &count);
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
        });
    }

private:
    void wake() {
        if (wake_ < 0) return;
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void select(bool enabled) {
        const bool standing = connection_->use([&](Display* d) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            if (enabled) {
                XISetMask(bits, XI_RawKeyPress);
                XISetMask(bits, XI_RawKeyRelease);
                XISetMask(bits, XI_RawButtonPress);
            }
            XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
            XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
            XSync(d, False);
        });
        enabled_ = enabled && standing;
    }

    void findSyntheticDevices(Display* display) {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; devices && i < count; ++i)
            if (std::strstr(devices[i].name, "XTEST")) synthetic_.insert(devices[i].deviceid);
        if (devices) XIFreeDeviceInfo(devices);
    }

    std::int64_t sender(int sourceDevice, std::uint32_t keycode, bool down, bool isKey) {
        if (!synthetic_.contains(sourceDevice)) return 0;
        if (isKey && SyntheticInputLedger::claim(keycode, down)) return ::getpid();
        return unknownOtherProcess;
    }

    // The event to deliver, if any; on the connection's turn.
    std::optional<Platform::KeyEvent> handle(Display* display, XEvent& event) {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            table_.load(display);
            return std::nullopt;
        }
        if (event.type != GenericEvent || event.xcookie.extension != opcode_) return std::nullopt;
        if (!XGetEventData(display, &event.xcookie)) return std::nullopt;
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
        XFreeEventData(display, &event.xcookie);
        if (!deliver) return std::nullopt;
        out.flags = table_.flags(held_);
        for (int kc = 0; kc < 256; ++kc)
            if (held_[kc] && table_.codes[kc] == KE::rightOption) out.rightOptionDown = true;
        return out;
    }

    std::unique_ptr<X11Connection> connection_;
    int opcode_;
    KeyEventSource::Callback callback_;
    std::atomic<bool> enabled_{false};
    std::mutex mutex_;
    bool invalid_ = false;
    bool stopRequested_ = false;
    int wake_ = -1;
    // The loop thread's, on the connection's turn.
    KeyTable table_;
    std::bitset<256> held_;
    std::set<int> synthetic_;
};

// --- The source ----------------------------------------------------------------

struct XInputKeyEventSource::Query {
    std::unique_ptr<X11Connection> connection;
    bool xinput = false;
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
    if (query_ && query_->connection->lost()) query_.reset();
    if (!query_) {
        auto q = std::make_unique<Query>();
        q->connection = X11Connection::open(displayName_);
        if (!q->connection) return false;
        int opcode = 0;
        q->xinput = q->connection->use([&](Display* d) { return hasXInput22(d, &opcode); }).value_or(false);
        query_ = std::move(q);
    }
    return query_->xinput;
}

bool XInputKeyEventSource::keyState(std::uint16_t keyCode) {
    if (!listenPreflight()) return false;
    std::lock_guard guard(mutex_);
    return query_->connection
        ->use([&](Display* d) {
            KeyTable table;
            table.load(d);
            auto held = heldKeys(d);
            for (int kc = 0; kc < 256; ++kc)
                if (held[kc] && table.codes[kc] == keyCode) return true;
            return false;
        })
        .value_or(false);
}

std::uint64_t XInputKeyEventSource::flagsState() {
    if (!listenPreflight()) return 0;
    std::lock_guard guard(mutex_);
    return query_->connection
        ->use([](Display* d) {
            KeyTable table;
            table.load(d);
            return table.flags(heldKeys(d));
        })
        .value_or(0);
}

} // namespace Platform::Linux

namespace Platform::Linux {

bool XInputKeyEventSource::maskHeldModifiers() {
    if (!listenPreflight()) return false;
    std::lock_guard guard(mutex_);
    return query_->connection
        ->use([](Display* d) {
            int event = 0, error = 0, major = 0, minor = 0;
            if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return false;
            // The lowest: the Unicode typing borrows spare codes from the top.
            const auto spare = XTestKeys::spareKeycodes(d, 256);
            if (spare.empty()) return false;
            XTestKeys::fakeKey(d, spare.back(), true);
            XTestKeys::fakeKey(d, spare.back(), false);
            // Processed before the press is handed on: a flush alone lets a release sent
            // by another client right after reach the server first, and the menu opens.
            XSync(d, False);
            return true;
        })
        .value_or(false);
}

} // namespace Platform::Linux
