#pragma once
// XInput2 backend of Platform::KeyEventSource: raw key and button events of
// every keyboard and pointer on the root window, listen-only. Each tap has an
// X connection of its own, served by its runLoop(); queries of the combined
// key state use one further connection.
//
//   Platform::Linux::XInputKeyEventSource source;        // $DISPLAY, or XInputKeyEventSource(":5")
//
// X key codes become the design's virtual key codes by their keysym: letters,
// digits, Space, Escape, Return, Tab, BackSpace; Shift, Control, Alt (Option),
// Super (Command); the right Alt key is the right Option key whether it
// reports Alt_R or ISO_Level3_Shift; XF86Fn is Fn. Events sent through XTEST
// come from another process unless this process noted them
// (SyntheticInputLedger); all others count as hardware. The key that masks a
// held modifier is noted there, so this process's own taps know it as ours.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/KeyEventSource.h"

namespace Platform::Linux {

class XInputTap;

class XInputKeyEventSource final : public KeyEventSource {
public:
    explicit XInputKeyEventSource(std::string displayName = {});
    ~XInputKeyEventSource() override;

    std::shared_ptr<KeyEventTap> createListenOnlyTap(std::uint64_t eventMask, Callback callback) override;
    std::optional<std::vector<TapDescription>> installedTaps() override;
    bool listenPreflight() override;
    bool keyState(std::uint16_t keyCode) override;
    std::uint64_t flagsState() override;
    // Posts a press and release, through XTEST, of the lowest key code that
    // has no keysym (none where the keymap has no such code).
    bool maskHeldModifiers() override;

private:
    struct Query;
    std::string displayName_;
    std::mutex mutex_;
    std::unique_ptr<Query> query_;
    std::vector<std::weak_ptr<XInputTap>> taps_;
};

} // namespace Platform::Linux
