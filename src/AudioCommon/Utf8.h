#pragma once
// Small UTF-8 helpers shared by the tokenizer and the file readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace AudioCommon::Utf8 {

// The code point starting at `pos` and its length in bytes, or nullopt when the bytes
// there are not a valid (shortest-form, non-surrogate) sequence.
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view text, std::size_t pos);
bool isValid(std::string_view text);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string repaired(std::string_view bytes);
void append(std::string& out, char32_t codePoint);

} // namespace AudioCommon::Utf8
