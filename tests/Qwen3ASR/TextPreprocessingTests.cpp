// Words and slots of a transcript: white-space cutting with Han splitting, ICU word
// breaks for the unspaced scripts, cleaning, and the slotted token sequence.
#include <gtest/gtest.h>

#include "AlignerTestSupport.h"
#include "Qwen3ASR/TextPreprocessing.h"

using namespace Qwen3ASR;
namespace TP = Qwen3ASR::TextPreprocessor;

namespace {

// Checks, through tables of input and expected output, how a transcript is cut into words, which
// languages go to a word break locale, what cleaning keeps, and how the words become a token
// sequence with timestamp slots. Every word carries two texts: the surface, with its punctuation,
// and the cleaned form. The later tests build on the earlier rules: a word enters the token
// sequence through the tokenizer's ids, and its byte offset must lead back to the place in the
// transcript where it was found.
struct Cut {
    std::string language;
    std::string text;
    std::vector<std::string> surfaces;
    std::vector<std::string> cleaned;  // empty: the same as the surfaces
};

// Takes one column of the pairs through a pointer to member, so that whole lists are compared and
// a missing or extra word fails as well as a wrong one.
std::vector<std::string> field(const std::vector<WordPair>& pairs, std::string WordPair::*member) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.*member);
    return out;
}

} // namespace

TEST(TextPreprocessing, CutsTranscriptsIntoWords) {
    // A piece with no letters or digits is glued to the word before it without the space, so "a —
    // b" gives "a—" and "b". With no word before it, it is dropped, as in "— hi". The Chinese
    // cutting keeps an opening bracket on the character after it, while the Japanese cutting drops
    // a leading one.
    const std::vector<Cut> cases = {
        {"English", "", {}, {}},
        {"English", " \n\t ", {}, {}},
        {"English", "!!! — ...", {}, {}},
        {"English", "Hello, world!", {"Hello,", "world!"}, {"Hello", "world"}},
        {"English", "hi —", {"hi—"}, {"hi"}},
        {"English", "— hi", {"hi"}, {"hi"}},
        {"English", "a — b", {"a—", "b"}, {"a", "b"}},
        {"English", "don't", {"don't"}, {"don't"}},
        {"English", "don\u2019t", {"don\u2019t"}, {"dont"}},
        {"English", "two\nlines\u3000here", {"two", "lines", "here"}, {}},
        {"Chinese", "我们好。", {"我", "们", "好。"}, {"我", "们", "好"}},
        {"zh", "「漢字」", {"「漢", "字」"}, {"漢", "字"}},
        {"", "AI技术2024年", {"AI", "技", "术", "2024", "年"}, {}},
        {"English", "café 42 ½", {"café", "42", "½"}, {}},
        // Japanese through the word break iterator: punctuation joins the word before it.
        {"Japanese", "今日は良い天気ですね。", {"今日", "は", "良い", "天気", "です", "ね。"}, {"今日", "は", "良い", "天気", "です", "ね"}},
        {"ja", "「東京」へ行きます！", {"東京」", "へ", "行き", "ます！"}, {"東京", "へ", "行き", "ます"}},
        {"Korean", "안녕하세요, 세계!", {"안녕하세요,", "세계!"}, {"안녕하세요", "세계"}},
        {"Thai", "สวัสดีครับ ผมชื่อสมชาย", {"สวัสดี", "ครับ", "ผม", "ชื่อ", "สมชาย"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language + ": " + c.text);
        const auto pairs = TP::splitIntoWordPairs(c.text, c.language);
        EXPECT_EQ(field(pairs, &WordPair::surface), c.surfaces);
        EXPECT_EQ(field(pairs, &WordPair::cleaned), c.cleaned.empty() ? c.surfaces : c.cleaned);
    }
}

TEST(TextPreprocessing, RoutesLanguagesToTheirCutting) {
    // An empty optional means that no word break locale applies. "jap" is among these, so the
    // beginning of a language name is not enough, while "Japanese (Japan)" still matches.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Japanese", "ja"}, {"JA", "ja"},       {"Japanese (Japan)", "ja"}, {"korean", "ko"}, {"ko", "ko"},
        {"Thai", "th"},     {"th", "th"},       {"Lao", "lo"},              {"lo", "lo"},     {"Khmer", "km"},
        {"Burmese", "my"},  {"Myanmar", "my"},  {"my", "my"},               {"Tibetan", "bo"}, {"bo", "bo"},
        {"Chinese", {}},    {"zh", {}},         {"", {}},                   {"English", {}},  {"jap", {}},
    };
    for (const auto& [language, locale] : cases) {
        SCOPED_TRACE(language);
        EXPECT_EQ(TP::nlLanguageForUnspaced(language), locale);
    }
}

