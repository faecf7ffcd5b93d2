#pragma once
// Speaker turns as RTTM text: ten space-separated fields per SPEAKER line, times with
// three decimals in the C locale whatever the process locale is.
//
//   std::string text = formatRTTM(toRTTM(result.segments, "meeting"));
//   std::vector<DiarizedSegment> reference = parseRTTM(text);
//
// Pure functions on values: any thread, nothing fails.

#include <string>
#include <string_view>
#include <vector>

#include "AudioCommon/AudioModels.h"

namespace SpeechVAD {

struct RTTMSegment {
    std::string filename;
    float startTime = 0;  // seconds
    float duration = 0;   // seconds
    std::string speakerLabel;

    // "SPEAKER <file> 1 <onset> <duration> <NA> <NA> <label> <NA> <NA>"; white space and
    // control characters of the file name and the label are written as "_", and an empty
    // one as "_", so that each stays one field.
    std::string rttmLine() const;
};

// One record per segment: duration end - start (not clamped), label "speaker_<id>".
std::vector<RTTMSegment> toRTTM(const std::vector<AudioCommon::DiarizedSegment>& segments, const std::string& filename);
// The lines joined by line feeds, none after the last.
std::string formatRTTM(const std::vector<RTTMSegment>& segments);
// SPEAKER lines of at least 8 fields with finite onset, duration and end (others are skipped);
// names numbered by first appearance; sorted by onset, stably. CR LF line ends are read.
std::vector<AudioCommon::DiarizedSegment> parseRTTM(std::string_view text);

} // namespace SpeechVAD
