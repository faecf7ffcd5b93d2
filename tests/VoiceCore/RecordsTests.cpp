/*
 * Fixes the stored JSON form of dictionary entries and transcript records. A sample record and its
 * exact text are compared in both directions; failure cases change one key of that text through
 * sampleWith and read the error kind through recordDecodeFailure. Further cases cover absent
 * optionals, numbers that must survive unchanged and values that cannot be written. Because exact
 * text is compared, renaming or moving a field shows up here as a change of format.
 */
#include "VoiceCore/Models.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace VoiceCore;

namespace {

const UUID entryID = *UUID::fromString("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
const UUID recordID = *UUID::fromString("FEDCBA98-7654-4321-8FED-CBA987654321");

// The values show what must be kept: the leading space and line end of rawText, an error message
// that is present but empty, and a missing sourceAppName. Empty and missing must not be confused.
TranscriptRecord sampleRecord() {
    return TranscriptRecord{
        .id = recordID,
        .startedAt = Date{100.25},
        .finishedAt = Date{102.5},
        .rawText = " えーと、これはネクストジェイエスです\r\n",
        .normalizedText = "これはネクストジェイエスです",
        .finalText = "これはNext.jsです",
        .sourceAppBundleID = "org.example.Editor",
        .sourceAppName = std::nullopt,
        .engine = EngineID::whisperTurbo,
        .modelPath = "/models/ggml.bin",
        .processingMilliseconds = 812.5,
        .appliedDictionaryEntries = {{entryID, "ネクストジェイエス", "Next.js", 1}},
        .errorMessage = "",
        .insertionResult = InsertionResult::pasteSentUnverified,
        .initialFinalText = "これはNext.jsです",
    };
}

// sourceAppName does not appear, because an empty optional is left out, while errorMessage appears
// as an empty string. In this raw literal the \r\n is a JSON escape, standing for the two real
// control characters in sampleRecord.
constexpr const char* sampleRecordJSON =
    R"({"id":"FEDCBA98-7654-4321-8FED-CBA987654321","startedAt":100.25,"finishedAt":102.5,)"
    R"("rawText":" えーと、これはネクストジェイエスです\r\n","normalizedText":"これはネクストジェイエスです",)"
    R"("finalText":"これはNext.jsです","sourceAppBundleID":"org.example.Editor","engine":"whisperTurbo",)"
    R"("modelPath":"/models/ggml.bin","processingMilliseconds":812.5,"appliedDictionaryEntries":)"
    R"([{"entryID":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","reading":"ネクストジェイエス","replacement":"Next.js",)"
    R"("occurrences":1}],"errorMessage":"","insertionResult":"pasteSentUnverified",)"
    R"("initialFinalText":"これはNext.jsです"})";

JsonDecodingError::Kind recordDecodeFailure(const std::string& text) {
    try {
        TranscriptRecord::fromJSON(json::parse(text));
    } catch (const JsonDecodingError& e) {
        return e.kind();
    }
    // This records the failure without leaving the function, which still has to return some kind;
    // the tests here expect kinds other than malformed.
    ADD_FAILURE() << "decoded: " << text;
    return JsonDecodingError::Kind::malformed;
}

// The sample record's JSON with one key removed or replaced.
std::string sampleWith(const std::string& key, std::optional<JsonValue> value) {
    JsonValue obj = json::parse(sampleRecordJSON);
    if (value)
        obj[key] = *value;
    else
        obj.erase(key);
    return obj.dump();
}

}  // namespace

TEST(DictionaryEntryTest, GoldenJsonAndOriginHandling) {
    const DictionaryEntry manual{entryID, "ai", "AI", "General", true, DictionaryOrigin::manual};
    EXPECT_EQ(json::dump(manual.toJSON()),
              R"({"id":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","reading":"ai","replacement":"AI",)"
              R"("category":"General","enabled":true,"origin":"manual"})");
    EXPECT_FALSE(manual.isLearned());

    DictionaryEntry noOrigin = manual;
    // An empty origin removes the key from the output instead of writing null.
    noOrigin.origin.reset();
    noOrigin.enabled = false;
    EXPECT_EQ(json::dump(noOrigin.toJSON()),
              R"({"id":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","reading":"ai","replacement":"AI",)"
              R"("category":"General","enabled":false})");

    const auto decode = [](const char* text) { return DictionaryEntry::fromJSON(json::parse(text)); };
    // Reading is more lenient than writing: a null origin counts as absent, an unknown key is
    // skipped, members may come in another order and the UUID may be in lower case. Writing it
    // again gives upper case.
    const auto nullOrigin = decode(R"({"origin":null,"enabled":false,"category":"General","replacement":"AI",)"
                                   R"("reading":"ai","id":"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","extra":[1]})");
    EXPECT_EQ(nullOrigin, noOrigin);
    EXPECT_FALSE(nullOrigin.isLearned());
    EXPECT_EQ(nullOrigin.toJSON()["id"], "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");

    const auto learned = decode(R"({"id":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","reading":" ","replacement":"",)"
                                R"("category":"","enabled":true,"origin":"learned"})");
    EXPECT_TRUE(learned.isLearned());
    // Blank and empty strings are accepted, and a blank reading is not trimmed.
    EXPECT_EQ(learned.reading, " ");
}

