#pragma once
// A transcript cut into words for forced alignment: every word's tokens between two
// timestamp slots, whose positions the aligner reads a time class back at.
//
//   SlottedText s = TextPreprocessor::prepareForAlignment("Hello, world!", tokenizer, "English");
//   // s.words == {"Hello,", "world!"}; s.timestampPositions has two entries per word
//
// Japanese, Korean, Thai, Lao, Khmer, Burmese and Tibetan are cut by ICU's word break
// iterator for the language; every other language at white space, with each Han
// character a word of its own. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"

namespace Qwen3ASR {

struct WordPair {
    std::string surface;      // as written, with the punctuation that belongs to it
    std::string cleaned;      // letters, marks, numbers and apostrophes: what is tokenised
    std::size_t offset = 0;   // byte offset of the surface's first character in the transcript

    friend bool operator==(const WordPair& a, const WordPair& b) {
        return a.surface == b.surface && a.cleaned == b.cleaned;
    }
};

struct SlottedText {
    std::vector<int> tokenIds;
    std::vector<int> timestampPositions;  // word k: start slot at 2k, end slot at 2k + 1
    std::vector<std::string> words;
    std::vector<std::size_t> wordOffsets;  // byte offset of each word in the transcript
};

namespace TextPreprocessor {

inline constexpr int timestampToken = 151705;

SlottedText prepareForAlignment(const std::string& text, const AudioCommon::TokenizerProtocol& tokenizer,
                                const std::string& language);

std::vector<WordPair> splitIntoWordPairs(const std::string& text, const std::string& language);
// The ICU locale ("ja", "ko", "th", "lo", "km", "my", "bo") of a language cut by the word
// break iterator, or none for white-space cutting.
std::optional<std::string> nlLanguageForUnspaced(const std::string& language);
std::vector<WordPair> nlTokenizePairs(const std::string& text, const std::string& locale);
std::vector<WordPair> tokenizeSpaceLangPairs(const std::string& text);
// One piece without white space; `offset` is where it starts in the transcript.
std::vector<WordPair> pairsForSegment(const std::string& piece, std::size_t offset = 0);
std::string cleanToken(const std::string& text);

} // namespace TextPreprocessor

} // namespace Qwen3ASR
