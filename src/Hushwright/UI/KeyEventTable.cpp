/*
 * Turns a Qt key press or release into the design's key event: first a key code, then the modifier
 * flags as they stand after the event. The code comes from the first source that names the key,
 * tried in the order native keycode, native keysym, Qt key, and failing all three a number made
 * from the scan code. The key code also decides the event type, since a modifier key gives
 * flagsChanged in place of keyDown or keyUp.
 */
#include "Hushwright/UI/KeyEventTable.h"

#include <QGuiApplication>
#include <QKeyEvent>

#include "Platform/KeyEventSource.h"
#include "Platform/Linux/X11KeyTable.h"

namespace Hushwright::UI {

namespace KE = Platform::KeyEvents;
namespace XT = Platform::Linux::X11KeyTable;

namespace {

Display* x11Display() {
    // qGuiApp is null before the application exists, and the X11 interface is null on other
    // platforms, so the display may be null.
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        return x11->display();
    return nullptr;
}

// Keysyms for Qt keys, for platforms that report no native key (offscreen).
unsigned long keysymOfQtKey(int key) {
    // Letters give the lowercase keysym whether or not Shift is held: Key_C gives 0x61 + 2 = 0x63.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return 0x61 + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return 0x30 + (key - Qt::Key_0);
    switch (key) {
    case Qt::Key_Space: return 0x20;
    case Qt::Key_Comma: return 0x2c;
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Enter: return 0xff8d;
    // Qt reports Shift+Tab as Key_Backtab, so both must give the same keysym.
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 0xff09;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_Shift: return 0xffe1;
    case Qt::Key_Control: return 0xffe3;
    case Qt::Key_Alt: return 0xffe9;
    case Qt::Key_AltGr: return 0xfe03;
    case Qt::Key_Meta:
    case Qt::Key_Super_L: return 0xffeb;
    case Qt::Key_Super_R: return 0xffec;
    default: return 0;
    }
}

std::uint16_t keyCodeOf(const QKeyEvent& event) {
    std::uint16_t code = XT::notNamed;
    if (event.nativeScanCode() != 0)
        code = XT::designCodeOfKeycode(x11Display(), event.nativeScanCode());
    if (code == XT::notNamed && event.nativeVirtualKey() != 0)
        code = XT::designCode(event.nativeVirtualKey());
    if (code == XT::notNamed)
        code = XT::designCode(keysymOfQtKey(event.key()));
    // A key that no table names still gets a code, but only the low byte of its scan code counts:
    // 0x133 and 0x33 give the same one.
    if (code == XT::notNamed) code = std::uint16_t(KE::unmappedBase | (event.nativeScanCode() & 0xFF));
    return code;
}

}  // namespace

std::optional<DesignKeyEvent> designKeyEvent(const QKeyEvent& event) {
    const bool down = event.type() == QEvent::KeyPress;
    if (!down && event.type() != QEvent::KeyRelease) return std::nullopt;
    DesignKeyEvent out;
    out.keyCode = keyCodeOf(event);
    const Qt::KeyboardModifiers m = event.modifiers();
    if (m & Qt::ShiftModifier) out.flags |= KE::shiftFlag;
    if (m & Qt::ControlModifier) out.flags |= KE::controlFlag;
    if (m & Qt::AltModifier) out.flags |= KE::optionFlag;
    if (m & Qt::MetaModifier) out.flags |= KE::commandFlag;
    // X11 reports the state before the event: a modifier key's own flag follows its edge.
    if (const std::uint64_t own = XT::modifierFlag(out.keyCode)) {
        out.type = KE::flagsChanged;
        // Pressing Shift arrives without ShiftModifier, so its flag is added; releasing it arrives
        // with ShiftModifier still set, so the flag is taken out.
        out.flags = down ? (out.flags | own) : (out.flags & ~own);
    } else {
        out.type = down ? KE::keyDown : KE::keyUp;
        out.isRepeat = down && event.isAutoRepeat();
    }
    return out;
}

RegistrationModifiers registrationModifiers(std::uint64_t flags) {
    RegistrationModifiers m;
    if (flags & KE::controlFlag) m.insert(RegistrationModifiers::control());
    if (flags & KE::optionFlag) m.insert(RegistrationModifiers::option());
    if (flags & KE::shiftFlag) m.insert(RegistrationModifiers::shift());
    if (flags & KE::commandFlag) m.insert(RegistrationModifiers::command());
    if (flags & KE::secondaryFnFlag) m.insert(RegistrationModifiers::fn());
    return m;
}

VoiceCore::ShortcutRegistrationState::Event registrationEvent(const DesignKeyEvent& event) {
    using E = VoiceCore::ShortcutRegistrationState::Event;
    return event.type == KE::keyDown ? E::keyDown : event.type == KE::keyUp ? E::keyUp : E::modifiersChanged;
}

}  // namespace Hushwright::UI