TEST(DictionaryEntryTest, DecodingFailures) {
    const std::string valid = R"({"id":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","reading":"a","replacement":"b",)"
                              R"("category":"c","enabled":true,"origin":"manual"})";
    // origin is not in this list because an entry without it still decodes.
    for (const char* key : {"id", "reading", "replacement", "category", "enabled"}) {
        JsonValue obj = json::parse(valid);
        obj.erase(key);
        EXPECT_THROW(DictionaryEntry::fromJSON(obj), JsonDecodingError) << "without " << key;
    }
    struct Case {
        const char* key;
        JsonValue value;
    };
    // Optional does not mean unchecked: an origin that is present and not null must be a string
    // that names a case exactly.
    for (const auto& c : std::vector<Case>{{"id", "not-a-uuid"}, {"enabled", "true"}, {"origin", "Manual"},
                                          {"origin", 1}, {"reading", 5}}) {
        JsonValue obj = json::parse(valid);
        obj[c.key] = c.value;
        EXPECT_THROW(DictionaryEntry::fromJSON(obj), JsonDecodingError) << c.key << "=" << c.value.dump();
    }
}

TEST(TranscriptRecordTest, GoldenJsonRoundTrip) {
    const TranscriptRecord record = sampleRecord();
    EXPECT_EQ(json::dump(record.toJSON()), sampleRecordJSON);
    EXPECT_EQ(TranscriptRecord::fromJSON(json::parse(sampleRecordJSON)), record);
}

TEST(TranscriptRecordTest, OptionalFieldsAndEmptyLists) {
    TranscriptRecord record = sampleRecord();
    record.sourceAppBundleID.reset();
    record.errorMessage.reset();
    record.initialFinalText.reset();
    record.appliedDictionaryEntries.clear();
    // A retired engine must still encode and decode, so that records naming it stay readable.
    record.engine = EngineID::gemini;
    const JsonValue encoded = record.toJSON();
    EXPECT_FALSE(encoded.contains("sourceAppBundleID"));
    EXPECT_FALSE(encoded.contains("sourceAppName"));
    EXPECT_FALSE(encoded.contains("errorMessage"));
    EXPECT_FALSE(encoded.contains("initialFinalText"));
    // An empty list is written out, since decoding reports a missing field without the key.
    EXPECT_EQ(encoded["appliedDictionaryEntries"].dump(), "[]");
    EXPECT_EQ(TranscriptRecord::fromJSON(json::parse(json::dump(encoded))), record);

    // Null optionals read as absent.
    const auto decoded = TranscriptRecord::fromJSON(json::parse(sampleWith("sourceAppName", JsonValue(nullptr))));
    EXPECT_EQ(decoded.sourceAppName, std::nullopt);
}

TEST(TranscriptRecordTest, DatesKeepDoublePrecision) {
    TranscriptRecord record = sampleRecord();
    record.startedAt = Date{0};
    record.finishedAt = Date{787000000.123456789};
    // As a double, 0.1 + 0.2 is 0.30000000000000004. Printing fewer than 17 digits would bring
    // back another number and fail the comparison.
    record.processingMilliseconds = 0.1 + 0.2;
    const auto back = TranscriptRecord::fromJSON(json::parse(json::dump(record.toJSON())));
    EXPECT_EQ(back, record);
    // A Date of 0 is not the system_clock epoch but lies 978307200 seconds after it.
    EXPECT_EQ(back.startedAt.toTimePoint(), std::chrono::system_clock::time_point(std::chrono::seconds(978307200)));
}

TEST(TranscriptRecordTest, DecodingFailures) {
    for (const char* key : {"id", "startedAt", "finishedAt", "rawText", "normalizedText", "finalText", "engine",
                            "modelPath", "processingMilliseconds", "appliedDictionaryEntries", "insertionResult"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(recordDecodeFailure(sampleWith(key, std::nullopt)), JsonDecodingError::Kind::missingField);
    }
    using K = JsonDecodingError::Kind;
    EXPECT_EQ(recordDecodeFailure(sampleWith("engine", "whisper")), K::unknownEnumValue);
    EXPECT_EQ(recordDecodeFailure(sampleWith("insertionResult", "done")), K::unknownEnumValue);
    EXPECT_EQ(recordDecodeFailure(sampleWith("startedAt", "2001-01-01")), K::wrongType);
    EXPECT_EQ(recordDecodeFailure(sampleWith("appliedDictionaryEntries", JsonValue::object())), K::wrongType);
    EXPECT_EQ(recordDecodeFailure(sampleWith("errorMessage", 3)), K::wrongType);
    // This entry also lacks its other members, so invalidValue shows that entryID is checked
    // before them.
    EXPECT_EQ(recordDecodeFailure(sampleWith("appliedDictionaryEntries", json::parse(R"([{"entryID":"x"}])"))),
              K::invalidValue);
    // A count of 1.5 is a number, hence invalidValue and not wrongType.
    EXPECT_EQ(recordDecodeFailure(sampleWith("appliedDictionaryEntries",
                                             json::parse(R"([{"entryID":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9",)"
                                                         R"("reading":"a","replacement":"b","occurrences":1.5}])"))),
              K::invalidValue);
    EXPECT_EQ(recordDecodeFailure("[]"), K::wrongType);
}

// JSON has no form for NaN or infinity, so encoding must throw rather than write text that cannot
// be read back. The record is built anew in between, so that the second throw is due to finishedAt
// alone.
TEST(TranscriptRecordTest, EncodingRefusesNonFiniteNumbers) {
    TranscriptRecord record = sampleRecord();
    record.processingMilliseconds = std::nan("");
    EXPECT_THROW(record.toJSON(), JsonEncodingError);
    record = sampleRecord();
    record.finishedAt = Date{INFINITY};
    EXPECT_THROW(record.toJSON(), JsonEncodingError);
}
