#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text, the
// unit in which lengths shown to or typed by the user are counted.
//
//   VoiceCore::Graphemes::count("e\u0301");   // 1
//
// Invalid UTF-8 is read as U+FFFD. Pure; may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

namespace VoiceCore::Graphemes {

std::int64_t count(std::string_view text);
// The UTF-8 of each character, in order.
std::vector<std::string> split(std::string_view text);
// The UTF-16 offsets where characters begin, then the length: n + 1 values for n characters.
std::vector<int32_t> boundaries(const icu::UnicodeString& text);

} // namespace VoiceCore::Graphemes
