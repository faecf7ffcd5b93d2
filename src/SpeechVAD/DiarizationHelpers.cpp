#include "SpeechVAD/DiarizationHelpers.h"

#include <algorithm>
#include <map>

namespace SpeechVAD::DiarizationHelpers {

using AudioCommon::DiarizedSegment;

namespace {

void sortByStart(std::vector<DiarizedSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.startTime < b.startTime; });
}

} // namespace

std::vector<DiarizedSegment> mergeSegments(const std::vector<DiarizedSegment>& segments, float minSilence) {
    std::map<int, std::vector<DiarizedSegment>> bySpeaker;
    for (const auto& s : segments) bySpeaker[s.speakerId].push_back(s);
    std::vector<DiarizedSegment> out;
    for (auto& [speaker, group] : bySpeaker) {
        sortByStart(group);
        DiarizedSegment open = group.front();
        for (std::size_t i = 1; i < group.size(); ++i) {
            if (group[i].startTime - open.endTime < minSilence) {
                open.endTime = std::max(open.endTime, group[i].endTime);
            } else {
                out.push_back(open);
                open = group[i];
            }
        }
        out.push_back(open);
    }
    sortByStart(out);
    return out;
}

CompactedSpeakers compactSpeakerIdsWithMapping(const std::vector<DiarizedSegment>& segments) {
    CompactedSpeakers result;
    for (const auto& s : segments) result.originalSpeakerIds.push_back(s.speakerId);
    std::sort(result.originalSpeakerIds.begin(), result.originalSpeakerIds.end());
    result.originalSpeakerIds.erase(std::unique(result.originalSpeakerIds.begin(), result.originalSpeakerIds.end()),
                                    result.originalSpeakerIds.end());
    result.segments = segments;
    for (auto& s : result.segments) {
        const auto at = std::lower_bound(result.originalSpeakerIds.begin(), result.originalSpeakerIds.end(), s.speakerId);
        s.speakerId = static_cast<int>(at - result.originalSpeakerIds.begin());
    }
    return result;
}

} // namespace SpeechVAD::DiarizationHelpers
