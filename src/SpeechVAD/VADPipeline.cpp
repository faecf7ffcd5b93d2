/*
 * Lays windows over a recording, averages their overlapping frame probabilities onto one time grid
 * and turns that grid into speech segments. frameDuration_ ties the steps together:
 * aggregateFrames sizes the grid with it and binarize converts frame indices back to seconds with
 * it. The positions given to aggregateFrames must be in the same order as the window
 * probabilities, because the two are paired by index.
 */
#include "SpeechVAD/VADPipeline.h"

#include <algorithm>
#include <cmath>

namespace SpeechVAD {

VADPipeline::VADPipeline(VADConfig config, int sampleRate, int framesPerChunk)
    : config_(config), sampleRate_(sampleRate), framesPerChunk_(framesPerChunk),
      frameDuration_(config.windowDuration / static_cast<float>(framesPerChunk)) {}

std::vector<SpeechSegment> VADPipeline::binarize(const std::vector<float>& probs) const {
    std::vector<SpeechSegment> segments;
    if (probs.empty()) return segments;
    bool inSpeech = false;
    float start = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        const float t = frameDuration_ * static_cast<float>(i);
        if (!inSpeech && probs[i] >= config_.onset) {
            start = t;
            inSpeech = true;
        } else if (inSpeech && probs[i] < config_.offset) {
            segments.push_back({start, t});
            inSpeech = false;
        }
    }
    if (inSpeech) segments.push_back({start, frameDuration_ * static_cast<float>(probs.size())});
    return filterDurations(segments);
}

// Short segments go before gaps are closed, so two pieces of 0.2 s with a small gap both vanish
// under a minimum of 0.25 s instead of being joined. Expects segments sorted by time.
std::vector<SpeechSegment> VADPipeline::filterDurations(const std::vector<SpeechSegment>& segments) const {
    std::vector<SpeechSegment> kept;
    for (const auto& s : segments) {
        if (s.endTime - s.startTime >= config_.minSpeechDuration) kept.push_back(s);
    }
    std::vector<SpeechSegment> merged;
    if (kept.empty()) return merged;
    SpeechSegment current = kept.front();
    for (std::size_t i = 1; i < kept.size(); ++i) {
        if (kept[i].startTime - current.endTime < config_.minSilenceDuration) {
            current.endTime = kept[i].endTime;
        } else {
            merged.push_back(current);
            current = kept[i];
        }
    }
    merged.push_back(current);
    return merged;
}

std::vector<WindowPosition> VADPipeline::windowPositions(std::int64_t numSamples) const {
    const float rate = static_cast<float>(sampleRate_);
    const auto win = static_cast<std::int64_t>(config_.windowDuration * rate);
    const auto step = static_cast<std::int64_t>((config_.windowDuration * config_.stepRatio) * rate);
    std::vector<WindowPosition> positions;
    if (numSamples <= 0) return positions;
    if (win >= numSamples) return {{0, numSamples}};
    // A step below one sample would never advance; one sample is the least that does.
    const std::int64_t advance = std::max<std::int64_t>(step, 1);
    for (std::int64_t start = 0; start + win <= numSamples; start += advance) positions.push_back({start, start + win});
    // A last window is aligned to the end and may overlap more than the others: 230 samples,
    // window 100 and step 40 give starts 0, 40, 80, 120 and then 130.
    if (positions.empty() || positions.back().end < numSamples) positions.push_back({numSamples - win, numSamples});
    return positions;
}

std::vector<float> VADPipeline::aggregateFrames(const std::vector<std::vector<float>>& windowProbs,
                                                const std::vector<WindowPosition>& positions,
                                                std::int64_t numSamples) const {
    const float seconds = static_cast<float>(numSamples) / static_cast<float>(sampleRate_);
    const auto total = static_cast<std::int64_t>(std::ceil(seconds / frameDuration_));
    if (total <= 0) return {};
    std::vector<double> sums(static_cast<std::size_t>(total), 0.0);
    std::vector<std::int32_t> counts(static_cast<std::size_t>(total), 0);
    // Whole grid frames from the window start, in integers: the float form
    // (offset + d*j)/d truncates some exact frames of a window at 0 one short.
    const auto windowSamples =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(config_.windowDuration * static_cast<float>(sampleRate_)));
    const std::size_t windows = std::min(windowProbs.size(), positions.size());
    for (std::size_t w = 0; w < windows; ++w) {
        // Multiplied before dividing, or starts inside the first window length would all become 0:
        // start 80000 with 589 frames per 160000 samples gives 294.
        const std::int64_t first = positions[w].start * framesPerChunk_ / windowSamples;
        const auto& probs = windowProbs[w];
        for (std::size_t j = 0; j < probs.size(); ++j) {
            const std::int64_t index = first + static_cast<std::int64_t>(j);
            // A window cut short by the recording's end can still bring a full set of frames;
            // those past the grid are ignored.
            if (index >= total) break;
            sums[static_cast<std::size_t>(index)] += probs[j];
            counts[static_cast<std::size_t>(index)] += 1;
        }
    }
    std::vector<float> result(static_cast<std::size_t>(total), 0.0f);
    for (std::size_t k = 0; k < result.size(); ++k) {
        // Grid frames that no window reached stay at 0, which also avoids dividing by zero.
        if (counts[k] > 0) result[k] = static_cast<float>(sums[k] / counts[k]);
    }
    return result;
}

} // namespace SpeechVAD
