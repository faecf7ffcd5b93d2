/*
 * Cuts a transcript into words and lays their tokens out for alignment, with a timestamp token on
 * each side of every word. The language picks one of two splitters, an ICU word break iterator or
 * a cut at white space that also isolates Han characters. Both decode the text into scalars that
 * remember their byte positions, so surfaces are copied from the original bytes and offsets count
 * transcript bytes. Cleaning a piece to nothing is how punctuation is told from a word, and such
 * text mostly joins a neighbouring surface instead of getting slots.
 */
#include "Qwen3ASR/TextPreprocessing.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace Qwen3ASR::TextPreprocessor {

namespace {

struct Scalar {
    UChar32 value;
    std::size_t byte;    // where it starts in the UTF-8 text
    std::size_t length;  // its UTF-8 bytes
};

// Invalid UTF-8 becomes U+FFFD, one scalar per bad sequence, so byte offsets stay exact.
std::vector<Scalar> scalarsOf(const std::string& text) {
    std::vector<Scalar> out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) c = 0xFFFD;
        out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)});
    }
    return out;
}

// Copies the scalars in the half-open range [from, to). The early return also keeps `to - 1` from
// wrapping when `to` is 0.
std::string bytesOf(const std::string& text, const std::vector<Scalar>& scalars, std::size_t from, std::size_t to) {
    if (from >= to) return {};
    const std::size_t begin = scalars[from].byte;
    const std::size_t end = scalars[to - 1].byte + scalars[to - 1].length;
    return text.substr(begin, end - begin);
}

// The ASCII apostrophe has a punctuation category, so it needs its own test for "don't" to keep
// its shape.
bool isKept(UChar32 c) {
    if (c == 0x27) return true;
    switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
    }
}

bool isWhitespace(UChar32 c) { return u_isUWhiteSpace(c); }

// Kana and Hangul lie outside these ranges, so white-space cutting leaves them in runs instead of
// splitting them by character.
bool isHan(UChar32 c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF);
}

std::string lowered(const std::string& text) {
    std::string out = text;
    // Taking unsigned char keeps bytes from 0x80 up from reaching tolower as negative values,
    // which would be undefined.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

// Copies source bytes, not decoded values. A bad sequence decodes to U+FFFD, a symbol, so it is
// dropped here but stays in the surface.
std::string cleanToken(const std::string& text) {
    std::string out;
    for (const auto& s : scalarsOf(text)) {
        if (isKept(s.value)) out.append(text, s.byte, s.length);
    }
    return out;
}

std::optional<std::string> nlLanguageForUnspaced(const std::string& language) {
    const std::string l = lowered(language);
    const auto contains = [&](const char* word) { return l.find(word) != std::string::npos; };
    // Names match anywhere in the string, but the two-letter codes must match whole: "tagalog"
    // contains "lo" and would otherwise be taken for Lao.
    if (contains("japanese") || l == "ja") return "ja";
    if (contains("korean") || l == "ko") return "ko";
    if (contains("thai") || l == "th") return "th";
    if (contains("lao") || l == "lo") return "lo";
    if (contains("khmer") || l == "km") return "km";
    if (contains("burmese") || contains("myanmar") || l == "my") return "my";
    if (contains("tibetan") || l == "bo") return "bo";
    return std::nullopt;
}

std::vector<WordPair> splitIntoWordPairs(const std::string& text, const std::string& language) {
    if (const auto locale = nlLanguageForUnspaced(language)) return nlTokenizePairs(text, *locale);
    return tokenizeSpaceLangPairs(text);
}

std::vector<WordPair> nlTokenizePairs(const std::string& text, const std::string& locale) {
    const auto scalars = scalarsOf(text);
    // The text in UTF-16 for the break iterator, with the scalar behind every code unit.
    icu::UnicodeString units;
    std::vector<std::size_t> scalarAt;
    for (std::size_t k = 0; k < scalars.size(); ++k) {
        // A scalar above U+FFFF takes two code units, and both get its index: one such character
        // after "a" gives 0, 1, 1, then 2 for the end.
        units.append(scalars[k].value);
        while (scalarAt.size() < static_cast<std::size_t>(units.length())) scalarAt.push_back(k);
    }
    // The iterator's last boundary equals the length of the text, so the table needs an entry one
    // past the final unit.
    scalarAt.push_back(scalars.size());
    const auto toScalar = [&](std::int32_t unit) { return scalarAt[static_cast<std::size_t>(unit)]; };

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale(locale.c_str()), status));
    // Without an iterator for the locale the text is still cut, at white space.
    if (U_FAILURE(status) || !words) return tokenizeSpaceLangPairs(text);
    // The iterator keeps a reference to `units`, which must stay unchanged until the loop below is
    // done.
    words->setText(units);

    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // scalar ranges of the word tokens
    std::int32_t start = words->first();
    for (std::int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
        // The rule status describes the segment that ends at the current boundary. Values below
        // this limit mark spaces and punctuation, which are not words.
        if (words->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) ranges.emplace_back(toScalar(start), toScalar(end));
    }

    std::vector<WordPair> pairs;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        const auto [from, to] = ranges[r];
        WordPair pair{bytesOf(text, scalars, from, to), {}, scalars[from].byte};
        pair.cleaned = cleanToken(pair.surface);
        if (pair.cleaned.empty()) continue;
        const std::size_t limit = r + 1 < ranges.size() ? ranges[r + 1].first : scalars.size();
        // Punctuation right after the word joins its surface, up to white space, a kept character
        // or the next word.
        for (std::size_t k = to; k < limit; ++k) {
            if (isWhitespace(scalars[k].value) || isKept(scalars[k].value)) break;
            pair.surface.append(text, scalars[k].byte, scalars[k].length);
        }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

