#pragma once
// Every size and tuning value of the end-to-end Sortformer diarizer: the mel front end,
// the compiled model's fixed input geometry, the chunk loop, the speaker cache and FIFO
// with their compression tuning, and binarisation defaults.
//
//   SortformerConfig c = SortformerConfig::streaming();
//   std::int64_t melFrames = c.coreMLInputFrames();        // 112
//   std::string folder = c.coreMLModelFileName();          // "Sortformer_streaming.mlmodelc"
//
// A plain value; the context fields hold whole numbers of encoder frames as floats.
// validate() (called by every component built from a config) rejects hand-made records
// whose sizes would make an index meaningless; presets always pass.

#include <cstdint>
#include <string>

namespace SpeechVAD {

struct SortformerConfig {
    std::int64_t nMels = 128;
    std::int64_t nFFT = 400;        // window length; the FFT itself is 512 points
    std::int64_t hopLength = 160;
    std::int64_t sampleRate = 16000;
    float chunkLenSeconds = 340;    // encoder frames, despite the name
    float leftContextSeconds = 1;   // encoder frames
    float rightContextSeconds = 40; // encoder frames
    std::int64_t subsamplingFactor = 8;
    std::int64_t predictionSubsamplingFactor = 8;
    std::int64_t spkcacheLen = 188;
    std::int64_t fifoLen = 40;
    std::int64_t fcDModel = 512;
    std::int64_t maxSpeakers = 4;
    float onset = 0.5f;
    float offset = 0.5f;
    float minSpeechDuration = 0.3f;
    float minSilenceDuration = 0.15f;
    std::string variantName;
    std::int64_t spkcacheUpdatePeriod = 188;
    std::int64_t spkcacheSilFramesPerSpk = 3;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t maxIndex = 99999;

    static SortformerConfig defaultConfig();
    static SortformerConfig balanced();
    static SortformerConfig streaming();
    static SortformerConfig streamingUltra8();
    static SortformerConfig nemotron3Offline();

    // Each context field truncated toward zero; throws for a hand-made value that is not
    // a finite, non-negative whole count that fits.
    std::int64_t chunkFrames() const;         // truncate(chunkLenSeconds)
    std::int64_t leftContextFrames() const;   // truncate(leftContextSeconds)
    std::int64_t rightContextFrames() const;  // truncate(rightContextSeconds)
    // (left + chunk + right) x subsamplingFactor mel frames; throws on overflow.
    std::int64_t coreMLInputFrames() const;
    std::string coreMLModelFileName() const;

    // Throws AudioModelError::invalidConfiguration naming the field.
    void validate() const;

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;
};

} // namespace SpeechVAD
