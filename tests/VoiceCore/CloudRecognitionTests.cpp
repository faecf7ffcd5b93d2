/*
 * Pins what cloud speech recognition sends and how it reads the replies, working from fixed
 * inputs. Samples become PCM and WAV bytes, settings and terms become a start request, and replies
 * go either through an assembler that folds streamed messages or through a reader for a single
 * answer. Expected texts and bytes are compared exactly, so a change in key order, wording or
 * header layout fails here. Most failures are compared as CloudError values, obtained through
 * cloudErrorOf.
 */
#include "VoiceCore/CloudRecognition.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "VoiceCore/ThrownError.h"

using namespace VoiceCore;
using namespace VoiceCore::CloudRecognition;

namespace {

// Turns a throwing call into a value that EXPECT_EQ can compare. The second argument is an error
// that no case expects, so a call that throws nothing ends in a failed comparison with a readable
// text.
template <typename F>
CloudError cloudErrorOf(F&& f) {
    return thrownError(std::forward<F>(f), CloudError::http(-999, "<nothing thrown>"));
}

// Reads pairs of bytes, low byte first: FF 3F gives 0x3FFF, which is 16383. The casts to unsigned
// char matter, because a negative char would set all the upper bits in the OR. Writing i + 1 <
// size() avoids the wrap-around that size() - 1 has on an empty string, and skips an odd last
// byte.
std::vector<std::int16_t> samplesOf(const std::string& pcm) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) |
                                                (static_cast<unsigned char>(pcm[i + 1]) << 8)));
    return out;
}

// Reads four bytes, lowest first, so 28 00 00 00 gives 40. Nothing checks the range: the caller
// must make sure that offset + 3 lies inside the string.
std::uint32_t u32At(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return v;
}

TEST(CloudProvider, DerivedProperties) {
    EXPECT_EQ(allCases<CloudProvider>(), (std::vector{CloudProvider::soniox, CloudProvider::openAICompatible}));
    EXPECT_EQ(engine(CloudProvider::soniox), EngineID::soniox);
    EXPECT_EQ(engine(CloudProvider::openAICompatible), EngineID::openAICompatible);
    EXPECT_EQ(displayName(CloudProvider::soniox), "Soniox");
    EXPECT_EQ(displayName(CloudProvider::openAICompatible), "OpenAI 互換 API");
    EXPECT_EQ(defaultModel(CloudProvider::soniox), "stt-rt-v5");
    EXPECT_EQ(defaultModel(CloudProvider::openAICompatible), "gpt-4o-transcribe");
    EXPECT_TRUE(streamsWhileRecording(CloudProvider::soniox));
    EXPECT_FALSE(streamsWhileRecording(CloudProvider::openAICompatible));
    EXPECT_EQ(defaultBaseURL(CloudProvider::soniox), sonioxEndpoint);
    EXPECT_EQ(sonioxEndpoint.substr(0, 6), "wss://");
    EXPECT_TRUE(sonioxEndpoint.ends_with("/transcribe-websocket"));
    // The built-in address has to pass the same check as one typed by a user, and its path must
    // come out without a trailing slash.
    auto openAI = validatedBaseURL(defaultBaseURL(CloudProvider::openAICompatible));
    EXPECT_EQ(openAI.path, "/v1");
    EXPECT_TRUE(std::string(keyHelpURL(CloudProvider::openAICompatible)).ends_with("/api-keys"));
    EXPECT_NO_THROW(validatedBaseURL(keyHelpURL(CloudProvider::soniox)));
    // The display name is not the raw value, so it must not be accepted in its place.
    EXPECT_FALSE(fromRawValue<CloudProvider>("Soniox"));
}

