/*
 * Supplies the Sortformer presets and turns a config's float context lengths into checked integer
 * sizes. Presets start from the struct's default values and override a few fields. The frame
 * getters truncate and range-check, coreMLInputFrames combines them into the model's input length,
 * and validate uses both before bounding the buffer sizes. Failures leave through one helper as an
 * invalidConfiguration error.
 */
#include "SpeechVAD/SortformerConfig.h"

#include <cmath>
#include <limits>

#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD {

namespace {

[[noreturn]] void invalid(const std::string& reason) {
    throw AudioCommon::AudioModelError::invalidConfiguration("SortformerConfig", reason);
}

// The fraction is dropped, so 6.9 gives 6. The range test comes before the cast because converting
// a float that does not fit is undefined behaviour.
std::int64_t wholeFrames(float value, const char* field) {
    // 2^63 as a float is the first value that no longer fits.
    if (!std::isfinite(value) || value < 0 || value >= 9.2233720e18f) {
        invalid(std::string(field) + " must be a finite, non-negative frame count");
    }
    return static_cast<std::int64_t>(value);
}

void positive(std::int64_t value, const char* field) {
    if (value <= 0) invalid(std::string(field) + " must be positive");
}

void nonNegative(std::int64_t value, const char* field) {
    if (value < 0) invalid(std::string(field) + " must not be negative");
}

SortformerConfig withChunks(float chunk, float left, float right, std::int64_t period, std::string variant) {
    SortformerConfig c;
    c.chunkLenSeconds = chunk;
    c.leftContextSeconds = left;
    c.rightContextSeconds = right;
    c.spkcacheUpdatePeriod = period;
    c.variantName = std::move(variant);
    return c;
}

} // namespace

SortformerConfig SortformerConfig::defaultConfig() { return SortformerConfig{}; }
SortformerConfig SortformerConfig::balanced() { return withChunks(100, 1, 20, 100, "balanced"); }
SortformerConfig SortformerConfig::streaming() { return withChunks(6, 1, 7, 32, "streaming"); }

// variantName stays "streaming", so this preset asks for the same folder name as streaming() and
// the two models have to be told apart by model id.
SortformerConfig SortformerConfig::streamingUltra8() {
    SortformerConfig c = streaming();
    c.maxSpeakers = 8;
    return c;
}

SortformerConfig SortformerConfig::nemotron3Offline() {
    SortformerConfig c = withChunks(340, 0, 40, 300, "nemotron3-offline");
    // With this factor binarize steps by 160 * 1 / 16000 = 0.01 s per frame instead of the default
    // 0.08 s.
    c.predictionSubsamplingFactor = 1;
    c.spkcacheLen = 264;
    c.maxSpeakers = 8;
    c.spkcacheSilFramesPerSpk = 1;
    return c;
}

std::int64_t SortformerConfig::chunkFrames() const { return wholeFrames(chunkLenSeconds, "chunkLenSeconds"); }
std::int64_t SortformerConfig::leftContextFrames() const {
    return wholeFrames(leftContextSeconds, "leftContextSeconds");
}
std::int64_t SortformerConfig::rightContextFrames() const {
    return wholeFrames(rightContextSeconds, "rightContextSeconds");
}

std::int64_t SortformerConfig::coreMLInputFrames() const {
    positive(subsamplingFactor, "subsamplingFactor");
    std::int64_t frames = 0, sum = 0;
    // Each builtin returns true on overflow and the chain stops there. For streaming(): 1 + 6 = 7,
    // + 7 = 14, * 8 = 112.
    if (__builtin_add_overflow(leftContextFrames(), chunkFrames(), &sum) ||
        __builtin_add_overflow(sum, rightContextFrames(), &sum) ||
        __builtin_mul_overflow(sum, subsamplingFactor, &frames)) {
        invalid("coreMLInputFrames overflows");
    }
    return frames;
}

std::string SortformerConfig::coreMLModelFileName() const {
    return variantName.empty() ? "Sortformer.mlmodelc" : "Sortformer_" + variantName + ".mlmodelc";
}

void SortformerConfig::validate() const {
    positive(nMels, "nMels");
    positive(nFFT, "nFFT");
    positive(hopLength, "hopLength");
    positive(sampleRate, "sampleRate");
    positive(predictionSubsamplingFactor, "predictionSubsamplingFactor");
    positive(fcDModel, "fcDModel");
    positive(maxSpeakers, "maxSpeakers");
    nonNegative(spkcacheLen, "spkcacheLen");
    nonNegative(fifoLen, "fifoLen");
    nonNegative(spkcacheUpdatePeriod, "spkcacheUpdatePeriod");
    nonNegative(spkcacheSilFramesPerSpk, "spkcacheSilFramesPerSpk");
    // Truncation makes 0.5 a length of zero, which diarize would divide by and could not advance
    // with.
    if (chunkFrames() < 1) invalid("chunkLenSeconds must hold at least one encoder frame");
    const std::int64_t frames = coreMLInputFrames();
    // Every buffer the chunk loop allocates must have a size that fits.
    constexpr std::int64_t cap = std::int64_t(1) << 40;
    // Dividing the cap avoids forming the product itself: with 128 mel bands, more than 2^33
    // frames is refused.
    if (frames > cap / nMels || fcDModel > cap / (spkcacheLen + fifoLen + spkcacheUpdatePeriod + frames + 1) ||
        maxSpeakers > cap / (spkcacheLen + spkcacheSilFramesPerSpk + fifoLen + frames + 1)) {
        invalid("buffer sizes overflow");
    }
}

} // namespace SpeechVAD
