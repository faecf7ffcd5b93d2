#pragma once
// Character classes of the transcript pipeline: the word-boundary test (does a
// user-perceived character belong to a script that separates words by spaces?)
// and the one set of white space and line breaks that every trimming removes.
//
//   WordCharacter::isSpacedWord("a");   // true
//   WordCharacter::isSpacedWord("あ");  // false: kana match inside longer text
//
// Pure; may be called from any thread.

#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace VoiceCore::WordCharacter {

// `character` is the UTF-8 of one user-perceived character. True when none of
// its scalars is CJK, kana, Hangul syllable or half-width katakana and at least
// one is a letter, mark, number or U+005F. Empty (or undecodable) text: false.
bool isSpacedWord(std::string_view character);
// The same test on a UTF-16 range (one character of an ICU string).
bool isSpacedWord(const icu::UnicodeString& text, int32_t start, int32_t limit);

// Space separators (Zs), U+0009, U+000A-U+000D, U+0085, U+2028, U+2029.
bool isWhitespaceOrNewline(UChar32 scalar);
// `text` without those scalars at either end.
icu::UnicodeString trimmed(const icu::UnicodeString& text);

// UTF-8 to ICU's UTF-16 with invalid sequences read as U+FFFD. ICU strings
// hold at most 2^31-1 units; input beyond that is cut at a character boundary.
icu::UnicodeString fromUTF8(std::string_view text);
std::string toUTF8(const icu::UnicodeString& text);

}  // namespace VoiceCore::WordCharacter