TEST(CloudError, UserMessages) {
    struct Case {
        CloudError error;
        std::string text;
    };
    // Rows sit on the edges of the status ranges: 500 and 599 share the server message, while 600,
    // 400, 0 and -1 get the general one. A service message follows after a colon; when it is
    // empty, the colon is left out too.
    const Case cases[] = {
        {CloudError::missingKey(), "APIキーが設定されていません。設定の「モデル」で入力してください"},
        {CloudError::invalidEndpoint(), "APIのURLが正しくありません（https:// で始まる必要があります）"},
        {CloudError::malformedResponse(), "APIの応答を読み取れませんでした"},
        {CloudError::timedOut(), "APIから応答がありません。通信状況を確認して再試行してください"},
        {CloudError::http(401, ""), "APIキーが正しくありません（401）"},
        {CloudError::http(402, "quota"), "APIの残高・利用上限に達しています（402）: quota"},
        {CloudError::http(403, ""), "このAPIキーでは利用できません（403）"},
        {CloudError::http(413, ""), "録音が長すぎます（413）"},
        {CloudError::http(429, "slow down"),
         "APIが混み合っているか、利用回数の上限です。少し待って再試行してください（429）: slow down"},
        {CloudError::http(500, ""), "APIのサーバーで問題が起きています。再試行してください（500）"},
        {CloudError::http(599, ""), "APIのサーバーで問題が起きています。再試行してください（599）"},
        {CloudError::http(600, ""), "APIでエラーが起きました（600）"},
        {CloudError::http(400, "x"), "APIでエラーが起きました（400）: x"},
        {CloudError::http(0, ""), "APIでエラーが起きました（0）"},
        {CloudError::http(-1, ""), "APIでエラーが起きました（-1）"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), c.text);
    EXPECT_EQ(CloudError::http(401, "a"), CloudError::http(401, "a"));
    // Status and message both take part in equality. The later tests rely on this when they
    // compare whole errors.
    EXPECT_FALSE(CloudError::http(401, "a") == CloudError::http(401, "b"));
    EXPECT_FALSE(CloudError::http(401, "a") == CloudError::http(402, "a"));
    EXPECT_FALSE(CloudError::timedOut() == CloudError::missingKey());
}

