#pragma once
// Diarization error rate on a grid of fixed frames, with a forgiveness collar around
// every reference boundary; optionally after relabelling the hypothesis speakers by a
// maximum-weight assignment of co-occurring frames.
//
//   DERResult r = computeDERWithOptimalMapping(parseRTTM(reference), result.segments, 0.25f, 0.01f);
//   float percent = r.derPercent();
//
// Pure functions: any thread. Times that are not finite, a resolution that is not a
// positive finite number and grids beyond 48 hours of audio throw std::invalid_argument.

#include <cstdint>
#include <optional>
#include <vector>

#include "AudioCommon/AudioModels.h"

namespace SpeechVAD {

using AudioCommon::DiarizedSegment;

struct DERResult {
    float totalSpeech = 0;   // seconds of reference speaker time
    float falseAlarm = 0;
    float missedSpeech = 0;
    float confusion = 0;

    // 0 when there is no reference speech.
    float der() const { return totalSpeech > 0 ? (falseAlarm + missedSpeech + confusion) / totalSpeech : 0.0f; }
    float derPercent() const { return totalSpeech > 0 ? der() * 100.0f : 0.0f; }
};

// The longest audio a grid may cover.
inline constexpr double kMaximumScoredSeconds = 48.0 * 3600.0;

DERResult computeDER(const std::vector<DiarizedSegment>& reference, const std::vector<DiarizedSegment>& hypothesis,
                     float collar, float resolution);
DERResult computeDERWithOptimalMapping(const std::vector<DiarizedSegment>& reference,
                                       const std::vector<DiarizedSegment>& hypothesis, float collar, float resolution);

namespace DERScoring {

// The speakers of each of `numFrames` frames; inverted or negative ranges cover no frame.
std::vector<std::vector<int>> buildFrameSpeakers(const std::vector<DiarizedSegment>& segments, std::int64_t numFrames,
                                                 float resolution);
// Rows of equal length of non-negative weights; one column (or none) per row so that the
// total weight is largest (Hungarian method, shortest augmenting paths).
std::vector<std::optional<int>> maximumWeightAssignment(const std::vector<std::vector<std::int64_t>>& weights);

} // namespace DERScoring
} // namespace SpeechVAD
