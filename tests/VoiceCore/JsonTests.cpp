/*
 * Exercises UUID, Date and the json helpers through their public calls. Decoding checks parse a
 * short text, pass the value to a require or optional helper inside a lambda, and let kindOf turn
 * the thrown error into a Kind that can be compared. Encoding faults have their own exception type
 * and are checked with EXPECT_THROW. The tests share no state, so they can run in any order.
 */
#include "VoiceCore/Json.h"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

using namespace VoiceCore;
using Kind = JsonDecodingError::Kind;

namespace {

// Only JsonDecodingError is caught, so another exception type leaves f and fails the test. If
// nothing is thrown, the recorded failure matters: the returned invalidValue alone would satisfy a
// case expecting that kind.
Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const JsonDecodingError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no JsonDecodingError thrown";
    return Kind::invalidValue;
}

}  // namespace

TEST(UUIDTest, TextFormIsUpperCaseAndRoundTrips) {
    const auto id = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::fromString(id->uuidString()), id);
}

TEST(UUIDTest, RejectsMalformedTexts) {
    // Some texts have the right length of 36, such as the one with a leading space and 35 further
    // characters, so a length check alone would accept them.
    for (const char* text : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                             "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                             "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", " E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                             // 36 characters with a fault at the last digit, in a digit's place or a dash's place
                             "E621E1F8-C36C-495A-93FC-0C247A3E6E5g", "E621E1F8-C36C-495A-93FC-0C247A3E6E-F",
                             "E621E1F8-C36C-495A-93FC-0C247A3E6E5\xC3", "E621E1F8AC36C495A93FC0C247A3E6E5F123",
                             "E621E1F8-C36C-4 5A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(UUID::fromString(text)) << text;
    }
}

TEST(UUIDTest, RandomIdentifiersAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto text = UUID::random().uuidString();
        // Index 14 follows 8 + 1 + 4 + 1 characters and opens the third group, which holds the
        // version digit. Index 19 opens the fourth group, whose top two bits are 10, leaving 8, 9,
        // A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(DateTest, ReferenceDateAndTimePointConversion) {
    // 2001-01-01T00:00:00Z is 978307200 Unix seconds.
    const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(978307200));
    EXPECT_EQ(Date::fromTimePoint(tp).secondsSinceReferenceDate, 0.0);
    const Date d{12.5};
    EXPECT_EQ(d.toTimePoint() - tp, std::chrono::milliseconds(12500));
    EXPECT_EQ(Date::fromTimePoint(d.toTimePoint()), d);
    EXPECT_EQ(d.addingSeconds(2).secondsSince(d), 2.0);
}

TEST(DateTest, FarDatesSaturateInsteadOfOverflowing) {
    using Clock = std::chrono::system_clock;
    EXPECT_EQ(Date{1e300}.toTimePoint(), Clock::time_point::max());
    EXPECT_EQ(Date{-1e300}.toTimePoint(), Clock::time_point::min());
    EXPECT_EQ(Date{INFINITY}.toTimePoint(), Clock::time_point::max());
    // NaN compares false with both bounds, so clamping alone would not catch it; the clock's epoch
    // is the agreed result.
    EXPECT_EQ(Date{std::nan("")}.toTimePoint(), Clock::time_point{});
    // Year 2200 is still inside the clock's range.
    EXPECT_LT(Date{6.3e9}.toTimePoint(), Clock::time_point::max());
}

TEST(JsonTest, ParseReportsMalformedInputAsDecodingError) {
    for (std::string text : {std::string("{"), std::string(""), std::string("{\"a\":}"),
                             std::string("\"\xff\""), std::string("[1,2"), std::string("nul")}) {
        EXPECT_EQ(kindOf([&] { json::parse(text); }), Kind::malformed) << text;
    }
}