TEST(ValidatedBaseURL, AcceptsHttpsWithAHost) {
    struct Case {
        std::string input;
        std::string url;
        std::string host;
    };
    const Case cases[] = {
        {" \n https://api.example.com/v1/ \t", "https://api.example.com/v1", "api.example.com"},
        {"https://api.example.com", "https://api.example.com", "api.example.com"},
        {"https://api.example.com///", "https://api.example.com", "api.example.com"},
        {"\xE3\x80\x80https://h:8443/openai/v1\xE2\x80\xA8", "https://h:8443/openai/v1", "h"},
        {"https://user:pw@h/v1?api-version=2", "https://user:pw@h/v1?api-version=2", "h"},
        {"https://[::1]:8080/v1", "https://[::1]:8080/v1", "[::1]"},
        {"https://[2001:db8::a:1]/v1", "https://[2001:db8::a:1]/v1", "[2001:db8::a:1]"},
        {"https://[::ffff:192.0.2.1]/v1", "https://[::ffff:192.0.2.1]/v1", "[::ffff:192.0.2.1]"},
        {"https://127.0.0.1/a%20b", "https://127.0.0.1/a%20b", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        auto url = validatedBaseURL(c.input);
        EXPECT_EQ(url.string(), c.url) << c.input;
        EXPECT_EQ(url.host, c.host) << c.input;
    }
    EXPECT_EQ(validatedBaseURL("https://h/v1").appendingPathComponent("audio/transcriptions"),
              "https://h/v1/audio/transcriptions");
    EXPECT_EQ(validatedBaseURL("https://h").appendingPathComponent("chat/completions"), "https://h/chat/completions");
    // The new path goes in front of the query; simply adding it to the end of the string would
    // make it part of "v=2".
    EXPECT_EQ(validatedBaseURL("https://h/v1?v=2").appendingPathComponent("chat/completions"),
              "https://h/v1/chat/completions?v=2");
}

TEST(ValidatedBaseURL, RefusesAnythingElse) {
    for (std::string input : {"", "   ", "///", "http://api.example.com/v1", "HTTPS://api.example.com", "Https://h",
                              "https://", "https:///v1", "https:h", "api.example.com/v1", "wss://h/v1",
                              "https://exa mple.com", "https://h/v1 x", "https://h:99999", "https://h:8a",
                              "https://h/%zz", "https://h/%4", "https://@/v1", "https://h\x01/v1", "https://h\\x",
                              "https://h<x>", "ftp://h", "https://ホスト/v1", "https://[::1/v1", "https://[:]/v1",
                              "https://[...]", "https://[1:2:3:4:5:6:7:8:9]/v1", "https://[12345::1]/v1",
                              "https://[::1.2.3]/v1", "https://[1.2.3.4]/v1", "https://[]/v1"}) {
        EXPECT_EQ(cloudErrorOf([&] { validatedBaseURL(input); }), CloudError::invalidEndpoint()) << input;
    }
}

TEST(PCM16, ClampsAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> samples{1.0f, -1.0f, 2.0f, -3.0f, 0.5f, -0.5f, nan, 0.0f, -0.0f, inf, -inf, 0.99999f, 1e-6f};
    // Values are clamped to -1 to 1 and scaled by 32767, so -1.0 gives -32767 and -32768 does not
    // occur. The fraction is cut towards zero: 0.5 gives 16383.5 and then 16383, and -0.5 gives
    // -16383. NaN has to be settled before the cast, since converting it to an integer is
    // undefined; the expected result is 32767.
    EXPECT_EQ(samplesOf(pcm16(samples)),
              (std::vector<std::int16_t>{32767, -32767, 32767, -32767, 16383, -16383, 32767, 0, 0, 32767, -32767,
                                         32766, 0}));
    EXPECT_EQ(pcm16({}), "");
    // Least significant byte first.
    std::vector<float> one{0.5f};
    EXPECT_EQ(pcm16(one), std::string("\xFF\x3F", 2));
}

TEST(WAV, HeaderBytes) {
    std::vector<float> samples{0.5f, -1.0f};
    // The length is given because the literal contains nulls: 44 header bytes and 4 bytes of
    // samples make 48. The first size field is 0x28, or 40, which is 36 plus the 4 data bytes. The
    // rate is 0x3E80, or 16000, and the bytes per second are 0x7D00, or 32000.
    const std::string golden("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3E\0\0\0\x7D\0\0\x02\0\x10\0data\x04\0\0\0"
                             "\xFF\x3F\x01\x80",
                             48);
    EXPECT_EQ(wav(samples, 16000), golden);

    auto empty = wav({}, 16000);
    // Must stop the test on failure, because u32At would read past the end of a shorter string.
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32At(empty, 4), 36u);
    EXPECT_EQ(u32At(empty, 40), 0u);

    std::vector<float> second(16000, 0.25f);
    auto file = wav(second, 16000);
    // 16000 samples of two bytes make 32000 bytes, plus the 44 of the header. The field at offset
    // 4 leaves out the first 8 bytes of the file, hence 32036.
    ASSERT_EQ(file.size(), 32044u);
    EXPECT_EQ(u32At(file, 4), 32036u);
    EXPECT_EQ(u32At(file, 24), 16000u);
    EXPECT_EQ(u32At(file, 28), 32000u);
    EXPECT_EQ(u32At(file, 40), 32000u);
    EXPECT_EQ(file.substr(44), pcm16(second));

    EXPECT_THROW(wav(samples, -1), std::invalid_argument);
}

TEST(Multipart, ModelNamesThatCouldBreakTheBody) {
    for (std::string safe : {"", "gpt-4o-transcribe", " whisper-1 ", "モデル;x=1"}) EXPECT_TRUE(isMultipartSafe(safe)) << safe;
    // In a multipart body a line break followed by the boundary starts a new part, and a double
    // quote can end a quoted header value, so names with these characters are refused. The empty
    // name and the semicolon above are harmless to that structure.
    for (std::string unsafe : {"a\r\n--boundary", "a\nb", "a\rb", "a\"b"}) EXPECT_FALSE(isMultipartSafe(unsafe)) << unsafe;
}

