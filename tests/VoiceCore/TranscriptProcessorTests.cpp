/*
 * Checks the path from recognised text to final text: line ends and outer white space are
 * normalised, fillers are removed when asked, and dictionary entries then replace their readings.
 * The tests look at the raw, normalised and final text and at the list of applied entries.
 * FillerFilter is also compared, on generated texts, with a plain set of ICU patterns kept here,
 * and the processor is run from several threads at once.
 */
#include "VoiceCore/FillerFilter.h"
#include "VoiceCore/TranscriptProcessor.h"
#include "VoiceCore/WordCharacter.h"

#include <atomic>
#include <memory>
#include <thread>

#include <unicode/regex.h>

#include <gtest/gtest.h>

using namespace VoiceCore;

namespace {

// Each call draws a new random id, so a test that compares ids later has to keep the entry in a
// variable.
DictionaryEntry entry(std::string reading, std::string replacement, bool enabled = true) {
    return DictionaryEntry{UUID::random(), std::move(reading), std::move(replacement), "General", enabled,
                           DictionaryOrigin::manual};
}

// Filler removal is off, so a difference from the input comes from normalising or from the
// dictionary.
std::string replaced(const std::string& text, const std::vector<DictionaryEntry>& entries) {
    return TranscriptProcessor::process(text, entries, false).finalText;
}

}  // namespace

TEST(TranscriptProcessorTest, Normalize) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // A \r\n pair is one line break and a lone \r is another, so "c\n\rd" becomes "c\n\nd" with
    // two. Trimming takes Unicode white space such as U+3000 and U+0085 at both ends, while blanks
    // inside the text stay.
    const std::vector<Case> cases{
        {"\r\n  こんにちは \r", "こんにちは"},
        {"a\r\nb\rc\n\rd", "a\nb\nc\n\nd"},
        {"\r\r\n", ""},
        {"\u3000\u00A0\t\v\f\u0085\u2028\u2029text\u2003", "text"},
        {"\u200Bzero width stays\u200B", "\u200Bzero width stays\u200B"},  // Cf is not white space
        {"", ""},
        {" \t\n ", ""},
        {"a  b", "a  b"},
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptProcessor::normalize(c.input), c.expected) << c.input;
}

TEST(TranscriptProcessorTest, ProcessKeepsRawTextAndNormalizes) {
    const std::string input = "\r\n  こんにちは \r";
    const auto result = TranscriptProcessor::process(input, {}, false);
    EXPECT_EQ(result.rawText, input);
    EXPECT_EQ(result.normalizedText, "こんにちは");
    EXPECT_EQ(result.finalText, "こんにちは");
    EXPECT_TRUE(result.appliedEntries.empty());
    // Blank input must end as empty text even with filler removal on and an entry present.
    for (const char* blank : {"", "   ", "\r\n\t\u3000"}) {
        const auto r = TranscriptProcessor::process(blank, {entry("a", "b")}, true);
        EXPECT_EQ(r.normalizedText, "");
        EXPECT_EQ(r.finalText, "");
        EXPECT_TRUE(r.appliedEntries.empty());
    }
}

TEST(FillerFilterTest, Cleaning) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // What follows a filler often decides. あー and まー go only before a comma, white space or the
    // end, so あー楽しい stays. その and まあ need a comma after them, and the start, a comma or a sentence
    // mark before them, so その本 stays. Latin fillers must be whole words, which keeps umbrella and
    // album.
    const std::vector<Case> cases{
        {"えーと、今日は", "今日は"},
        {"うーん、そうですね", "そうですね"},
        {"えっと明日", "明日"},
        {"あー楽しい", "あー楽しい"},
        {"あー、", ""},
        {"あー、はい", "はい"},
        {"はい、その、違います", "はい、違います"},
        {"その本", "その本"},
        {"あの、すみません", "すみません"},
        {"はい。まあ、いいか", "はい。いいか"},
        {"Um, I think so", "I think so"},
        {"Hmmm yes", "yes"},
        {"UHM, right", "right"},
        {"umbrella", "umbrella"},
        {"album", "album"},
        {"今日は、、いい天気、。", "今日は、いい天気。"},
        {"a  b\t\tc", "a b c"},
        {"、、, 今日", "今日"},
        {"ええええと、はい", "はい"},
        {"まーね", "まーね"},
        {"まー、そうか", "そうか"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FillerFilter::clean(std::string(c.input)), c.expected) << c.input;
}

TEST(TranscriptProcessorTest, FillerRemovalOnlyWhenAsked) {
    // The flag changes normalizedText and not just finalText, so that field holds the text after
    // cleaning.
    EXPECT_EQ(TranscriptProcessor::process("えーと、今日は", {}, false).normalizedText, "えーと、今日は");
    EXPECT_EQ(TranscriptProcessor::process("えーと、今日は", {}, true).normalizedText, "今日は");
    // Dictionary runs on the cleaned text.
    EXPECT_EQ(TranscriptProcessor::process(" えーと、ai です", {entry("ai", "AI")}, true).finalText, "AI です");
}