TEST(TextPreprocessing, CleansToLettersMarksNumbersAndApostrophes) {
    // The ASCII apostrophe stays but U+2019 goes, a combining accent is kept, and a byte that is
    // not valid UTF-8 is dropped. The last literal is written in two parts because "\xffab" would
    // be read as one long hex escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},           {"Hello,", "Hello"},  {"it's", "it's"}, {"it\u2019s", "its"},  {"¡Olé!", "Olé"},
        {"e\u0301", "e\u0301"}, {"Ⅻ²", "Ⅻ²"},  {"$100.5%", "1005"}, {"ー～", "ー"}, {"\xff" "ab", "ab"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(TP::cleanToken(in), out) << in;
}

TEST(TextPreprocessing, SlotsEveryWordBetweenTwoTimestampTokens) {
    // A tokenizer that knows only some words: "x" gives nothing and is glued on.
    class Partial : public AudioCommon::TokenizerProtocol {
    public:
        // Two ids for "w1" and one for "w2" give slots of different widths, so positions computed
        // with a fixed step would fail.
        std::vector<int> encode(const std::string& t) const override {
            if (t == "w1") return {1, 2};
            if (t == "w2") return {3};
            return {};
        }
        std::string decode(const std::vector<int>&) const override { return {}; }
    } tokenizer;
    const int ts = TP::timestampToken;
    const auto s = TP::prepareForAlignment("w1 w2", tokenizer, "English");
    // Each word gets its own opening and closing timestamp token, even where two of them meet: w1
    // is closed at 3 and w2 opened at 4.
    EXPECT_EQ(s.tokenIds, (std::vector<int>{ts, 1, 2, ts, ts, 3, ts}));
    EXPECT_EQ(s.timestampPositions, (std::vector<int>{0, 3, 4, 6}));
    EXPECT_EQ(s.words, (std::vector<std::string>{"w1", "w2"}));
    EXPECT_EQ(s.wordOffsets, (std::vector<std::size_t>{0, 3}));

    // The first x has no word before it and is dropped; the others join w1 and w2. The offsets
    // count from the start of the transcript, hence 2 and 7. "w2," is found although the tokenizer
    // knows only "w2", so it is the cleaned form that is encoded.
    const auto glued = TP::prepareForAlignment("x w1 x w2, x", tokenizer, "English");
    EXPECT_EQ(glued.words, (std::vector<std::string>{"w1x", "w2,x"}));
    EXPECT_EQ(glued.wordOffsets, (std::vector<std::size_t>{2, 7}));

    // Without a usable word the sequence is empty: no lone timestamp tokens are left behind.
    for (const std::string text : {"", "—!", "x x"}) {
        const auto none = TP::prepareForAlignment(text, tokenizer, "English");
        EXPECT_TRUE(none.tokenIds.empty() && none.timestampPositions.empty() && none.words.empty()) << text;
    }
}

TEST(TextPreprocessing, KeepsEachWordsPlaceInTheTranscript) {
    const AlignerTest::ByteTokenizer tokenizer;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"English", "  one, — two\tthree"}, {"Chinese", "「我们」好。再见"}, {"Japanese", "今日は、良い天気ですね。"},
        {"Thai", "สวัสดีครับ ผมชื่อสมชาย"},
    };
    for (const auto& [language, text] : cases) {
        SCOPED_TRACE(text);
        const auto s = TP::prepareForAlignment(text, tokenizer, language);
        ASSERT_EQ(s.wordOffsets.size(), s.words.size());
        for (std::size_t k = 0; k < s.words.size(); ++k) {
            // Each surface is written at its offset (before any glued punctuation).
            const std::string cleaned = TP::cleanToken(s.words[k]);
            // Offsets count bytes, not characters. The comparison stops at the end of the cleaned
            // part because glued pieces lose the white space that the transcript has before them.
            // The cleaned form must therefore be one unbroken run inside the word, which new cases
            // have to respect.
            const std::string from = text.substr(s.wordOffsets[k]);
            EXPECT_TRUE(from.starts_with(s.words[k].substr(0, s.words[k].find(cleaned) + cleaned.size())))
                << s.words[k];
        }
    }
}
