#pragma once
// The one pure function every recognised text passes through before delivery:
// line breaks and outer blanks normalised, fillers optionally removed, then the
// user dictionary applied longest reading first, with whole-word matching for
// space-separated scripts.
//
//   auto result = TranscriptProcessor::process(text, dictionary, /*removeFillers=*/true);
//   record.finalText = result.finalText;
//
// Pure and thread-safe. Positions and lengths are user-perceived characters
// (extended grapheme clusters). Invalid UTF-8 is read as U+FFFD, so every
// text it returns is valid UTF-8 (rawText alone is the input as given).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/Models.h"

namespace VoiceCore {

struct ProcessedTranscript {
    std::string rawText;
    std::string normalizedText;
    std::string finalText;
    std::vector<DictionaryApplication> appliedEntries;

    friend bool operator==(const ProcessedTranscript&, const ProcessedTranscript&) = default;
};

namespace TranscriptProcessor {

// A dictionary entry prepared for one call of process().
struct Candidate {
    DictionaryEntry entry;
    std::string reading;  // trimmed
    std::size_t order = 0;  // position in the caller's list, skipped entries counted
};

// CRLF and lone CR become LF; white space and line breaks trimmed from both ends.
std::string normalize(std::string_view text);

// Never fails.
ProcessedTranscript process(std::string_view text, const std::vector<DictionaryEntry>& entries,
                            bool removeFillers);

}  // namespace TranscriptProcessor
}  // namespace VoiceCore
