// Feeds arbitrary bytes through the transcript pipeline: the first line holds
// dictionary readings separated by '|', the rest is the transcript.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/FillerFilter.h"
#include "VoiceCore/LanguageConstraintPolicy.h"
#include "VoiceCore/TranscriptProcessor.h"
#include "VoiceCore/WordCharacter.h"

using namespace VoiceCore;

// The length of the input also steers the run: an even size passes true as the last argument of
// process, an odd size false.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    // Without a newline the whole input is transcript and readings is empty.
    const std::string_view readings = newline == std::string_view::npos ? std::string_view{} : input.substr(0, newline);
    const std::string_view text = newline == std::string_view::npos ? input : input.substr(newline + 1);

    std::vector<DictionaryEntry> entries;
    std::size_t start = 0;
    // The <= matters: an empty list still gives one empty reading, and "a|" gives "a" and "". At
    // most 64 entries are built.
    while (start <= readings.size() && entries.size() < 64) {
        const auto bar = std::min(readings.find('|', start), readings.size());
        const std::string reading(readings.substr(start, bar - start));
        // The boolean field is false for readings of 3, 10, 17 and so on bytes, so both values
        // occur.
        entries.push_back({UUID{}, reading, "<" + reading + ">", "", reading.size() % 7 != 3, std::nullopt});
        start = bar + 1;
    }

    const auto result = TranscriptProcessor::process(text, entries, size % 2 == 0);
    for (const auto& a : result.appliedEntries)
        if (a.occurrences < 1) __builtin_trap();
    (void)TranscriptProcessor::normalize(text);
    (void)FillerFilter::clean(text);
    (void)WordCharacter::isSpacedWord(text);
    // Only this exception counts as a normal outcome; another type would end the run.
    try {
        LanguageConstraintPolicy::validateOutput(text);
    } catch (const LanguageConstraintException&) {
    }
    return 0;
}