// Replacing is one pass over the text: with a to b and b to c, the input a gives b, as inserted
// text is not searched again. Longer readings are tried before shorter ones, and the entry order
// settles ties.
TEST(TranscriptProcessorTest, DictionaryReplacement) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string input;
        std::string expected;
    };
    // An edge of a reading that is a spaced-script character must not touch another one, so ai is
    // refused in said and ai5 but taken in aiモデル. Each edge is judged by itself: 新a may follow 更,
    // yet is refused in 新ab. Comparison ignores letter case and composed or decomposed form, but
    // not accents, width or kana type. A match must cover whole characters, so 👍 does not match
    // inside 👍🏽.
    const std::vector<Case> cases{
        {"katakana inside Japanese", {{"ネクストジェイエス", "Next.js"}}, "これはネクストジェイエスです", "これはNext.jsです"},
        {"latin glued to a letter on the left", {{"ai", "AI"}}, "said", "said"},
        {"latin glued on the right", {{"ai", "AI"}}, "aid", "aid"},
        {"latin glued to a digit", {{"ai", "AI"}}, "ai5", "ai5"},
        {"latin glued to underscore", {{"ai", "AI"}}, "_ai", "_ai"},
        {"latin word followed by blank", {{"ai", "AI"}}, "ai です", "AI です"},
        {"latin word before katakana", {{"ai", "AI"}}, "aiモデル", "AIモデル"},
        {"latin word after kanji", {{"ai", "AI"}}, "新型ai", "新型AI"},
        {"punctuation is a boundary", {{"ai", "AI"}}, "(ai), ai.", "(AI), AI."},
        {"case-insensitive", {{"ai", "AI"}}, "AI and ai", "AI and AI"},
        {"longest reading first", {{"next", "X"}, {"next js", "Next.js"}}, "next js app", "Next.js app"},
        {"equal lengths keep entry order", {{"abc", "1"}, {"ABC", "2"}}, "abc", "1"},
        {"replacement is never searched", {{"a", "b"}, {"b", "c"}}, "a", "b"},
        {"reading trimmed", {{" next ", "N"}}, "next", "N"},
        {"replacement written as stored", {{"x", " y "}}, "x", " y "},
        {"kanji reading inside text", {{"東京", "Tokyo"}}, "東京都", "Tokyo都"},
        {"kanji start, latin end: right side only", {{"新a", "X"}}, "更新a", "更X"},
        {"kanji start, latin end: right side refused", {{"新a", "X"}}, "新ab", "新ab"},
        {"hiragana and katakana differ", {{"ねこ", "猫"}}, "ネコとねこ", "ネコと猫"},
        {"width differs", {{"ａｉ", "AI"}}, "ai ａｉ", "ai AI"},
        {"diacritics differ", {{"cafe", "CAFE"}}, "café cafe", "café CAFE"},
        {"precomposed matches decomposed", {{"caf\u00E9", "X"}}, "cafe\u0301 ok", "X ok"},
        {"decomposed matches precomposed", {{"cafe\u0301", "X"}}, "caf\u00E9", "X"},
        {"full case folding", {{"strasse", "S"}}, "STRAßE", "S"},
        {"greek case", {{"σοφία", "Sophia"}}, "ΣΟΦΊΑ", "Sophia"},
        {"match may not end inside a character", {{"e", "X"}}, "e\u0301", "e\u0301"},
        {"reading matching only a cluster start is refused", {{"a", "X"}}, "a\u0308b", "a\u0308b"},
        {"emoji cluster is one character", {{"👍", "good"}}, "👍🏽👍", "👍🏽good"},
        {"multi-line text", {{"ai", "AI"}}, "ai\nai", "AI\nAI"},
        {"accent-sensitive in both directions", {{"café", "X"}}, "cafe", "cafe"},
        {"cyrillic is a spaced script", {{"да", "yes"}}, "даже да", "даже yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DictionaryEntry> entries;
        for (const auto& [reading, replacement] : c.entries) entries.push_back(entry(reading, replacement));
        EXPECT_EQ(replaced(c.input, entries), c.expected);
    }
}