TEST(JsonTest, DeepNestingIsRefusedNotOverflowingTheStack) {
    // The brackets are balanced, so depth is the only fault the parser can report here.
    const std::string deep = "{\"id\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    EXPECT_EQ(kindOf([&] { json::parse(deep); }), Kind::malformed);
    const std::string fine = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW(json::parse(fine));
    // Brackets inside strings do not count.
    EXPECT_NO_THROW(json::parse("{\"s\":\"" + std::string(10'000, '[') + "\\\"\"}"));
}

TEST(JsonTest, DumpRefusesNonFiniteNumbersAndInvalidUTF8) {
    EXPECT_THROW(json::number(std::nan(""), "x"), JsonEncodingError);
    EXPECT_THROW(json::number(INFINITY, "x"), JsonEncodingError);
    // These bytes follow the three-byte UTF-8 bit pattern and would give U+D800, which UTF-8
    // excludes. Checking lead and continuation bytes alone would let them pass.
    EXPECT_THROW(json::dump(JsonValue(std::string("\xed\xa0\x80"))), JsonEncodingError);  // lone surrogate
    EXPECT_EQ(json::dump(json::number(1.5, "x")), "1.5");
}

TEST(JsonTest, RequiredFieldErrorsNameTheFieldAndTheFault) {
    const auto obj = json::parse(R"({"s":"t","b":true,"n":1.5,"i":3,"neg":-1,"f":3.0,"half":2.5,"null":null,"u":"x"})");
    struct Case {
        const char* name;
        std::function<void()> call;
        Kind kind;
    };
    // A value of another JSON type gives wrongType, while the right type with an unusable value
    // gives invalidValue: 2.5 and -1 are numbers, and "x" is a string. The lambdas hold obj by
    // reference, so it must outlive this table.
    const std::vector<Case> cases{
        {"missing string", [&] { json::requireString(obj, "absent"); }, Kind::missingField},
        {"null counts as missing", [&] { json::requireString(obj, "null"); }, Kind::missingField},
        {"string from bool", [&] { json::requireString(obj, "b"); }, Kind::wrongType},
        {"bool from string", [&] { json::requireBool(obj, "s"); }, Kind::wrongType},
        {"int from fraction", [&] { json::requireInt64(obj, "half"); }, Kind::invalidValue},
        {"int from string", [&] { json::requireInt64(obj, "s"); }, Kind::wrongType},
        {"unsigned from negative", [&] { json::requireUInt64(obj, "neg"); }, Kind::invalidValue},
        {"double from string", [&] { json::requireDouble(obj, "s"); }, Kind::wrongType},
        {"uuid from junk", [&] { json::requireUUID(obj, "u"); }, Kind::invalidValue},
        {"array from number", [&] { json::requireArray(obj, "n"); }, Kind::wrongType},
        {"object required", [&] { json::requireString(JsonValue::array(), "s"); }, Kind::wrongType},
        {"optional of wrong kind", [&] { json::optionalString(obj, "n"); }, Kind::wrongType},
    };
    for (const auto& c : cases) EXPECT_EQ(kindOf(c.call), c.kind) << c.name;

    try {
        json::requireString(obj, "absent");
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(e.path(), "absent");
        EXPECT_NE(std::string(e.what()).find("missing required field"), std::string::npos) << e.what();
    }
}

TEST(JsonTest, NumbersReadAsTheirKinds) {
    const auto obj = json::parse(R"({"i":3,"f":3.0,"big":18446744073709551615,"neg":-7,"d":1})");
    EXPECT_EQ(json::requireInt64(obj, "i"), 3);
    EXPECT_EQ(json::requireInt64(obj, "f"), 3);
    EXPECT_EQ(json::requireInt64(obj, "neg"), -7);
    EXPECT_EQ(json::requireUInt64(obj, "big"), std::numeric_limits<std::uint64_t>::max());
    // The value is 2^64 - 1, above the signed maximum of 2^63 - 1. It must be refused, not wrapped
    // to -1.
    EXPECT_EQ(kindOf([&] { json::requireInt64(obj, "big"); }), Kind::invalidValue);
    EXPECT_EQ(json::requireDouble(obj, "d"), 1.0);
    EXPECT_EQ(json::optionalInt64(obj, "absent"), std::nullopt);

    // JSON text cannot spell NaN, so the value is put into the object directly.
    JsonValue nonFinite = JsonValue::object();
    nonFinite["x"] = std::nan("");
    EXPECT_EQ(kindOf([&] { json::requireDouble(nonFinite, "x"); }), Kind::nonFiniteNumber);
}

TEST(JsonTest, ArrayElementErrorsCarryTheirPosition) {
    const auto obj = json::parse(R"({"items":[{"id":"a"},{"nope":1}]})");
    try {
        json::requireArrayOf(obj, "items", [](const JsonValue& v) { return json::requireString(v, "id"); });
        FAIL();
    } catch (const JsonDecodingError& e) {
        // The path joins the array's name, the zero-based index and the field the callback asked
        // for. The first element has an id, so the fault lies at index 1.
        EXPECT_EQ(e.path(), "items[1].id");
        EXPECT_EQ(e.kind(), Kind::missingField);
    }
}