std::vector<WordPair> tokenizeSpaceLangPairs(const std::string& text) {
    const auto scalars = scalarsOf(text);
    std::vector<WordPair> pairs;
    std::size_t k = 0;
    while (k < scalars.size()) {
        if (isWhitespace(scalars[k].value)) {
            ++k;
            continue;
        }
        const std::size_t from = k;
        while (k < scalars.size() && !isWhitespace(scalars[k].value)) ++k;
        const std::string piece = bytesOf(text, scalars, from, k);
        // Passing the piece's own start makes the returned offsets count from the start of the
        // transcript.
        auto found = pairsForSegment(piece, scalars[from].byte);
        if (!found.empty()) {
            pairs.insert(pairs.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        } else if (!pairs.empty()) {
            // A piece of bare punctuation joins the previous word without the space between them:
            // "Hello - world" gives "Hello-" and "world". Before the first word it is dropped.
            pairs.back().surface += piece;
        }
    }
    return pairs;
}

// A piece without Han is one word, or none if it cleans to nothing. Otherwise non-Han runs collect
// in a buffer that each Han character flushes: "AI中文!" gives "AI" at 0, "中" at 2 and "文!" at 5.
std::vector<WordPair> pairsForSegment(const std::string& piece, std::size_t offset) {
    const auto scalars = scalarsOf(piece);
    std::vector<WordPair> pairs;
    if (std::none_of(scalars.begin(), scalars.end(), [](const Scalar& s) { return isHan(s.value); })) {
        std::string cleaned = cleanToken(piece);
        if (!cleaned.empty()) pairs.push_back({piece, std::move(cleaned), offset});
        return pairs;
    }

    std::string buffer;
    std::size_t bufferOffset = 0;
    // Returns false when the buffer is kept to lead the next Han word.
    const auto flushNonHan = [&](bool beforeHan) {
        if (buffer.empty()) return true;
        std::string cleaned = cleanToken(buffer);
        if (!cleaned.empty()) {
            pairs.push_back({buffer, std::move(cleaned), bufferOffset});
        } else if (!pairs.empty()) {
            pairs.back().surface += buffer;
        } else if (beforeHan) {
            return false;
        }
        buffer.clear();
        return true;
    };
    for (const auto& s : scalars) {
        const std::string character = piece.substr(s.byte, s.length);
        if (!isHan(s.value)) {
            if (buffer.empty()) bufferOffset = offset + s.byte;
            buffer += character;
            continue;
        }
        flushNonHan(true);
        // What survives the flush is punctuation with no word before it. It leads this character's
        // surface and sets the offset, while the cleaned text is the character alone.
        if (!buffer.empty()) {
            pairs.push_back({buffer + character, character, bufferOffset});
            buffer.clear();
        } else {
            pairs.push_back({character, character, offset + s.byte});
        }
    }
    // A Han character has already produced a pair by now, so trailing punctuation always finds a
    // word to join.
    flushNonHan(false);
    return pairs;
}

SlottedText prepareForAlignment(const std::string& text, const AudioCommon::TokenizerProtocol& tokenizer,
                                const std::string& language) {
    SlottedText out;
    for (const auto& pair : splitIntoWordPairs(text, language)) {
        const std::vector<int> tokens = tokenizer.encode(pair.cleaned);
        // A word without tokens gets no slots, so word k keeps its slots at 2k and 2k + 1.
        if (tokens.empty()) {
            if (!out.words.empty()) out.words.back() += pair.surface;
            continue;
        }
        // The position is read before the push, so it is the slot's own index. Words of two and
        // one tokens get slots 0, 3 and 4, 6; neighbours never share one.
        out.timestampPositions.push_back(static_cast<int>(out.tokenIds.size()));
        out.tokenIds.push_back(timestampToken);
        out.tokenIds.insert(out.tokenIds.end(), tokens.begin(), tokens.end());
        out.timestampPositions.push_back(static_cast<int>(out.tokenIds.size()));
        out.tokenIds.push_back(timestampToken);
        out.words.push_back(pair.surface);
        out.wordOffsets.push_back(pair.offset);
    }
    return out;
}

} // namespace Qwen3ASR::TextPreprocessor