TEST(TranscriptProcessorTest, ApplicationsAreCountedInOrderOfFirstUse) {
    const auto ai = entry("ai", "AI");
    const auto next = entry(" next ", "Next.js");
    // next comes second in the entry list but first in the text, so it leads the result with 2
    // uses. ai has 3, because the AI already in the text matches too when case is ignored. The
    // reading is reported trimmed.
    const auto result = TranscriptProcessor::process("next and AI and ai and next and ai", {ai, next}, false);
    EXPECT_EQ(result.finalText, "Next.js and AI and AI and Next.js and AI");
    ASSERT_EQ(result.appliedEntries.size(), 2u);
    EXPECT_EQ(result.appliedEntries[0], (DictionaryApplication{next.id, "next", "Next.js", 2}));
    EXPECT_EQ(result.appliedEntries[1], (DictionaryApplication{ai.id, "ai", "AI", 3}));

    const auto single = TranscriptProcessor::process("これはネクストジェイエスです", {entry("ネクストジェイエス", "Next.js")}, false);
    ASSERT_EQ(single.appliedEntries.size(), 1u);
    EXPECT_EQ(single.appliedEntries[0].occurrences, 1);
    EXPECT_EQ(single.appliedEntries[0].reading, "ネクストジェイエス");
}

TEST(TranscriptProcessorTest, SkippedEntries) {
    // A disabled entry, an empty reading and a reading that is blank once trimmed are all passed
    // over without being reported.
    const std::vector<DictionaryEntry> entries{entry("next", "X", false), entry("", "Y"), entry(" \t\u3000", "Z")};
    const auto result = TranscriptProcessor::process("next  text", entries, false);
    EXPECT_EQ(result.finalText, "next  text");
    EXPECT_TRUE(result.appliedEntries.empty());
    // Skipped entries still count for the order of equal-length readings.
    const std::vector<DictionaryEntry> ordered{entry("", "skip"), entry("abc", "1"), entry("ABC", "2")};
    // abc and ABC are the same reading when case is ignored, so position decides and the text ABC
    // goes to the entry spelled abc.
    EXPECT_EQ(replaced("ABC", ordered), "1");
}

TEST(TranscriptProcessorTest, InvalidUTF8IsReadAsReplacementCharacters) {
    const std::string broken = "ai\xff\xfe ai \xed\xa0\x80";  // stray bytes and an encoded lone surrogate
    // Each stray byte becomes one U+FFFD, and the encoded surrogate becomes three, one for each of
    // its bytes. U+FFFD also acts as a word boundary, so the ai before it is still replaced.
    // rawText keeps the bytes as given.
    const auto result = TranscriptProcessor::process(broken, {entry("ai", "AI")}, true);
    EXPECT_EQ(result.rawText, broken);
    EXPECT_EQ(result.finalText, "AI\uFFFD\uFFFD AI \uFFFD\uFFFD\uFFFD");
    // A broken reading is read the same way, so it matches what the text's broken bytes became.
    EXPECT_EQ(replaced(broken, {entry("\xc3", "?")}), "ai?? ai ???");
    // Both texts must be encodable as JSON although the input was not valid UTF-8.
    EXPECT_NO_THROW(json::dump(JsonValue(result.finalText)));
    EXPECT_NO_THROW(json::dump(JsonValue(result.normalizedText)));
}

