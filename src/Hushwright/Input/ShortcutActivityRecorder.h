#pragma once
// The one input-activity trace of the process: written by the key tap's
// thread and the key monitor, read by the controller and the insertion code.
//
//   auto at = recorder.snapshot();                 // when recording starts
//   ...
//   auto report = recorder.report(at);             // at delivery
//
// Thread rule: every member may be called from any thread; each takes the
// one lock, briefly, and none calls out while holding it.

#include <cstdint>
#include <mutex>

#include "Platform/KeyEventSource.h"
#include "VoiceCore/InputActivityTrace.h"

namespace Hushwright {

class ShortcutActivityRecorder {
public:
    using Kind = VoiceCore::InputActivityObservation::Kind;
    using Origin = VoiceCore::InputActivityObservation::Origin;

    // Classifies one tap event by its type and sender and records it; types
    // that are not keyboard, mouse-down, scroll or tap-disabled are ignored.
    void receive(std::uint32_t type, const Platform::KeyEvent& event, bool recordingKeyEvent) noexcept;
    void record(Kind kind, Origin origin, bool recordingKeyEvent) noexcept;

    std::uint64_t epoch() const;
    VoiceCore::InputActivitySnapshot snapshot() const;
    VoiceCore::InputActivityReport report(VoiceCore::InputActivitySnapshot since) const;

private:
    mutable std::mutex lock_;
    VoiceCore::InputActivityTrace trace_;
};

} // namespace Hushwright
