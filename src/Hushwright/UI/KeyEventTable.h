#pragma once
// Key events of our own windows in the design's vocabulary: virtual key code,
// modifier flags after the event, and whether a lone modifier key changed.
// One table for every window that reads keys (the popover, the recording-key
// sheet), the same as the desktop-wide key tap uses.
//
//   if (auto key = UI::designKeyEvent(*keyEvent)) state.receive(UI::registrationEvent(*key), ...);
//
// Ctrl → Control, Alt → Option, Shift → Shift, Super → Command; the right Alt
// key is the right Option key. Fn is never reported by X11 windows.

#include <cstdint>
#include <optional>

#include "VoiceCore/RecordingKeyBinding.h"

class QKeyEvent;

namespace Hushwright::UI {

struct DesignKeyEvent {
    std::uint32_t type = 0;  // Platform::KeyEvents::keyDown, keyUp or flagsChanged
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;  // modifier flags after this event
    bool isRepeat = false;
};

// None for events that are not key presses or releases.
std::optional<DesignKeyEvent> designKeyEvent(const QKeyEvent& event);

using RegistrationModifiers = VoiceCore::ShortcutRegistrationState::Modifiers;
RegistrationModifiers registrationModifiers(std::uint64_t flags);
VoiceCore::ShortcutRegistrationState::Event registrationEvent(const DesignKeyEvent& event);

}  // namespace Hushwright::UI