TEST(TranscriptProcessorTest, HugeTextsFinish) {
    std::string text;
    // Each line holds both readings once, so both counts must equal the number of lines.
    for (int i = 0; i < 20'000; ++i) text += "えーと、ai のネクストジェイエス\n";
    const auto result = TranscriptProcessor::process(text, {entry("ai", "AI"), entry("ネクストジェイエス", "Next.js")}, true);
    ASSERT_EQ(result.appliedEntries.size(), 2u);
    EXPECT_EQ(result.appliedEntries[0].occurrences, 20'000);
    EXPECT_EQ(result.appliedEntries[1].occurrences, 20'000);

    // Long runs that would make a naive pattern backtrack quadratically.
    const std::string lineBreaks = "a" + std::string(200'000, '\n') + "b";
    // The run stands between a and b, so it is neither leading nor trailing white space and must
    // come back whole.
    EXPECT_EQ(FillerFilter::clean(lineBreaks), lineBreaks);
    std::string manyE;
    for (int i = 0; i < 50'000; ++i) manyE += "え";
    // The filler pattern needs と after a run of え, so an attempt from each え would run on to the x
    // and fail there.
    EXPECT_EQ(FillerFilter::clean(manyE + "x"), manyE + "x");
}

TEST(WordCharacterTest, IsSpacedWord) {
    // Letters and digits of several scripts count, as do the underscore and full-width Ａ. The
    // Hangul letter U+1100 counts, while the syllable 한 below does not.
    for (const char* yes : {"a", "5", "_", "é", "e\u0301", "Ａ", "Ж", "ω", "ب", "٣", "\u1100", "ǅ"})
        EXPECT_TRUE(WordCharacter::isSpacedWord(yes)) << yes;
    // An empty string gives false. A Latin letter followed by a kana mark does too, so the answer
    // depends on more than the first code point.
    for (const char* no : {"あ", "漢", "한", "々", "ｱ", "-", "、", " ", "", "!", "👍", "\u3007", "\U00020000",
                           "a\u3099" /* mark from the kana block */})
        EXPECT_FALSE(WordCharacter::isSpacedWord(no)) << no;
}

namespace {

// The filler steps exactly as stated, with plain ICU replacements: the
// reference the faster implementation must agree with.
std::string referenceClean(const std::string& text) {
    // The order matters: removing a filler can leave stray commas, which the later steps tidy. In
    // "はい、んー。" the first step leaves "はい、。", and the sixth drops the comma before the full stop to
    // give "はい。".
    const std::vector<std::pair<const char*, const char*>> steps{
        {"(?:えー+っ?と?|ええ+と|えっと|あー+(?=[、,，\\s]|$)|あのー+|そのー+|うー+ん|んー+|まー+(?=[、,，\\s]|$))[、,，]?\\s*", ""},
        {"(?:^|(?<=[。、！？!?\\n]))\\s*(?:あの|その|まあ|なんか|えー)[、,，]\\s*", ""},
        {"(?i)\\b(?:um+|uh+|uhm|erm|hmm+)\\b[,]?\\s*", ""},
        {"^[、,，\\s]+", ""},
        {"、{2,}", "、"},
        {"、(?=[。！？])", ""},
        {"[ \\t]{2,}", " "},
    };
    icu::UnicodeString s = WordCharacter::fromUTF8(text);
    for (const auto& [pattern, replacement] : steps) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError pe;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, pe, status));
        // The matcher refers to the pattern and to s without copying them, so both must outlive
        // it. s is overwritten only after replaceAll has built its result.
        std::unique_ptr<icu::RegexMatcher> m(compiled->matcher(s, status));
        s = m->replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
        EXPECT_TRUE(U_SUCCESS(status));
    }
    // Trimming comes last, because the steps before it can leave white space at the ends.
    return WordCharacter::toUTF8(WordCharacter::trimmed(s));
}

}  // namespace

TEST(FillerFilterTest, AgreesWithThePlainPatternsOnGeneratedTexts) {
    // Mostly symbols that the patterns name, plus a few that stand for ordinary text. The NUL is
    // built by length, since a plain "\0" literal would become an empty string.
    const std::vector<std::string> alphabet{"え", "ー", "っ", "と", "あ", "の", "そ", "ま", "な", "ん", "か", "う",
                                            "、", ",", "，", "。", "！", "？", "!", "?", "\n", " ", "\t", "\u3000",
                                            "u", "m", "h", "e", "r", "U", "M", "x", "今", std::string(1, '\0')};
    // The fixed seed yields the same texts on each run, so a mismatch can be repeated. It must not
    // be zero, as this xorshift would then return nothing but zeros.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int mismatches = 0;
    // Stops after five mismatches to keep a broken rule from flooding the output.
    for (int i = 0; i < 20'000 && mismatches < 5; ++i) {
        // A few symbols per text, so that the patterns' structures come up often.
        std::vector<std::string> symbols;
        // Draws 2 to 6 symbols, possibly with repeats; the text then takes 0 to 13 of them, so
        // empty texts come up as well.
        for (std::uint64_t k = 0, count = 2 + next() % 5; k < count; ++k) symbols.push_back(alphabet[next() % alphabet.size()]);
        std::string text;
        const auto length = next() % 14;
        for (std::uint64_t k = 0; k < length; ++k) text += symbols[next() % symbols.size()];
        const auto expected = referenceClean(text);
        const auto actual = FillerFilter::clean(text);
        if (actual != expected) {
            ++mismatches;
            ADD_FAILURE() << "input \"" << text << "\": expected \"" << expected << "\", got \"" << actual << "\"";
        }
    }
}

TEST(TranscriptProcessorTest, ConcurrentCallsGiveTheSameResults) {
    const std::vector<DictionaryEntry> entries{entry("ai", "AI"), entry("ネクストジェイエス", "Next.js"), entry("café", "Café")};
    // Mixes the steps in one text: a filler at the start and one in the middle, both readings, and
    // an é written as e plus a combining accent that must still match café.
    const std::string text = "えーと、ai のネクストジェイエスと cafe\u0301 です。Um, ai";
    const auto expected = TranscriptProcessor::process(text, entries, true);
    EXPECT_EQ(expected.finalText, "AI のNext.jsと Café です。AI");
    std::vector<std::thread> threads;
    std::atomic<int> mismatches = 0;
    // The threads only read the entries, the text and the expected result, and write nothing but
    // the atomic counter. It is compared after the joins, when no thread can still add to it.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (!(TranscriptProcessor::process(text, entries, true) == expected)) ++mismatches;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
}
