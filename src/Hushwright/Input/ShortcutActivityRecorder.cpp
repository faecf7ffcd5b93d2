/*
 * Turns raw tap events into pairs of kind and origin and adds them to one shared trace. receive()
 * classifies without the lock and hands its result to record(), which callers also use directly
 * for events that did not come through a tap. The readers return values taken under the same lock.
 */
#include "Hushwright/Input/ShortcutActivityRecorder.h"

#include <unistd.h>

namespace Hushwright {

namespace KE = Platform::KeyEvents;

void ShortcutActivityRecorder::receive(std::uint32_t type, const Platform::KeyEvent& event,
                                       bool recordingKeyEvent) noexcept {
    Kind kind;
    switch (type) {
    case KE::leftMouseDown:
    case KE::rightMouseDown:
    case KE::otherMouseDown: kind = Kind::mouseDown; break;
    case KE::keyDown: kind = Kind::keyDown; break;
    case KE::keyUp: kind = Kind::keyUp; break;
    case KE::flagsChanged: kind = Kind::modifiersChanged; break;
    case KE::scrollWheel: kind = Kind::scroll; break;
    case KE::tapDisabledByTimeout:
    case KE::tapDisabledByUserInput: record(Kind::tapInterrupted, Origin::monitor, recordingKeyEvent); return;
    default: return;
    }
    static const std::int64_t ownPID = ::getpid();
    // The own process is tested first, then the lack of a sender: with an own ID of 500, source
    // 500 gives ownProcess, 0 gives hardwareOrUnknown and 731 gives otherProcess.
    Origin origin = event.sourcePID == ownPID ? Origin::ownProcess
                    : event.sourcePID <= 0    ? Origin::hardwareOrUnknown
                                              : Origin::otherProcess;
    record(kind, origin, recordingKeyEvent);
}

void ShortcutActivityRecorder::record(Kind kind, Origin origin, bool recordingKeyEvent) noexcept {
    std::lock_guard guard(lock_);
    trace_.record(kind, origin, recordingKeyEvent);
}

std::uint64_t ShortcutActivityRecorder::epoch() const {
    std::lock_guard guard(lock_);
    return trace_.snapshot().epoch;
}

VoiceCore::InputActivitySnapshot ShortcutActivityRecorder::snapshot() const {
    std::lock_guard guard(lock_);
    return trace_.snapshot();
}

VoiceCore::InputActivityReport ShortcutActivityRecorder::report(VoiceCore::InputActivitySnapshot since) const {
    std::lock_guard guard(lock_);
    return trace_.report(since);
}

} // namespace Hushwright
