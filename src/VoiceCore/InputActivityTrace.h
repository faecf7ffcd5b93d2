#pragma once
// The record of input activity between target capture and delivery: a ring
// of the 64 latest observations with two counters - `sequence` counts
// observations, `epoch` counts the ones that invalidate a captured target.
//
//   auto captured = trace.snapshot();            // at target capture
//   trace.record(Kind::keyDown, Origin::otherProcess, false);
//   bool moved = trace.snapshot().epoch != captured.epoch;
//   auto report = trace.report(captured);        // goes into the diagnostic
//
// No locking inside: the owner serialises every call with one lock.
// `record` runs on the event tap's thread and does not allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "VoiceCore/Json.h"

namespace VoiceCore {

struct InputActivitySnapshot {
    std::uint64_t epoch = 0;
    std::uint64_t sequence = 0;

    JsonValue toJSON() const;
    static InputActivitySnapshot fromJSON(const JsonValue& value);

    friend bool operator==(const InputActivitySnapshot&, const InputActivitySnapshot&) = default;
};

struct InputActivityObservation {
    enum class Kind {
        keyDown,
        keyUp,
        modifiersChanged,
        mouseDown,
        scroll,
        ownUIInteraction,
        foregroundChanged,
        monitorStarted,
        monitorReplaced,
        monitorStopped,
        tapInterrupted,
    };
    enum class Origin { ownProcess, otherProcess, hardwareOrUnknown, ownUI, monitor };

    std::uint64_t sequence = 0;
    std::uint64_t epoch = 0;
    Kind kind = Kind::keyDown;
    Origin origin = Origin::hardwareOrUnknown;
    bool recordingKeyEvent = false;
    bool invalidated = false;

    JsonValue toJSON() const;
    static InputActivityObservation fromJSON(const JsonValue& value);

    friend bool operator==(const InputActivityObservation&, const InputActivityObservation&) = default;
};

template <>
struct EnumRawValues<InputActivityObservation::Kind> {
    using K = InputActivityObservation::Kind;
    static constexpr std::string_view typeName = "InputActivityObservation.Kind";
    static constexpr std::array<std::pair<K, std::string_view>, 11> cases{{
        {K::keyDown, "keyDown"},
        {K::keyUp, "keyUp"},
        {K::modifiersChanged, "modifiersChanged"},
        {K::mouseDown, "mouseDown"},
        {K::scroll, "scroll"},
        {K::ownUIInteraction, "ownUIInteraction"},
        {K::foregroundChanged, "foregroundChanged"},
        {K::monitorStarted, "monitorStarted"},
        {K::monitorReplaced, "monitorReplaced"},
        {K::monitorStopped, "monitorStopped"},
        {K::tapInterrupted, "tapInterrupted"},
    }};
};

template <>
struct EnumRawValues<InputActivityObservation::Origin> {
    using O = InputActivityObservation::Origin;
    static constexpr std::string_view typeName = "InputActivityObservation.Origin";
    static constexpr std::array<std::pair<O, std::string_view>, 5> cases{{
        {O::ownProcess, "ownProcess"},
        {O::otherProcess, "otherProcess"},
        {O::hardwareOrUnknown, "hardwareOrUnknown"},
        {O::ownUI, "ownUI"},
        {O::monitor, "monitor"},
    }};
};

struct InputActivityReport {
    InputActivitySnapshot capture;
    InputActivitySnapshot current;
    std::vector<InputActivityObservation> observations;  // newer than capture, oldest first
    bool truncated = false;                              // some were lost from the ring

    JsonValue toJSON() const;
    static InputActivityReport fromJSON(const JsonValue& value);

    friend bool operator==(const InputActivityReport&, const InputActivityReport&) = default;
};

class InputActivityTrace {
public:
    static constexpr std::size_t capacity = 64;

    InputActivityTrace() = default;

    InputActivitySnapshot snapshot() const { return {epoch_, sequence_}; }
    void record(InputActivityObservation::Kind kind, InputActivityObservation::Origin origin,
                bool recordingKeyEvent) noexcept;
    InputActivityReport report(InputActivitySnapshot since) const;

    std::size_t heldCount() const { return count_; }

private:
    const InputActivityObservation& at(std::size_t i) const { return ring_[(head_ + i) % capacity]; }

    std::uint64_t epoch_ = 0;
    std::uint64_t sequence_ = 0;
    // Oldest entry at head_; count_ entries follow it, wrapping at capacity.
    std::array<InputActivityObservation, capacity> ring_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

struct InputActivityPolicy {
    enum class Event { keyDown, keyUp, modifiersChanged, mouseDown, scroll };
    static constexpr bool invalidatesInput(Event event, bool recordingKeyEvent) {
        return event == Event::keyDown && !recordingKeyEvent;
    }
};

}  // namespace VoiceCore
