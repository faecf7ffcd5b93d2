#pragma once
// Removes spoken fillers (Japanese hesitations and openers, English um/uh
// sounds) with ICU regular expressions, then tidies the commas and blanks left
// behind.
//
//   FillerFilter::clean("えーと、今日は");   // "今日は"
//
// Pure and thread-safe; the three filler rules are compiled once on first use.

#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace VoiceCore::FillerFilter {

// Invalid UTF-8 in `text` is read as U+FFFD.
std::string clean(std::string_view text);
icu::UnicodeString clean(const icu::UnicodeString& text);

}  // namespace VoiceCore::FillerFilter
