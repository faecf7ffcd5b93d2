#pragma once
// Plain configuration records of the voice-activity stack and their presets.
//
//   VADConfig vad = VADConfig::sileroDefault();
//   vad.minSilenceDuration = 0.2f;                // a copy; the preset stays as it is
//   const SegmentationConfig& seg = SegmentationConfig::defaultConfig();
//
// Values are stored as given: nothing is validated or clamped.

#include <vector>

namespace SpeechVAD {

struct VADConfig {
    float onset = 0;
    float offset = 0;
    float minSpeechDuration = 0;   // seconds
    float minSilenceDuration = 0;  // seconds
    float windowDuration = 0;      // seconds
    float stepRatio = 0;           // fraction of windowDuration

    // Window-based segmentation detector: 10-second windows every second.
    static VADConfig defaultConfig() { return {0.767f, 0.377f, 0.136f, 0.067f, 10.0f, 0.1f}; }
    // Silero: one 512-sample chunk at 16 kHz per frame, no overlap.
    static VADConfig sileroDefault() { return {0.5f, 0.35f, 0.25f, 0.1f, 0.032f, 1.0f}; }

    friend bool operator==(const VADConfig&, const VADConfig&) = default;
};

class SegmentationConfig {
public:
    static const SegmentationConfig& defaultConfig();

    int sampleRate() const { return sampleRate_; }
    const std::vector<int>& sincnetFilters() const { return sincnetFilters_; }
    const std::vector<int>& sincnetKernelSizes() const { return sincnetKernelSizes_; }
    const std::vector<int>& sincnetStrides() const { return sincnetStrides_; }
    // Carried for the record; the network always pools with kernel 3, stride 3.
    const std::vector<int>& sincnetPoolSizes() const { return sincnetPoolSizes_; }
    int lstmHiddenSize() const { return lstmHiddenSize_; }
    int lstmNumLayers() const { return lstmNumLayers_; }
    int linearHiddenSize() const { return linearHiddenSize_; }
    int linearNumLayers() const { return linearNumLayers_; }
    int numClasses() const { return numClasses_; }

    friend bool operator==(const SegmentationConfig&, const SegmentationConfig&) = default;

private:
    SegmentationConfig() = default;

    int sampleRate_ = 16000;
    std::vector<int> sincnetFilters_{80, 60, 60};
    std::vector<int> sincnetKernelSizes_{251, 5, 5};
    std::vector<int> sincnetStrides_{10, 1, 1};
    std::vector<int> sincnetPoolSizes_{3, 3, 3};
    int lstmHiddenSize_ = 128;
    int lstmNumLayers_ = 4;
    int linearHiddenSize_ = 128;
    int linearNumLayers_ = 2;
    int numClasses_ = 7;
};

struct TurnCompletionConfig {
    float threshold = 0;
    // Seconds from the pause start; 0 or less never ends a held pause by time.
    float maxSilenceDuration = 0;
    float preRollDuration = 0;  // seconds

    static TurnCompletionConfig defaultConfig() { return {0.5f, 2.0f, 0.5f}; }

    friend bool operator==(const TurnCompletionConfig&, const TurnCompletionConfig&) = default;
};

} // namespace SpeechVAD
