#include "VoiceCore/FillerFilter.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include "VoiceCore/WordCharacter.h"

namespace VoiceCore::FillerFilter {

namespace {

// The filler rules. Rule 1 is written with one addition: "(?<!え)" before
// "ええ+と". A position right after "え" can only be reached when the attempt
// one character earlier failed, and then this alternative fails here too, so
// the matches are the same; without it a long run of "え" is rescanned from
// every one of its characters.
constexpr std::array<const char16_t*, 3> fillerRules{
    u"(?:えー+っ?と?|(?<!え)ええ+と|えっと|あー+(?=[、,，\\s]|$)|あのー+|そのー+|うー+ん|んー+|まー+(?=[、,，\\s]|$))[、,，]?\\s*",
    u"(?:^|(?<=[。、！？!?\\n]))\\s*(?:あの|その|まあ|なんか|えー)[、,，]\\s*",
    u"(?i)\\b(?:um+|uh+|uhm|erm|hmm+)\\b[,]?\\s*",
};
constexpr std::size_t sentenceOpenerRule = 1;

std::unique_ptr<icu::RegexPattern> compile(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, parseError, status));
    if (U_FAILURE(status)) throw std::logic_error(std::string("filler pattern: ") + u_errorName(status));
    return compiled;
}

struct Patterns {
    std::array<std::unique_ptr<icu::RegexPattern>, 3> rules;
    std::unique_ptr<icu::RegexPattern> leadingCommas = compile(u"^[、,，\\s]+");
    std::unique_ptr<icu::RegexPattern> repeatedCommas = compile(u"、{2,}");
    std::unique_ptr<icu::RegexPattern> commaBeforeStop = compile(u"、(?=[。！？])");
    std::unique_ptr<icu::RegexPattern> blankRuns = compile(u"[ \\t]{2,}");

    Patterns() {
        for (std::size_t i = 0; i < rules.size(); ++i) rules[i] = compile(fillerRules[i]);
    }
};

// Thread-safe one-time initialisation; read-only afterwards.
const Patterns& patterns() {
    static const Patterns shared;
    return shared;
}

icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return text;
    icu::UnicodeString result = matcher->replaceAll(replacement, status);
    // A failed replacement (out of memory, stack limit) leaves the text as it was.
    return U_FAILURE(status) ? text : result;
}

// ICU's \\s: [\\t\\n\\f\\r\\p{Z}].
bool isRegexSpace(UChar32 c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

// replaceAll(rule 2, "") with the same matches, but linear. The rule may start
// after every line break, and each start rescans the white space that follows
// it, so a long run of line breaks costs quadratic time in the plain search.
// Here the start positions are walked as the plain search walks them, and the
// pattern is tried (anchored, seeing the text around it) only where it could
// match: after a failed attempt, a later start reached through white space
// alone sees the same remaining text and fails as well.
icu::UnicodeString removeSentenceOpeners(const icu::RegexPattern& rule, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.matcher(text, status));
    if (U_FAILURE(status)) return text;
    const int32_t n = text.length();
    icu::UnicodeString out;
    int32_t copied = 0;
    bool failedThroughSpace = false;
    int32_t p = 0;
    while (true) {
        const bool mayStart = p == 0 || std::u16string_view(u"。、！？!?\n").find(text.charAt(p - 1)) != std::u16string_view::npos;
        if (mayStart && !failedThroughSpace) {
            matcher->region(p, n, status);
            matcher->useTransparentBounds(true);
            matcher->useAnchoringBounds(false);
            if (U_SUCCESS(status) && matcher->lookingAt(status) && U_SUCCESS(status)) {
                const int32_t end = matcher->end(status);
                if (U_SUCCESS(status) && end > p) {
                    out.append(text, copied, p - copied);
                    copied = p = end;
                    continue;
                }
            }
            if (U_FAILURE(status)) return text;
            failedThroughSpace = true;
        }
        if (p >= n) break;
        const UChar32 c = text.char32At(p);
        if (!isRegexSpace(c)) failedThroughSpace = false;
        p += U16_LENGTH(c);
    }
    out.append(text, copied, n - copied);
    return out;
}

}  // namespace

icu::UnicodeString clean(const icu::UnicodeString& text) {
    const Patterns& p = patterns();
    const icu::UnicodeString empty;
    icu::UnicodeString result = text;
    for (std::size_t i = 0; i < p.rules.size(); ++i)
        result = i == sentenceOpenerRule ? removeSentenceOpeners(*p.rules[i], result) : replaceAll(*p.rules[i], result, empty);
    result = replaceAll(*p.leadingCommas, result, empty);
    result = replaceAll(*p.repeatedCommas, result, icu::UnicodeString(u"、"));
    result = replaceAll(*p.commaBeforeStop, result, empty);
    result = replaceAll(*p.blankRuns, result, icu::UnicodeString(u" "));
    return WordCharacter::trimmed(result);
}

std::string clean(std::string_view text) {
    return WordCharacter::toUTF8(clean(WordCharacter::fromUTF8(text)));
}

}  // namespace VoiceCore::FillerFilter
