#pragma once
// Which device an audio engine records from, and a device's name (on
// PulseAudio: the source index of the capture's stream, or the default
// source, and that source's description).
//
//   if (auto id = MicrophoneIdentity::activeInputID(engine)) name = MicrophoneIdentity::name(engine, *id);
//
// Main thread, like the engine's other members.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/AudioInput.h"

namespace Hushwright {

struct MicrophoneIdentity {
    // The identifier that names no device. PulseAudio numbers its sources
    // from 0, so 0 is a device here; the invalid index is none.
    static constexpr std::uint32_t noDevice = 0xFFFFFFFF;

    // None without an input device or for noDevice.
    static std::optional<std::uint32_t> activeInputID(Platform::AudioEngine& engine);
    // None for noDevice, a failed read or an empty name.
    static std::optional<std::string> name(Platform::AudioEngine& engine, std::uint32_t deviceID);
};

}  // namespace Hushwright
