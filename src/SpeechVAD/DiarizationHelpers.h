#pragma once
// What every diarization pipeline shares: the thresholds a caller hands in, the result
// record, centroid-linkage clustering of speaker embeddings on cosine distance,
// merging of one speaker's close turns and renumbering of speaker ids.
//
//   auto [assignment, centroids] = DiarizationHelpers::agglomerativeClustering(items, 0.715f);
//   auto merged = DiarizationHelpers::mergeSegments(segments, 0.15f);
//   auto [renumbered, table] = DiarizationHelpers::compactSpeakerIdsAndEmbeddings(merged, centroids, 256);
//
// Pure functions on values: any thread, no state; only requireFiniteAudio throws.

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "AudioCommon/AudioModels.h"

namespace SpeechVAD {

using AudioCommon::DiarizedSegment;

struct DiarizationConfig {
    float onset;
    float offset;
    float minSpeechDuration;   // seconds
    float minSilenceDuration;  // seconds
    float clusteringThreshold; // cosine distance

    static DiarizationConfig defaultConfig() { return {0.5f, 0.3f, 0.3f, 0.15f, 0.715f}; }
    static DiarizationConfig sortformer() { return {0.5f, 0.5f, 0.3f, 0.15f, 0.715f}; }
};

// (fraction 0 ... 1, message) on the diarizing thread; false cancels the run, which then
// returns the empty result.
using DiarizationProgressHandler = std::function<bool(float fraction, const std::string& message)>;

struct DiarizationResult {
    std::vector<DiarizedSegment> segments;          // by start time
    int numSpeakers = 0;
    std::vector<std::vector<float>> speakerEmbeddings;  // entry i belongs to speaker i

    // No segments, no speakers, no embeddings: what a run that stops early returns.
    static DiarizationResult empty() { return {}; }
};

namespace DiarizationHelpers {

struct ClusterItem {
    int windowIndex = 0;
    int localSpeakerId = 0;
    std::vector<float> embedding;
};

struct ClusteringResult {
    std::vector<int> clusterAssignment;          // one per item, clusters numbered from 0
    std::vector<std::vector<float>> centroids;   // size-weighted means, by cluster number
};

// Merges the closest pair (the first in ascending order on ties) while its distance is
// below `threshold`. The n x n float table costs 4n² bytes.
ClusteringResult agglomerativeClustering(const std::vector<ClusterItem>& items, float threshold);

// 1 - cos over the common length; 2 when that is empty or a norm product is at most 1e-10.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);

// Per speaker, closes gaps shorter than `minSilence` (overlaps always merge); by start time.
std::vector<DiarizedSegment> mergeSegments(const std::vector<DiarizedSegment>& segments, float minSilence);

struct CompactedSpeakers {
    std::vector<DiarizedSegment> segments;
    std::vector<int> originalSpeakerIds;  // old id of new speaker i
};
// Ids become 0, 1, ... in ascending order of the old ids; segment order is kept.
CompactedSpeakers compactSpeakerIdsWithMapping(const std::vector<DiarizedSegment>& segments);

struct CompactedEmbeddings {
    std::vector<DiarizedSegment> segments;
    std::vector<std::vector<float>> speakerEmbeddings;  // one per new id
};
// As above, with the table (indexed by old id) reordered to the new ids; an id outside
// the table gets zeros of the table's first non-empty length, else of
// `missingEmbeddingDimension` when that is positive.
CompactedEmbeddings compactSpeakerIdsAndEmbeddings(const std::vector<DiarizedSegment>& segments,
                                                   const std::vector<std::vector<float>>& speakerEmbeddings,
                                                   int missingEmbeddingDimension);

// Every diarizer entry's first step: a sample that is not a finite number would turn into
// confident nonsense, so such audio throws AudioModelError::inferenceFailed(operation, ...)
// before any model sees it.
void requireFiniteAudio(std::span<const float> audio, const std::string& operation);

} // namespace DiarizationHelpers
} // namespace SpeechVAD
