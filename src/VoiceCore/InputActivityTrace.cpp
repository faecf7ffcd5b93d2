/*
 * Keeps recent input events in a fixed ring and reports those newer than an earlier snapshot.
 * Recording advances the sequence and, for an invalidating event, the epoch, and stores both in
 * the entry. A snapshot is just the two counters, so comparing epochs shows an invalidation even
 * after its entry has left the ring. The report uses the snapshot's sequence to pick entries. The
 * JSON functions convert these records both ways.
 */
#include "VoiceCore/InputActivityTrace.h"

#include "VoiceCore/PolicyJson.h"

namespace VoiceCore {

namespace {

using Kind = InputActivityObservation::Kind;
using Origin = InputActivityObservation::Origin;

}  // namespace

JsonValue InputActivitySnapshot::toJSON() const { return JsonValue{{"epoch", epoch}, {"sequence", sequence}}; }

InputActivitySnapshot InputActivitySnapshot::fromJSON(const JsonValue& value) {
    const auto& o = json::requireObject(value);
    return {json::requireUInt64(o, "epoch"), json::requireUInt64(o, "sequence")};
}

JsonValue InputActivityObservation::toJSON() const {
    return JsonValue{{"sequence", sequence},
                     {"epoch", epoch},
                     {"kind", json::enumValue(kind)},
                     {"origin", json::enumValue(origin)},
                     {"recordingKeyEvent", recordingKeyEvent},
                     {"invalidated", invalidated}};
}

InputActivityObservation InputActivityObservation::fromJSON(const JsonValue& value) {
    const auto& o = json::requireObject(value);
    // Filled by position: here sequence comes before epoch, while InputActivitySnapshot has them
    // the other way round. Both are 64-bit integers, so a swap would compile.
    return {json::requireUInt64(o, "sequence"),      json::requireUInt64(o, "epoch"),
            json::requireEnum<Kind>(o, "kind"),       json::requireEnum<Origin>(o, "origin"),
            json::requireBool(o, "recordingKeyEvent"), json::requireBool(o, "invalidated")};
}

JsonValue InputActivityReport::toJSON() const {
    JsonValue list = JsonValue::array();
    for (const auto& observation : observations) list.push_back(observation.toJSON());
    return JsonValue{{"capture", capture.toJSON()},
                     {"current", current.toJSON()},
                     {"observations", std::move(list)},
                     {"truncated", truncated}};
}

InputActivityReport InputActivityReport::fromJSON(const JsonValue& value) {
    const auto& o = json::requireObject(value);
    InputActivityReport report;
    report.capture = json::requireNested(o, "capture", InputActivitySnapshot::fromJSON);
    report.current = json::requireNested(o, "current", InputActivitySnapshot::fromJSON);
    report.observations = json::requireArrayOf(o, "observations", InputActivityObservation::fromJSON);
    report.truncated = json::requireBool(o, "truncated");
    return report;
}

void InputActivityTrace::record(Kind kind, Origin origin, bool recordingKeyEvent) noexcept {
    bool invalidating = false;
    switch (kind) {
    case Kind::foregroundChanged:
    case Kind::monitorStarted:
    case Kind::monitorReplaced:
    case Kind::monitorStopped:
    case Kind::tapInterrupted:
        invalidating = true;
        break;
    case Kind::keyDown:
        // A key press flagged as a recording key event is still stored but leaves the epoch alone.
        invalidating = !recordingKeyEvent;
        break;
    case Kind::keyUp:
    case Kind::modifiersChanged:
    case Kind::mouseDown:
    case Kind::ownUIInteraction:
        break;
    case Kind::scroll:
        // A run of scroll events keeps one slot and one sequence number: the
        // newest takes over the previous entry.
        if (count_ > 0 && at(count_ - 1).kind == Kind::scroll) {
            // sequence_ still belongs to that scroll entry, as nothing was recorded after it. A
            // scroll continuing a run that began before a capture thus isn't newer than the
            // capture.
            ring_[(head_ + count_ - 1) % capacity] = {sequence_, epoch_, kind, origin, recordingKeyEvent, false};
            return;
        }
        break;
    }
    ++sequence_;
    // Must precede building the observation, whose epoch is the value after the event.
    if (invalidating) ++epoch_;
    const InputActivityObservation observation{sequence_, epoch_, kind, origin, recordingKeyEvent, invalidating};
    if (count_ == capacity) {
        // Full: the new entry overwrites the oldest.
        ring_[head_] = observation;
        // The second oldest entry becomes the head, which keeps at(0) the oldest.
        head_ = (head_ + 1) % capacity;
    } else {
        ring_[(head_ + count_) % capacity] = observation;
        ++count_;
    }
}

InputActivityReport InputActivityTrace::report(InputActivitySnapshot since) const {
    InputActivityReport result;
    result.capture = since;
    result.current = snapshot();
    for (std::size_t i = 0; i < count_; ++i)
        if (at(i).sequence > since.sequence) result.observations.push_back(at(i));
    // Unsigned difference on purpose: a capture ahead of the trace wraps to a
    // huge gap and reports truncated.
    const std::uint64_t handedOut = result.current.sequence - since.sequence;
    // With 70 sequence numbers handed out since the capture and 64 entries held, some are gone.
    // With 3 held and 2 handed out, none are missing.
    result.truncated = static_cast<std::uint64_t>(count_) < handedOut;
    return result;
}

}  // namespace VoiceCore
