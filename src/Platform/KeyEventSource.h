#pragma once
// The desktop's listen-only keyboard tap, in the design's own vocabulary:
// event types, virtual key codes and modifier flags below are what the rest
// of the system sees; a backend translates its native events at this edge.
//
//   auto tap = source.createListenOnlyTap(KeyEvents::tapEventMask, [](const KeyEvent& e) { ... });
//   if (tap && tap->makeLoopSource()) std::thread([tap] { tap->runLoop(); }).detach();
//   ...; tap->stopLoop();
//
// Thread rule: a tap's callback runs only inside runLoop(), on the thread that
// called it. Every other member of both classes may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Platform {

namespace KeyEvents {
// Event types.
inline constexpr std::uint32_t leftMouseDown = 1;
inline constexpr std::uint32_t rightMouseDown = 3;
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t keyUp = 11;
inline constexpr std::uint32_t flagsChanged = 12;
inline constexpr std::uint32_t scrollWheel = 22;
inline constexpr std::uint32_t otherMouseDown = 25;
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;

// Mask bit of an event type (types 0 to 31).
constexpr std::uint64_t maskBit(std::uint32_t type) { return std::uint64_t{1} << type; }
// Mouse downs, keys, modifier changes and scrolls.
inline constexpr std::uint64_t tapEventMask = 0x2401C0A;

// Modifier flags.
inline constexpr std::uint64_t shiftFlag = 0x20000;
inline constexpr std::uint64_t controlFlag = 0x40000;
inline constexpr std::uint64_t optionFlag = 0x80000;
inline constexpr std::uint64_t commandFlag = 0x100000;
inline constexpr std::uint64_t secondaryFnFlag = 0x800000;

// Virtual key codes (ANSI layout) of the keys the system names.
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t rightCommand = 54;
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t option = 58;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t rightShift = 60;
inline constexpr std::uint16_t rightOption = 61;
inline constexpr std::uint16_t rightControl = 62;
inline constexpr std::uint16_t fn = 63;
// A native key without a virtual code: matches no key the system names.
inline constexpr std::uint16_t unmappedBase = 0x8000;
} // namespace KeyEvents

// The sender of a synthetic event is another process whose id is unknown.
inline constexpr std::int64_t unknownOtherProcess = INT64_MAX;

struct KeyEvent {
    std::uint32_t type = 0;
    std::uint64_t keyCode = 0;  // virtual key code; 0 for mouse events
    std::uint64_t flags = 0;    // modifier flags after this event
    bool isRepeat = false;      // keyboard autorepeat
    // This process's id, another positive id (unknownOtherProcess when the
    // sender cannot be named), or 0 for hardware and unknown senders.
    std::int64_t sourcePID = 0;
    // The right Option key is down at the moment the tap saw the event.
    bool rightOptionDown = false;
};

class KeyEventTap {
public:
    virtual ~KeyEventTap() = default;

    virtual bool isValid() = 0;
    // Ends the tap for good: no further events, runLoop() returns.
    virtual void invalidate() = 0;
    virtual bool isEnabled() = 0;
    virtual void setEnabled(bool enabled) = 0;
    // Prepares what runLoop() waits on; false when that cannot be made.
    virtual bool makeLoopSource() = 0;
    // Serves the tap on the calling thread until stopLoop() or invalidate();
    // returns at once when either came first. When the tap is lost (display
    // gone) it delivers one tapDisabledByTimeout event and returns.
    virtual void runLoop() = 0;
    virtual void stopLoop() = 0;
};

// One entry of the list of taps the desktop has installed.
struct TapDescription {
    std::int64_t tappingPID = 0;
    bool listenOnly = false;
    std::uint64_t eventMask = 0;
};

class KeyEventSource {
public:
    using Callback = std::function<void(const KeyEvent&)>;
    virtual ~KeyEventSource() = default;

    // A new listen-only tap for the events of `eventMask`, disabled until
    // setEnabled(true) (creation may enable it); null when refused.
    virtual std::shared_ptr<KeyEventTap> createListenOnlyTap(std::uint64_t eventMask, Callback callback) = 0;
    // The taps installed now; none when the list cannot be read.
    virtual std::optional<std::vector<TapDescription>> installedTaps() = 0;
    // The desktop would let this process listen to key events.
    virtual bool listenPreflight() = 0;
    // The combined state of all keyboards now.
    virtual bool keyState(std::uint16_t keyCode) = 0;
    virtual std::uint64_t flagsState() = 0;
    // Makes the program with the keyboard focus see the modifiers held now as
    // part of a combination, by one key that means nothing: a lone Alt's
    // release then opens no menu bar. False where nothing was posted.
    virtual bool maskHeldModifiers() { return false; }
};

} // namespace Platform