TEST(CloudTerms, TrimsDeduplicatesAndCaps) {
    // Trimming comes before the comparison, so " a " and "a" are one term. Case counts, which
    // keeps "A", and the order of first appearance is kept.
    EXPECT_EQ(cloudTerms({" a ", "a", "", "A", " \n", "\xE3\x80\x80" "語\t"}),
              (std::vector<std::string>{"a", "A", "語"}));
    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i) many.push_back("t" + std::to_string(i));
    auto kept = cloudTerms(many);
    // The first 100 terms survive, t0 to t99, and the rest are dropped.
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.back(), "t99");
    // Duplicates do not count toward the cap.
    std::vector<std::string> repeated(200, "same");
    // The 201st entry is still kept, because the cap counts the terms kept and not the entries
    // read.
    repeated.push_back("other");
    EXPECT_EQ(cloudTerms(repeated), (std::vector<std::string>{"same", "other"}));
}

TEST(SonioxStartRequest, CompactSortedJSON) {
    RecognitionLanguagePreferences japanese;
    EXPECT_EQ(sonioxStartRequest("stt-rt-v5", japanese, {}),
              R"({"audio_format":"pcm_s16le","language_hints":["ja"],"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})");
    // Terms that trim to nothing leave no context key at all, rather than one with an empty list.
    EXPECT_EQ(sonioxStartRequest("m", japanese, {" ", ""}),
              R"({"audio_format":"pcm_s16le","language_hints":["ja"],"model":"m","num_channels":1,"sample_rate":16000})");
    RecognitionLanguagePreferences both(RecognitionLanguage::japanese, RecognitionLanguage::english);
    // With terms present, context takes its sorted place between audio_format and language_hints.
    // The quote in the model name must come out escaped, or the JSON would end early.
    EXPECT_EQ(sonioxStartRequest("m\"x", both, {" 天気 ", "Hushwright"}),
              R"({"audio_format":"pcm_s16le","context":{"terms":["天気","Hushwright"]},"language_hints":["ja","en"],"model":"m\"x","num_channels":1,"sample_rate":16000})");
}

// Final tokens are added to text for good, while the provisional part is rebuilt from each
// message. The messages build on one another, so the steps depend on their order.
TEST(SonioxAssembler, FoldsTokenMessages) {
    SonioxAssembler assembler;
    EXPECT_EQ(assembler.display(), "");
    assembler.receive(R"({"tokens":[{"text":"A","is_final":true},{"text":"B","is_final":false}]})");
    EXPECT_EQ(assembler.text, "A");
    EXPECT_EQ(assembler.provisional, "B");
    EXPECT_EQ(assembler.display(), "AB");

    // An empty list still replaces the provisional part, so "B" disappears and only "A" is left.
    assembler.receive(R"({"tokens":[]})");
    EXPECT_EQ(assembler.display(), "A");
    // A token without is_final counts as provisional. The next message has no tokens at all, and
    // it clears "C" just as an empty list would.
    assembler.receive(R"({"tokens":[{"text":"C"}]})");
    assembler.receive(R"({"other":1})");
    EXPECT_EQ(assembler.display(), "A");
    // Not an array of objects, missing texts, a final flag that is not true.
    assembler.receive(R"({"tokens":[{"text":"x","is_final":true},5]})");
    assembler.receive(R"({"tokens":[{"is_final":true},{"text":7,"is_final":true},{"text":" d","is_final":1}]})");
    EXPECT_EQ(assembler.text, "A");
    EXPECT_EQ(assembler.provisional, " d");
    // Tokens are joined as the service spelled them.
    assembler.receive(R"({"tokens":[{"text":" 日本","is_final":true},{"text":"語 ","is_final":true}],"finished":false})");
    EXPECT_EQ(assembler.text, "A 日本語 ");
    EXPECT_FALSE(assembler.finished);
    // Once finished is true nothing provisional is kept: "E" joins the text, and "F", which is not
    // final, is dropped.
    assembler.receive(R"({"tokens":[{"text":"E","is_final":true},{"text":"F"}],"finished":true})");
    EXPECT_EQ(assembler.text, "A 日本語 E");
    EXPECT_EQ(assembler.provisional, "");
    EXPECT_TRUE(assembler.finished);
}

