#pragma once
// Log channels of the audio device classes: subsystem "audio.vendaro".

#include "AudioCommon/AudioLog.h"

namespace AudioCommon::AudioDeviceLog {

inline constexpr std::string_view subsystem = "audio.vendaro";

inline const Logger& audioIO() {
    static const Logger logger(std::string(subsystem), "AudioIO");
    return logger;
}
inline const Logger& fullDuplex() {
    static const Logger logger(std::string(subsystem), "FullDuplexAudioIO");
    return logger;
}
inline const Logger& systemAudioTap() {
    static const Logger logger(std::string(subsystem), "SystemAudioTap");
    return logger;
}

} // namespace AudioCommon::AudioDeviceLog

namespace AudioCommon {

// An audio device that could not be set up; what() says what was missing.
class AudioDeviceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace AudioCommon
