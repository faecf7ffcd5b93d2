/*
 * Checks a direct reader of stored transcript records against the general JSON path, which serves
 * as the reference. Rows in the usual written form must be read directly and give the same record.
 * For the unusual rows the direct reader returns nullopt, and decodeTranscriptRecord must end with
 * the general path's record or error kind. Most inputs are one sample record, written as JSON with
 * a single fragment replaced.
 */
#include "VoiceCore/TranscriptRecordText.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <variant>

using namespace VoiceCore;

namespace {

// The record, or the error kind, that the general path gives.
std::variant<TranscriptRecord, JsonDecodingError::Kind> general(std::string_view text) {
    try {
        return json::decodeText(text, [](const JsonValue& v) { return TranscriptRecord::fromJSON(v); });
    } catch (const JsonDecodingError& e) {
        return e.kind();
    }
}

// Has the same result type as general(), so the two outcomes can be compared first by index and
// then by value.
std::variant<TranscriptRecord, JsonDecodingError::Kind> combined(std::string_view text) {
    try {
        return decodeTranscriptRecord(text);
    } catch (const JsonDecodingError& e) {
        return e.kind();
    }
}

// variant() looks for pieces of these values in the written JSON, such as 812.25, so changing a
// value here means changing those fragments too. sourceAppName is present but empty, unlike
// errorMessage, which is absent.
TranscriptRecord sample() {
    TranscriptRecord r;
    r.id = *UUID::fromString("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
    r.startedAt = Date{786'000'000.125};
    r.finishedAt = Date{786'000'003.5};
    r.rawText = "きょうは \"いい\" てんき\\ね\n\t😀";
    r.normalizedText = "今日はいい天気ですね";
    r.finalText = "今日はいい天気ですね。";
    r.sourceAppBundleID = "org.example.Editor";
    r.sourceAppName = "";
    r.engine = EngineID::qwen17;
    r.modelPath = "/home/user/.local/share/pamuli/Models/a b.bin";
    r.processingMilliseconds = 812.25;
    r.appliedDictionaryEntries = {
        {*UUID::fromString("11111111-2222-4333-8444-555555555555"), "よみ", "読み", 2},
        {*UUID::fromString("66666666-7777-4888-9999-AAAAAAAAAAAA"), "a", "B", -3},
    };
    r.errorMessage = std::nullopt;
    r.insertionResult = InsertionResult::pasteSentUnverified;
    r.initialFinalText = "今日は";
    return r;
}

// A stored row with one fragment replaced.
std::string variant(const std::string& from, const std::string& to) {
    // Replaces the first match only, so the fragment has to be unique: 今日は with a quote right
    // after it occurs just in initialFinalText, as the other texts go on. A fragment that is not
    // found fails the test and returns the row unchanged.
    std::string text = json::dump(sample().toJSON());
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

} // namespace

TEST(TranscriptRecordText, WrittenRowsAreReadDirectlyAsTheGeneralPathReadsThem) {
    TranscriptRecord bare;  // no optionals, no dictionary entries, whole-number times
    bare.id = UUID::random();
    bare.startedAt = Date{0};
    bare.finishedAt = Date{-1.5e-7};
    // Blanks, tabs and line breaks around tokens, even after the closing brace, must not push a
    // row to the general path, nor must exponents such as 1E3.
    const std::string spaced = "{ \"engine\" : \"soniox\",\n\t\"id\": \"" + bare.id.uuidString() +
                               "\" , \"finalText\":\"\", \"rawText\":\"\",\"normalizedText\":\"\",\"modelPath\":\"\","
                               "\"startedAt\":0,\"finishedAt\":-1.5e-7,\"processingMilliseconds\":1E3,"
                               "\"appliedDictionaryEntries\":[ ],\"insertionResult\":\"copyOnly\" }\r\n";
    // Doubles hold every whole number only up to 2^53, which is 9007199254740992, so the rows with
    // 9007199254740993 show whether rounding follows the general path.
    const std::string cases[] = {
        json::dump(sample().toJSON()),
        json::dump(bare.toJSON()),
        spaced,
        variant("\"今日は\"", "\"\\u4eca\\u65e5\\uD83D\\uDE00\\/\\b\\f\\r\""),  // escapes and a surrogate pair
        variant("0A1B2C3D-4E5F", "0a1b2c3d-4e5f"),                                  // lower-case UUID
        variant("812.25", "-0"),
        variant("812.25", "9007199254740993"),  // rounds like an integer read, not a decimal one
        variant("812.25", "0.1e-2"),
        // Decimals read from their digits where that is exact, else converted in full
        variant("812.25", "-0.0"),
        variant("812.25", "721692800.0"),
        variant("812.25", "787654321.123456"),
        variant("812.25", "0.30000000000000004"),
        variant("812.25", "4.35"),
        variant("812.25", "-0.000123"),
        variant("812.25", "9007199254740991.5"),
        variant("812.25", "9007199254740993.0"),
        variant("812.25", "0.12345678901234567890123"),
        variant("812.25", "123456789012345678"),
        variant("812.25", "-1234567890123456789"),
        variant("786000000.125", "  786000000.125"),
        variant("\"occurrences\":2", "\"occurrences\": -123456789012345678"),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        auto direct = readTranscriptRecordDirectly(text);
        // Has to stop the test on failure, because the lines below dereference direct.
        ASSERT_TRUE(direct.has_value());
        auto expected = general(text);
        ASSERT_TRUE(std::holds_alternative<TranscriptRecord>(expected));
        EXPECT_EQ(*direct, std::get<TranscriptRecord>(expected));
        // -0.0 and 0.0 compare equal as doubles, so a lost sign would slip through the comparison
        // above.
        EXPECT_EQ(std::signbit(direct->processingMilliseconds),
                  std::signbit(std::get<TranscriptRecord>(expected).processingMilliseconds));
    }
    // Two readers could agree on a wrong record, so the plain row is also compared with the record
    // it was written from.
    EXPECT_EQ(*readTranscriptRecordDirectly(cases[0]), sample());
}

TEST(TranscriptRecordText, AnythingUnusualGoesToTheGeneralPathWithItsResultOrError) {
    // Being refused by the direct reader does not make a row invalid: the null optional, the extra
    // key and 2.0 still give a record. 9223372036854775808 is one more than the largest signed
    // 64-bit integer.
    const std::string cases[] = {
        variant("\"sourceAppName\":\"\"", "\"sourceAppName\":null"),                  // null optional: absent
        variant("\"sourceAppName\":\"\"", "\"sourceAppName\":\"\",\"future\":[1,{}]"),  // extra key: ignored
        variant("\"occurrences\":2", "\"occurrences\":2.0"),                          // still reads as 2
        variant("\"engine\":\"qwen17\"", "\"engine\":\"qwen17\",\"engine\":\"soniox\""),  // repeated key
        variant("\"engine\":\"qwen17\"", "\"engine\":\"qwen99\""),                    // unknown case
        variant("\"engine\":\"qwen17\",", ""),                                        // missing required
        variant("\"finalText\":\"今日はいい天気ですね。\"", "\"finalText\":null"),
        variant("812.25", "1e999"),
        variant("812.25", "\"812\""),
        variant("812.25", "012"),
        variant("812.25", "18446744073709551615"),
        variant("\"occurrences\":2", "\"occurrences\":9223372036854775808"),
        variant("今日は\"", "\\uDE00\""),        // lone low surrogate
        variant("今日は\"", "\\uD83D\""),        // lone high surrogate
        variant("今日は\"", "\xC0\xAF\""),       // overlong
        variant("今日は\"", "\xED\xA0\x80\""),   // encoded surrogate
        variant("今日は\"", "\xF4\x90\x80\x80\""),  // above U+10FFFF
        variant("今日は\"", "\t\""),             // raw control character
        variant("今日は\"", "\\x\""),
        variant("-A4B5C6D7E8F9", "-A4B5C6D7E8FZ"),
        // Keys, ids and case names are compared raw: an escape in one is the general path's
        variant("\"engine\":", "\"\\u0065ngine\":"),
        variant("\"qwen17\"", "\"qwen\\u00317\""),
        variant("\"0A1B2C3D-", "\"\\u0030A1B2C3D-"),
        variant("\"qwen17\"", "\"qwen\\\"17\""),
        json::dump(sample().toJSON()) + " {}",
        json::dump(sample().toJSON()).substr(0, 100),
        "[]",
        "",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(readTranscriptRecordDirectly(text).has_value());
        const auto expected = general(text);
        const auto got = combined(text);
        // Index 0 is a record and 1 an error kind. The outcomes must agree here first, since
        // std::get throws when asked for the other alternative.
        ASSERT_EQ(got.index(), expected.index());
        if (std::holds_alternative<TranscriptRecord>(expected))
            EXPECT_EQ(std::get<TranscriptRecord>(got), std::get<TranscriptRecord>(expected));
        else
            EXPECT_EQ(std::get<JsonDecodingError::Kind>(got), std::get<JsonDecodingError::Kind>(expected));
    }
}

// Plain runs are scanned eight bytes at a time: a special byte at any place of
// a block, and at the block ends, is still seen.
TEST(TranscriptRecordText, SpecialBytesAtEveryPlaceOfALongText) {
    struct Special {
        const char* name;
        std::string written;  // as it stands in the JSON text
        bool direct;          // read directly (else the general path decides)
    };
    // JSON requires escapes only for the quote, the backslash and characters below U+0020, so DEL
    // may stand raw while tab and NUL may not.
    const Special specials[] = {
        {"escaped quote", "\\\"", true},  {"escaped backslash", "\\\\", true}, {"escaped unicode", "\\u00e9", true},
        {"two-byte UTF-8", "\xC3\xA9", true}, {"three-byte UTF-8", "\xE4\xBC\x9A", true},
        {"DEL", "\x7F", true},            {"raw tab", "\t", false},            {"raw NUL", std::string(1, '\0'), false},
        {"lone continuation byte", "\x80", false},
    };
    for (const auto& special : specials) {
        // Places 0 to 17 cover two blocks of eight, counted from the start of the string, and the
        // beginning of a third.
        for (std::size_t at = 0; at <= 17; ++at) {
            SCOPED_TRACE(std::string(special.name) + " at " + std::to_string(at));
            // The filling is always 24 letters, so just the position changes: at place 17, seven
            // b's follow.
            const std::string text = variant("\"finalText\":\"今日はいい天気ですね。\"",
                                             "\"finalText\":\"" + std::string(at, 'a') + special.written +
                                                 std::string(24 - at, 'b') + "\"");
            EXPECT_EQ(readTranscriptRecordDirectly(text).has_value(), special.direct);
            const auto expected = general(text);
            const auto got = combined(text);
            ASSERT_EQ(got.index(), expected.index());
            if (std::holds_alternative<TranscriptRecord>(expected)) {
                EXPECT_EQ(std::get<TranscriptRecord>(got), std::get<TranscriptRecord>(expected));
            }
        }
    }
}

// Decimals of up to 18 digits are read from their digits; a wrong rounding
// shows only in the last bit of some values, so many are compared with a full
// decimal conversion.
TEST(TranscriptRecordText, DecimalsRoundAsAFullConversionDoes) {
    // The fixed seed gives the same 20,000 numbers on each run.
    std::mt19937_64 random(12);
    for (int i = 0; i < 20'000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 18);
        // to_string writes no leading zeros, so the shortened text remains a valid JSON number. A
        // draw with fewer digits than asked for is kept whole.
        std::string text = std::to_string(random() % 1'000'000'000'000'000'000ull);
        text = text.substr(0, static_cast<std::size_t>(digits));
        // At least one digit stays before the point. With 12345, a point of 2 gives 12.345, while
        // 5 leaves nothing to follow it, so the text becomes 12345.0 or stays a whole number.
        const std::size_t point = 1 + random() % text.size();
        if (point < text.size() || random() % 2)
            text.insert(point, point < text.size() ? "." : ".0");
        if (random() % 4 == 0)
            text.insert(0, "-");
        SCOPED_TRACE(text);
        double expected = 0;
        // from_chars gives the double nearest to the decimal text, which makes it the reference
        // for rounding.
        ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc{});
        const auto direct = readTranscriptRecordDirectly(variant("812.25", text));
        ASSERT_TRUE(direct.has_value());
        // Comparing bits also catches a wrong sign on zero, which == would let pass.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(direct->processingMilliseconds), std::bit_cast<std::uint64_t>(expected));
    }
}
