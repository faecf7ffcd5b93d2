/*
 * Checks Qwen3Tokenizer on vocabularies small enough to work out by hand: how text is cut into
 * pieces, merged into tokens, looked up and decoded, and how broken files are met. Most tests
 * build a TinyTokenizer, which writes its model files into a temporary folder and loads them
 * before the test body goes on; the rest call the static functions or write files of their own. No
 * test reuses another's tokenizer or folder. Several expected values are ids and counts that
 * follow from the order and size of the tiny vocabulary, so a change there reaches many tests.
 */
#include "AudioCommon/Qwen3Tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/ModelFixtures.h"

using namespace AudioCommon;
using ModelFixtures::TemporaryFolder;
using ModelFixtures::writeFile;

namespace {

// A tiny vocabulary: single byte-level characters plus the merges that build
// "hello", "Ġworld" and "aa".
struct TinyTokenizer {
    // Built before the constructor body runs, so the files have a place to go, and destroyed after
    // the tokenizer that read them.
    TemporaryFolder dir;
    Qwen3Tokenizer tokenizer;

    // All files must be on disk before load, which gets only the path of vocab.json and takes the
    // other two from beside it. With withMerges false there is no merges.txt at all, which is not
    // the same as an empty one.
    explicit TinyTokenizer(const std::string& merges, bool withMerges = true) {
        nlohmann::json vocab = nlohmann::json::object();
        // Ids follow the list order from 0: "a" is 7, "Ċ" is 10, "<asr_text>" is 25 and the last
        // entry is 27. Tests below name these numbers, so an entry put in the middle would shift
        // them.
        int id = 0;
        for (const char* t : {"h", "e", "l", "o", "w", "r", "d", "a", "b", "Ġ", "Ċ", "ĉ", "he", "ll", "hell", "hello",
                              "Ġw", "or", "Ġwor", "ld", "Ġworld", "aa", "H", "i", "Hi", "<asr_text>", "\r", "\xe3\x81\x82"}) {
            vocab[t] = id++;
        }
        writeFile(dir.path() / "vocab.json", vocab.dump());
        if (withMerges) writeFile(dir.path() / "merges.txt", merges);
        // Only the first three entries are well formed. "x12" is not an integer key, and "7" has
        // no content, so neither may add or replace a token.
        writeFile(dir.path() / "tokenizer_config.json", R"({"added_tokens_decoder": {
            "151643": {"content": "<|endoftext|>"}, "151644": {"content": "<|im_start|>"},
            "151645": {"content": "<|im_end|>"}, "x12": {"content": "<bad>"}, "7": {"special": true}}})");
        tokenizer.load(dir.path() / "vocab.json");
    }

    // Gives the token texts instead of ids, so expectations stay readable. It relies on encode
    // returning only ids that the vocabulary holds.
    std::vector<std::string> tokens(const std::string& text) const {
        std::vector<std::string> out;
        for (const int id : tokenizer.encode(text)) out.push_back(*tokenizer.getToken(id));
        return out;
    }
};

// The line order is the merge priority. "hello" goes from h e l l o to he l l o, he ll o, hell o
// and hello, through the lines at index 1 to 4.
const char* const kMerges = "#version: 0.2\n"
                            "h e\n"
                            "l l\n"
                            "he ll\n"
                            "hell o\n"
                            "Ġ w\n"
                            "o r\n"
                            "Ġw or\n"
                            "l d\n"
                            "Ġwor ld\n"
                            "a a\n";

using Tokens = std::vector<std::string>;

} // namespace

