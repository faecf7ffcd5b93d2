/*
 * Reads the recording device's identifier and a device's name from the audio engine, and turns
 * noDevice or an empty name into nullopt, so that callers test one thing.
 */
#include "Hushwright/Input/MicrophoneIdentity.h"

namespace Hushwright {

std::optional<std::uint32_t> MicrophoneIdentity::activeInputID(Platform::AudioEngine& engine) {
    auto id = engine.activeInputID();
    if (!id || *id == noDevice) return std::nullopt;
    return id;
}

std::optional<std::string> MicrophoneIdentity::name(Platform::AudioEngine& engine, std::uint32_t deviceID) {
    if (deviceID == noDevice) return std::nullopt;
    auto name = engine.deviceName(deviceID);
    if (!name || name->empty()) return std::nullopt;
    return name;
}

}  // namespace Hushwright
