#pragma once
// Frame probabilities to speech segments: hysteresis between onset and offset, then
// the minimum speech and silence durations; and, for window-based detectors, the
// window layout over a recording and the averaging of window frames onto one grid.
//
//   VADPipeline pipeline(VADConfig::defaultConfig(), 16000, 589);
//   auto windows = pipeline.windowPositions(samples.size());
//   auto probs = pipeline.aggregateFrames(perWindowProbs, windows, samples.size());
//   auto segments = pipeline.binarize(probs);
//
// A value type without state; nothing throws.

#include <cstdint>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "SpeechVAD/Configuration.h"

namespace SpeechVAD {

using AudioCommon::SpeechSegment;

struct WindowPosition {
    std::int64_t start = 0;
    std::int64_t end = 0;  // exclusive
    friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

class VADPipeline {
public:
    VADPipeline(VADConfig config, int sampleRate, int framesPerChunk);

    const VADConfig& config() const { return config_; }
    int sampleRate() const { return sampleRate_; }
    int framesPerChunk() const { return framesPerChunk_; }
    // Seconds per frame: windowDuration / framesPerChunk.
    float frameDuration() const { return frameDuration_; }

    std::vector<SpeechSegment> binarize(const std::vector<float>& probs) const;
    std::vector<SpeechSegment> filterDurations(const std::vector<SpeechSegment>& segments) const;
    std::vector<WindowPosition> windowPositions(std::int64_t numSamples) const;
    std::vector<float> aggregateFrames(const std::vector<std::vector<float>>& windowProbs,
                                       const std::vector<WindowPosition>& positions, std::int64_t numSamples) const;

private:
    VADConfig config_;
    int sampleRate_;
    int framesPerChunk_;
    float frameDuration_;
};

} // namespace SpeechVAD