TEST(SonioxAssembler, ErrorsLeaveTheAssemblerAlone) {
    SonioxAssembler assembler;
    assembler.receive(R"({"tokens":[{"text":"A","is_final":true},{"text":"B"}]})");
    // A full copy, compared at the end of the failing calls, so a change left behind by any of
    // them shows up.
    const SonioxAssembler before = assembler;

    // The error is raised before the tokens in the same message are applied, so the final "X" must
    // not reach the text.
    EXPECT_EQ(cloudErrorOf([&] {
                  assembler.receive(R"({"error_code":401,"error_message":"bad key","tokens":[{"text":"X","is_final":true}]})");
              }),
              CloudError::http(401, "bad key"));
    EXPECT_EQ(cloudErrorOf([&] { assembler.receive(R"({"error_code":503,"error_message":5})"); }),
              CloudError::http(503, ""));
    // Valid JSON that is not an object is a malformed response, whereas text that cannot be
    // parsed, including invalid UTF-8 inside a string, throws JsonDecodingError. Callers have to
    // expect both types.
    EXPECT_EQ(cloudErrorOf([&] { assembler.receive(R"([1,2])"); }), CloudError::malformedResponse());
    EXPECT_EQ(cloudErrorOf([&] { assembler.receive(R"("text")"); }), CloudError::malformedResponse());
    EXPECT_THROW(assembler.receive("{not json"), JsonDecodingError);
    EXPECT_THROW(assembler.receive(""), JsonDecodingError);
    EXPECT_THROW(assembler.receive("{\"tokens\":[{\"text\":\"\xFF\"}]}"), JsonDecodingError);
    EXPECT_EQ(assembler, before);

    // An error code that is not an integer is ignored.
    assembler.receive(R"({"error_code":"401","tokens":[{"text":"C","is_final":true}]})");
    EXPECT_EQ(assembler.text, "AC");
}

TEST(OpenAIText, ReadsTheReply) {
    // The text is returned with its white space; trimming is not done at this step.
    EXPECT_EQ(openAIText(200, R"({"text":" こんにちは \n"})"), " こんにちは \n");
    EXPECT_EQ(openAIText(200, R"({"text":""})"), "");
    EXPECT_EQ(openAIText(299, R"({"text":"x","usage":{}})"), "x");

    struct Case {
        long status;
        std::string body;
        CloudError expected;
    };
    // Every status from 200 to 299 needs a JSON object with a string in "text", so an empty 204 is
    // malformed. Outside that range the body cannot rescue the call: 300 with a valid text still
    // fails. The message comes from error.message when that is a string and is otherwise empty.
    const Case cases[] = {
        {204, "", CloudError::malformedResponse()},
        {200, "not json", CloudError::malformedResponse()},
        {200, R"(["text"])", CloudError::malformedResponse()},
        {200, R"({"text":5})", CloudError::malformedResponse()},
        {200, R"({"text":null})", CloudError::malformedResponse()},
        {200, R"({"transcript":"x"})", CloudError::malformedResponse()},
        {500, "<html>oops</html>", CloudError::http(500, "")},
        {400, R"({"error":{"message":"x"}})", CloudError::http(400, "x")},
        {401, R"({"error":"bad"})", CloudError::http(401, "")},
        {401, R"({"error":{"message":7}})", CloudError::http(401, "")},
        {300, R"({"text":"x"})", CloudError::http(300, "")},
        {0, "", CloudError::http(0, "")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cloudErrorOf([&] { openAIText(c.status, c.body); }), c.expected) << c.status << " " << c.body;
    // A body that is not JSON adds nothing to what the user sees, so the raw "x" must not appear
    // after the status.
    EXPECT_EQ(cloudErrorOf([] { openAIText(500, "x"); }).errorDescription(),
              "APIのサーバーで問題が起きています。再試行してください（500）");
    EXPECT_EQ(cloudErrorOf([] { openAIText(400, R"({"error":{"message":"x"}})"); }).errorDescription(),
              "APIでエラーが起きました（400）: x");
}

} // namespace
