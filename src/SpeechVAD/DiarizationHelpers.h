#pragma once
// Thresholds and results shared by the diarization pipelines, and the pure helpers that
// merge close segments of one speaker and renumber speaker ids.
//
//   DiarizationConfig c = DiarizationConfig::sortformer();
//   auto merged = DiarizationHelpers::mergeSegments(segments, c.minSilenceDuration);
//   auto compact = DiarizationHelpers::compactSpeakerIdsWithMapping(merged).segments;
//
// Stateless; callable from any thread.

#include <vector>

#include "AudioCommon/AudioModels.h"

namespace SpeechVAD {

struct DiarizationConfig {
    float onset = 0;
    float offset = 0;
    float minSpeechDuration = 0;   // seconds
    float minSilenceDuration = 0;  // seconds
    float clusteringThreshold = 0; // cosine distance

    static DiarizationConfig defaultConfig() { return {0.5f, 0.3f, 0.3f, 0.15f, 0.715f}; }
    static DiarizationConfig sortformer() { return {0.5f, 0.5f, 0.3f, 0.15f, 0.715f}; }

    friend bool operator==(const DiarizationConfig&, const DiarizationConfig&) = default;
};

struct DiarizationResult {
    std::vector<AudioCommon::DiarizedSegment> segments;  // by start time
    int numSpeakers = 0;
    std::vector<std::vector<float>> speakerEmbeddings;   // entry i belongs to speaker i
};

namespace DiarizationHelpers {

// Segments of one speaker closer than minSilence joined; the result ordered by start.
std::vector<AudioCommon::DiarizedSegment> mergeSegments(const std::vector<AudioCommon::DiarizedSegment>& segments,
                                                        float minSilence);

struct CompactedSpeakers {
    std::vector<AudioCommon::DiarizedSegment> segments;
    std::vector<int> originalSpeakerIds;  // entry i: the old id of new speaker i
};
// Speaker ids renumbered 0, 1, 2 ... in ascending order of the old ids.
CompactedSpeakers compactSpeakerIdsWithMapping(const std::vector<AudioCommon::DiarizedSegment>& segments);

} // namespace DiarizationHelpers

} // namespace SpeechVAD
