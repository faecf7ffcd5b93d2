/*
 * Checks the diagnostic record of a text input attempt: events with a stage, a code and optional
 * details, gathered in a session that is written as JSON. Appending keeps the first event and the
 * latest ones up to a limit, so the start of the attempt survives a long run. Details without a
 * value leave out their key, and reading turns down unknown or incomplete data with
 * JsonDecodingError. Tests of exact text rely on fixedSession, whose id, time, process id and
 * build do not vary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "VoiceCore/InputDiagnostic.h"

using namespace VoiceCore;

namespace {

using Stage = InputDiagnostic::Stage;
using Code = InputDiagnostic::Code;
using Method = InputDiagnostic::InjectionMethod;

// Sorted, so comparisons do not depend on the order in which toJSON added the keys.
std::vector<std::string> keys(const JsonValue& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    std::sort(out.begin(), out.end());
    return out;
}

InputDiagnostic::Target capturedTarget() {
    InputDiagnostic::Target t;
    t.pid = 321;
    t.trusted = true;
    t.textRole = true;
    t.writable = true;
    t.elementKnown = true;
    t.windowKnown = true;
    t.selectionKnown = false;
    t.permitted = true;
    t.rangeError = -25212;
    return t;
}

// The start time has a fraction that ISO text drops, so a session from here would not compare
// equal after being written and read back. A round trip needs a whole second.
InputDiagnosticSession fixedSession() {
    return InputDiagnosticSession(*UUID::fromString("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"),
                                  Date::fromUnixSeconds(1765769143.75), 4242, "117");
}

TEST(InputDiagnostic, VocabularyHasItsCasesInOrder) {
    const auto codes = allCases<Code>();
    ASSERT_EQ(codes.size(), 46u);
    EXPECT_EQ(rawValue(codes[0]), "captured");
    EXPECT_EQ(rawValue(codes[13]), "handoffReady");
    EXPECT_EQ(rawValue(codes[37]), "retargetedAtDelivery");
    EXPECT_EQ(rawValue(codes[45]), "clipboardPending");
    // Each code's numeric value equals its position, 0 to 45, so inserting one in the middle
    // renumbers all those after it.
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(codes[i]), i);
    EXPECT_EQ(allCases<Stage>().size(), 8u);
    EXPECT_EQ(rawValue(Stage::axWrite), "axWrite");
    EXPECT_EQ(fromRawValue<Code>("Captured"), std::nullopt);
    EXPECT_EQ(fromRawValue<FocusedLookupAttempt::Source>("applicationAfterPreparation"),
              FocusedLookupAttempt::Source::applicationAfterPreparation);
}

TEST(InputDiagnostic, InjectionMethodFollowsTheCode) {
    for (Code code : allCases<Code>()) {
        // The constructor derives the method from the code: the stage is revalidation for every
        // code here. Three codes map to a method; the rest leave it empty, and then its key is
        // missing from the JSON too.
        const InputDiagnostic event(Stage::revalidation, code);
        std::optional<Method> expected;
        if (code == Code::directInputRequested) expected = Method::axSelectedText;
        if (code == Code::pasteRequested) expected = Method::commandPaste;
        if (code == Code::unicodeInputRequested) expected = Method::unicodeKeyboard;
        EXPECT_EQ(event.injectionMethod, expected) << rawValue(code);
        EXPECT_EQ(event.toJSON().contains("injectionMethod"), expected.has_value()) << rawValue(code);
    }
}

TEST(InputDiagnostic, UnicodeRouteVerified) {
    using K = InputMethodDiagnostic::Kind;
    struct Case {
        K kind;
        std::optional<bool> ascii;
        bool verified;
    };
    // Verification needs both a keyboardLayout and an ascii value known to be true. An unknown
    // value counts as not verified, and true does not help the other kinds.
    const Case cases[] = {
        {K::keyboardLayout, true, true},  {K::keyboardLayout, false, false}, {K::keyboardLayout, std::nullopt, false},
        {K::inputMode, true, false},      {K::inputMethod, true, false},     {K::unknown, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InputMethodDiagnostic(c.kind, c.ascii).unicodeRouteVerified(), c.verified) << rawValue(c.kind);
}

TEST(InputDiagnosticSession, KeepsTheFirstAndTheLatestEvents) {
    struct Case {
        int appended;
        std::vector<int> kept;  // 1-based append numbers, read back from axError
    };
    // Puts 1 ahead of first to last, because the first event stays whatever is dropped.
    auto span = [](int first, int last) {
        std::vector<int> v{1};
        for (int i = first; i <= last; ++i) v.push_back(i);
        return v;
    };
    // There is room for 32 events: the first and the 31 latest. At 33 appended, number 2 is
    // dropped; at 40, numbers 2 to 9 are gone and 10 to 40 follow 1.
    const Case cases[] = {
        {0, {}}, {1, {1}}, {31, span(2, 31)}, {32, span(2, 32)}, {33, span(3, 33)}, {40, span(10, 40)},
    };
    for (const auto& c : cases) {
        auto session = fixedSession();
        for (int i = 1; i <= c.appended; ++i)
            session.append(InputDiagnostic(i == 1 ? Stage::capture : Stage::revalidation,
                                           i == 1 ? Code::captured : Code::focusMatched, std::nullopt, i));
        std::vector<int> kept;
        for (const auto& e : session.events()) kept.push_back(*e.axError);
        EXPECT_EQ(kept, c.appended == 0 ? std::vector<int>{} : c.kept) << c.appended;
        EXPECT_LE(session.events().size(), InputDiagnosticSession::maximumEvents);
    }
}

TEST(InputDiagnosticJson, OptionalKeysOnlyWhenPresent) {
    EXPECT_EQ(keys(InputDiagnostic(Stage::revalidation, Code::handoffReady).toJSON()),
              (std::vector<std::string>{"code", "stage"}));

    const auto target = capturedTarget().toJSON();
    EXPECT_TRUE(target.contains("rangeError"));
    EXPECT_FALSE(target.contains("selectionLocation"));
    EXPECT_FALSE(target.contains("selectionLength"));
    EXPECT_EQ(keys(target).size(), 14u);

    FocusedLookupAttempt attempt{FocusedLookupAttempt::Source::system, -25204, false, std::nullopt, std::nullopt};
    // dump keeps the order in which keys were added, unlike prettyJSONText, which sorts them. The
    // two unset values at the end leave no key.
    EXPECT_EQ(json::dump(attempt.toJSON()), R"({"source":"system","error":-25204,"elementKnown":false})");
    // composition is written as unknown although none was given, while the unset ascii value is
    // left out. Reading is as strict: an inputMethod without composition is refused.
    EXPECT_EQ(json::dump(InputMethodDiagnostic(InputMethodDiagnostic::Kind::inputMethod, std::nullopt).toJSON()),
              R"({"kind":"inputMethod","composition":"unknown"})");
}

TEST(InputDiagnosticJson, FullEventRoundTrips) {
    auto target = capturedTarget();
    target.selectionKnown = true;
    target.selectionLocation = 12;
    // Zero and false are values, not absence: this length, the errors of 0 and blindPaste must all
    // keep their keys.
    target.selectionLength = 0;
    target.compositionState = InputCompositionState::unsupported;
    target.markedRangeError = -25205;
    target.focusedLookupSource = "application";
    target.focusedLookupAttempts = std::vector<FocusedLookupAttempt>{
        {FocusedLookupAttempt::Source::system, -25204, false, std::nullopt, std::nullopt},
        {FocusedLookupAttempt::Source::application, 0, true, true, false},
    };
    target.blindPaste = false;
    target.accessibilityPreparationSupported = true;
    target.accessibilityPreparationError = 0;

    InputDiagnostic event(Stage::revalidation, Code::handoffReady, true, 0, target, true, true, 3, 5);
    InputActivityTrace trace;
    trace.record(InputActivityObservation::Kind::keyDown, InputActivityObservation::Origin::otherProcess, false);
    event.activityReport = trace.report({0, 0});
    event.inputMethod = InputMethodDiagnostic(InputMethodDiagnostic::Kind::keyboardLayout, true);
    event.currentComposition = InputCompositionState::clear;
    event.injectionMethod = Method::commandPaste;  // settable afterwards

    const auto encoded = event.toJSON();
    // Nine constructor arguments and the four fields assigned afterwards make 13 keys.
    EXPECT_EQ(keys(encoded).size(), 13u);
    // The nine optional fields filled in above add to the 14 keys of the plain target.
    EXPECT_EQ(keys(encoded["target"]).size(), 23u);
    EXPECT_EQ(InputDiagnostic::fromJSON(json::parse(json::dump(encoded))), event);
}

TEST(InputDiagnosticJson, SessionGoldenText) {
    auto session = fixedSession();
    session.append(InputDiagnostic(Stage::capture, Code::captured, true));
    session.append(InputDiagnostic(Stage::pasteEvent, Code::pasteRequested, std::nullopt, std::nullopt, std::nullopt,
                                   true));
    // Keys are sorted at each level. The 0.75 seconds of startedAt disappear, and injectionMethod
    // appears although it was never passed, because pasteRequested implies it.
    EXPECT_EQ(session.prettyJSONText(), R"({
  "build": "117",
  "events": [
    {
      "code": "captured",
      "stage": "capture",
      "trusted": true
    },
    {
      "code": "pasteRequested",
      "eventPostingAllowed": true,
      "injectionMethod": "commandPaste",
      "stage": "pasteEvent"
    }
  ],
  "id": "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9",
  "processID": 4242,
  "startedAt": "2025-12-15T03:25:43Z"
})");
}

TEST(InputDiagnosticJson, SessionRoundTripsAndKeepsLongLists) {
    const auto fixed = fixedSession();
    // 40 is above the limit of 32, which append enforces but construction from a list does not.
    std::vector<InputDiagnostic> many(40, InputDiagnostic(Stage::result, Code::cancelled));
    many.front() = InputDiagnostic(Stage::capture, Code::captured);
    // ISO text carries whole seconds.
    const InputDiagnosticSession session(fixed.id, Date::fromUnixSeconds(1765769143), fixed.processID, fixed.build, many);
    const auto decoded = InputDiagnosticSession::fromJSON(json::parse(json::dump(session.toJSON())));
    EXPECT_EQ(decoded, session);
    EXPECT_EQ(decoded.events().size(), 40u);  // reading does not trim

    // Over the limit, appending drops the second event: the session never grows, the first stays.
    auto grown = decoded;
    grown.append(InputDiagnostic(Stage::result, Code::saved));
    ASSERT_EQ(grown.events().size(), 40u);
    EXPECT_EQ(grown.events().front().code, Code::captured);
    EXPECT_EQ(grown.events().back().code, Code::saved);

    auto broken = session;
    // This byte is not valid UTF-8, so writing fails instead of altering the build text.
    broken.build = "\xFF";
    EXPECT_THROW(broken.prettyJSONText(), JsonEncodingError);

    auto numeric = session.toJSON();
    // startedAt may also be a number, read as secondsSinceReferenceDate. Dates too far off for ISO
    // text depend on this form.
    numeric["startedAt"] = session.startedAt.secondsSinceReferenceDate;
    EXPECT_EQ(InputDiagnosticSession::fromJSON(numeric).startedAt, session.startedAt);
}

TEST(InputDiagnosticJson, SessionEquality) {
    const auto a = fixedSession();
    auto b = fixedSession();
    EXPECT_EQ(a, b);
    b.build = "118";
    EXPECT_NE(a, b);
    b = fixedSession();
    b.append(InputDiagnostic(Stage::capture, Code::captured));
    EXPECT_NE(a, b);
    b = fixedSession();
    b.startedAt = b.startedAt.addingSeconds(1);
    EXPECT_NE(a, b);
    // Sessions made without an id each get a new one, even with equal process id and build.
    EXPECT_NE(InputDiagnosticSession(1, "1").id, InputDiagnosticSession(1, "1").id);
}

TEST(InputDiagnosticJson, DecodingRefusals) {
    const std::string session =
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","startedAt":"2025-12-15T03:25:43Z","processID":1,"build":"1","events":[EVENT]})";
    auto withEvent = [&](const std::string& event) {
        std::string text = session;
        // The search is case-sensitive, so it finds the placeholder and not the events key ahead
        // of it. text is a fresh copy, which leaves the template intact for the next call.
        text.replace(text.find("EVENT"), 5, event);
        return text;
    };
    EXPECT_NO_THROW(InputDiagnosticSession::fromJSON(json::parse(withEvent(R"({"stage":"result","code":"saved"})"))));
    // The texts all parse as JSON, so the refusal comes from decoding. An optional key may be
    // missing but not malformed: trusted given as text, a negative activityAtCapture or an axError
    // of 4294967296, which is 2^32 and one more than 32 bits can hold, fails the whole session.
    // Nested objects are held to the same standard, as a target with just a pid shows. 2025-02-30
    // has the right shape but is no real day.
    const std::string bad[] = {
        withEvent(R"({"stage":"result","code":"Saved"})"),
        withEvent(R"({"stage":"result","code":"clipboardrestored"})"),
        withEvent(R"({"stage":"final","code":"saved"})"),
        withEvent(R"({"code":"saved"})"),
        withEvent(R"({"stage":"result","code":"saved","trusted":"yes"})"),
        withEvent(R"({"stage":"result","code":"saved","axError":4294967296})"),
        withEvent(R"({"stage":"result","code":"saved","injectionMethod":"typing"})"),
        withEvent(R"({"stage":"result","code":"saved","currentComposition":"composing"})"),
        withEvent(R"({"stage":"result","code":"saved","target":{"pid":1}})"),
        withEvent(R"({"stage":"result","code":"saved","inputMethod":{"kind":"inputMode","composition":"marked"}})"),
        withEvent(R"({"stage":"result","code":"saved","inputMethod":{"kind":"inputMode"}})"),
        withEvent(R"({"stage":"result","code":"saved","activityAtCapture":-1})"),
        withEvent(R"([])"),
        R"({"id":"not-a-uuid","startedAt":"2025-12-15T03:25:43Z","processID":1,"build":"1","events":[]})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","startedAt":"2025-02-30T00:00:00Z","processID":1,"build":"1","events":[]})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","startedAt":"yesterday","processID":1,"build":"1","events":[]})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","startedAt":"2025-12-15T03:25:43Z","build":"1","events":[]})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","startedAt":"2025-12-15T03:25:43Z","processID":1,"build":"1"})",
    };
    for (const auto& text : bad)
        EXPECT_THROW(InputDiagnosticSession::fromJSON(json::parse(text)), JsonDecodingError) << text;
}

TEST(InputDiagnosticJson, IsoDates) {
    struct Case {
        double unixSeconds;
        const char* text;
    };
    // Times before 1970 count backwards, so -1 is the last second of 1969. The last two rows are
    // the ends of the range with four-digit years; one second past 9999 gives no text, as checked
    // after the loop.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {978307200, "2001-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {1765769143.999, "2025-12-15T03:25:43Z"},  // fraction dropped, not rounded up
        {253402300799, "9999-12-31T23:59:59Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iso8601Text(Date::fromUnixSeconds(c.unixSeconds)), c.text) << c.unixSeconds;
        EXPECT_EQ(dateFromISO8601(c.text)->unixSeconds(), std::floor(c.unixSeconds)) << c.text;
    }
    EXPECT_EQ(iso8601Text(Date::fromUnixSeconds(253402300800)), std::nullopt);
    EXPECT_EQ(iso8601Text(Date{std::numeric_limits<double>::infinity()}), std::nullopt);
    EXPECT_EQ(iso8601Text(Date{std::nan("")}), std::nullopt);
    EXPECT_EQ(iso8601Text(Date{-1e300}), std::nullopt);
    auto farFuture = fixedSession();
    // This lies far past year 9999, so there is no ISO text and startedAt is written as a number,
    // which reading accepts. NaN has no JSON number either, so toJSON throws for it.
    farFuture.startedAt = Date{1e18};
    EXPECT_EQ(InputDiagnosticSession::fromJSON(json::parse(farFuture.prettyJSONText())), farFuture);
    farFuture.startedAt = Date{std::nan("")};
    EXPECT_THROW(farFuture.toJSON(), JsonEncodingError);
    // Near misses of the accepted form: a space for the T, no Z, month 13, hour 24, a fraction of
    // a second and a sign in place of a year digit.
    for (const char* bad : {"2025-12-15 03:25:43Z", "2025-12-15T03:25:43", "2025-13-01T00:00:00Z",
                            "2025-12-15T24:00:00Z", "2025-12-15T03:25:43.5Z", "+025-12-15T03:25:43Z"})
        EXPECT_EQ(dateFromISO8601(bad), std::nullopt) << bad;
}

}  // namespace