// Bytes without a usable character of their own get the code points from U+0100 up, in byte order:
// 0x00 gives U+0100, 0x0A gives U+010A and 0x20 gives U+0120.
TEST(Qwen3Tokenizer, ByteTableFollowsTheByteLevelScheme) {
    const auto& table = Qwen3Tokenizer::byteToUnicode();
    EXPECT_EQ(table[0x20], "Ġ");
    EXPECT_EQ(table[0x0A], "Ċ");
    EXPECT_EQ(table[0x00], "Ā");
    EXPECT_EQ(table[0xAD], "Ń");  // the last of the 68 remapped bytes: U+0143
    EXPECT_EQ(table['A'], "A");
    EXPECT_EQ(table[0xE9], "é");
    // 256 entries in the reverse map mean that no two bytes share a character; the loop then shows
    // that it undoes the table.
    ASSERT_EQ(Qwen3Tokenizer::unicodeToByte().size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(Qwen3Tokenizer::unicodeToByte().at(table[b]), b);
}

TEST(Qwen3Tokenizer, PreTokenizeCutsBeforeSpaceLineFeedAndTab) {
    struct Case {
        std::string text;
        Tokens pieces;
    };
    // The cut comes before each blank, which stays at the head of the piece it opens. Two blanks
    // in a row therefore leave the first as a piece of its own. CR LF, U+3000 and U+00A0 cause no
    // cut.
    const Case cases[] = {
        {"hello world", {"hello", " world"}},
        {"a  b", {"a", " ", " b"}},
        {"a ", {"a", " "}},
        {" x", {" x"}},
        {"a\r\nb", {"a\r\nb"}},
        {"a\nb", {"a", "\nb"}},
        {"a\tb", {"a", "\tb"}},
        {"日本\u3000語\u00a0x", {"日本\u3000語\u00a0x"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Qwen3Tokenizer::preTokenize(c.text), c.pieces) << c.text;
    EXPECT_EQ(Qwen3Tokenizer::encodeByteLevelToken(" world"), "Ġworld");
    EXPECT_EQ(Qwen3Tokenizer::encodeByteLevelToken("\nb"), "Ċb");
}

TEST(Qwen3Tokenizer, EncodeMergesByRank) {
    TinyTokenizer t(kMerges);
    struct Case {
        std::string text;
        Tokens tokens;
    };
    // "aaa" merges its leftmost pair and keeps the last "a". After a tab, "world" stops at w, or,
    // ld, because the merges that go further need "Ġw" on the left.
    const Case cases[] = {
        {"hello world", {"hello", "Ġworld"}},
        {" world", {"Ġworld"}},
        {"aaa", {"aa", "a"}},
        {"a\nb", {"a", "Ċ", "b"}},
        {"hello\tworld", {"hello", "ĉ", "w", "or", "ld"}},
        {"<|im_start|>", {"i", "a", "r"}},  // never special: '<', '|', 'm' ... are dropped
        {"", {}},
        {"hellz", {"hell"}},  // 'z' is not in the vocabulary
    };
    for (const auto& c : cases) EXPECT_EQ(t.tokens(c.text), c.tokens) << c.text;
}

TEST(Qwen3Tokenizer, MergeRanksCountEveryLine) {
    // Line indexes here run from 0 for the version line to 10 for the second "a a". Lines with
    // three parts, counting the empty ones made by a doubled or leading blank, give no merge but
    // still use up an index.
    TinyTokenizer t("#version: 0.2\n"
                    "a a\n"
                    "\n"
                    "h e l\n"
                    "# #\n"
                    "l  l\n"
                    " o r\n"
                    "l l\r\n"
                    "o r\n"
                    "a a\n");
    const auto& ranks = t.tokenizer.bpeMergeRanks();
    EXPECT_EQ(ranks.at("l l"), 7);
    EXPECT_EQ(ranks.at("o r"), 9);   // CR LF left an empty line at index 8
    EXPECT_EQ(ranks.at("a a"), 10);  // listed twice: the later line's index
    // The list keeps both "a a" lines beside "l l" and "o r", while the rank map has a single
    // entry for the repeated pair.
    EXPECT_EQ(t.tokenizer.bpeMerges().size(), 4u);
    EXPECT_EQ(ranks.count("# #"), 0u);
    EXPECT_EQ(ranks.count("h e"), 0u);
}

TEST(Qwen3Tokenizer, WithoutMergesLooksUpWholeCharacters) {
    // No merges.txt is written, which switches encode to looking up whole characters in the
    // vocabulary.
    TinyTokenizer t("", false);
    EXPECT_TRUE(t.tokenizer.bpeMerges().empty());
    // "\r" alone is in the vocabulary, so the second check would show an extra token if CR LF were
    // split.
    EXPECT_EQ(t.tokens("hez\u3042"), (Tokens{"h", "e", "\xe3\x81\x82"}));  // no byte mapping, 'z' dropped
    EXPECT_EQ(t.tokens("a\r\n"), (Tokens{"a"}));                           // CR LF is one character
    EXPECT_TRUE(t.tokenizer.encode("").empty());
}

TEST(Qwen3Tokenizer, Decode) {
    TinyTokenizer t(kMerges);
    // Dereferences the lookup, so it must only be given tokens that the tiny vocabulary or its
    // added tokens contain.
    const auto id = [&](const char* token) { return *t.tokenizer.getTokenId(token); };
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Tokens of the form <|...|> vanish while "<asr_text>" stays. Blanks are trimmed at both ends
    // but line feeds are not, and ids without a token are skipped.
    const Case cases[] = {
        {{}, ""},
        {{id("<|im_start|>"), id("Hi"), id("<|im_end|>")}, "Hi"},
        {{id("<asr_text>"), id("hello")}, "<asr_text>hello"},
        {{id("Ġ"), id("hello"), id("Ġworld"), id("Ġ")}, "hello world"},
        {{id("Ċ"), id("Hi"), id("Ċ")}, "\nHi\n"},
        {{id("Hi"), 999999, -4}, "Hi"},
        // A character outside the byte table adds its own UTF-8 bytes.
        {{id("\xe3\x81\x82")}, "\xe3\x81\x82"},
    };
    for (const auto& c : cases) EXPECT_EQ(t.tokenizer.decode(c.ids), c.text);
}

TEST(Qwen3Tokenizer, DecodeRepairsCutMultiByteSequences) {
    TemporaryFolder dir;
    // "ã\u0081" are the byte-level characters of E3 81: the first two bytes of U+3042.
    writeFile(dir.path() / "vocab.json", R"({"ãģ": 0, "x": 1, "ãģĤ": 2})");
    Qwen3Tokenizer tokenizer;
    tokenizer.load(dir.path() / "vocab.json");
    // The two bytes of the unfinished character become one U+FFFD, and the "x" after them
    // survives.
    EXPECT_EQ(tokenizer.decode({0, 1}), "\xef\xbf\xbdx");
    EXPECT_EQ(tokenizer.decode({2}), "\xe3\x81\x82");
}

TEST(Qwen3Tokenizer, AddedTokensOverrideAndSkipMalformedEntries) {
    // Capturing has to start before the constructor, since load writes its log from there.
    testing::internal::CaptureStderr();
    TinyTokenizer t(kMerges);
    const std::string log = testing::internal::GetCapturedStderr();
    // Three of the five config entries count. With the 28 vocabulary entries, whose ids they do
    // not touch, that makes 31 tokens.
    EXPECT_NE(log.find("Loaded 3 added tokens from tokenizer_config.json\n"), std::string::npos);
    EXPECT_NE(log.find("Loaded tokenizer with 31 tokens, 10 merges\n"), std::string::npos);
    EXPECT_EQ(t.tokenizer.getTokenId("<|im_end|>"), 151645);
    EXPECT_FALSE(t.tokenizer.getTokenId("<bad>").has_value());
    EXPECT_EQ(t.tokenizer.getToken(7), "a");  // the entry without content left id 7 alone
    EXPECT_EQ(t.tokenizer.eosTokenId(), 151643);
    EXPECT_EQ(t.tokenizer.padTokenId(), 151643);
    EXPECT_EQ(t.tokenizer.bosTokenId(), 151644);
}

TEST(Qwen3Tokenizer, AddedTokenKeys) {
    struct Case {
        const char* key;
        std::optional<int> id;
    };
    // The whole key must be an integer that fits: a sign is accepted, but an exponent, a leading
    // blank, a lone sign or twenty digits leave the token out.
    const Case cases[] = {{"+5", 5}, {"-3", -3}, {"12", 12}, {"1e3", {}}, {" 4", {}}, {"", {}}, {"+", {}},
                          {"99999999999999999999", {}}};
    for (const auto& c : cases) {
        TemporaryFolder dir;
        writeFile(dir.path() / "vocab.json", "{}");
        // The doubled braces matter: nlohmann::json reads a list of pairs that start with a string
        // as an object, and a single pair as an array.
        writeFile(dir.path() / "tokenizer_config.json",
                  nlohmann::json{{"added_tokens_decoder", {{c.key, {{"content", "<t>"}}}}}}.dump());
        Qwen3Tokenizer tokenizer;
        tokenizer.load(dir.path() / "vocab.json");
        EXPECT_EQ(tokenizer.getTokenId("<t>"), c.id) << c.key;
    }
}

TEST(Qwen3Tokenizer, BadFilesFailClearly) {
    struct Case {
        const char* name;
        const char* vocab;
        const char* config;  // nullptr: no file
        const char* merges;  // nullptr: no file
        const char* error;   // substring of what(); nullptr: loads
    };
    // Broken JSON in either file, a wrong vocabulary shape and merges that are not UTF-8 stop the
    // load. A config of an unexpected shape or a merge line without two parts is passed over.
    const Case cases[] = {
        {"array vocabulary", "[1, 2]", nullptr, nullptr, "Invalid tokenizer format: Expected {token: id} dictionary"},
        {"string ids", R"({"a": "1"})", nullptr, nullptr, "Expected {token: id} dictionary"},
        {"fractional ids", R"({"a": 1.5})", nullptr, nullptr, "Expected {token: id} dictionary"},
        {"invalid JSON", R"({"a": 1)", nullptr, nullptr, "parse"},
        {"config not JSON", R"({"a": 1})", "{", nullptr, "parse"},
        {"config of another shape", R"({"a": 1})", R"({"added_tokens_decoder": [1]})", nullptr, nullptr},
        {"config with a non-object entry", R"({"a": 1})", R"({"added_tokens_decoder": {"2": 3}})", nullptr, nullptr},
        {"merges not UTF-8", R"({"a": 1})", nullptr, "a \xff\n", "UTF-8"},
        {"malformed merge lines", R"({"a": 1})", nullptr, "a\n  \na b c\n", nullptr},
    };
    for (const auto& c : cases) {
        TemporaryFolder dir;
        writeFile(dir.path() / "vocab.json", c.vocab);
        if (c.config) writeFile(dir.path() / "tokenizer_config.json", c.config);
        if (c.merges) writeFile(dir.path() / "merges.txt", c.merges);
        Qwen3Tokenizer tokenizer;
        if (c.error) {
            try {
                tokenizer.load(dir.path() / "vocab.json");
                // Without this a load that wrongly succeeds would go unnoticed, as the check on
                // the message sits in the handler.
                ADD_FAILURE() << c.name << ": loaded";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
            }
        } else {
            EXPECT_NO_THROW(tokenizer.load(dir.path() / "vocab.json")) << c.name;
        }
    }
    Qwen3Tokenizer tokenizer;
    EXPECT_THROW(tokenizer.load("/nonexistent/vocab.json"), std::system_error);
}

TEST(Qwen3Tokenizer, DebugMappingsPrintsTheFixedList) {
    TinyTokenizer t(kMerges);
    testing::internal::CaptureStdout();
    t.tokenizer.debugTokenMappings();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can only match at the start, so this pins the heading and the first
    // entry.
    EXPECT_EQ(out.rfind("Token ID mappings:\n  '<|im_start|>' -> 151644\n", 0), 0u) << out;
    EXPECT_NE(out.find("  '<asr_text>' -> 25\n"), std::string::npos);
    EXPECT_NE(out.find("  'system' -> NOT FOUND\n"), std::string::npos);
    EXPECT_NE(out.find("  'Ċ' -> 10\n"), std::string::npos);
}
