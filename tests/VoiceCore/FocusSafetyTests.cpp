/*
 * Checks the verdict on whether a focused target is still the same and fit for input. Each
 * evaluation compares a snapshot from the start with a current one and gives a single reason; the
 * decision allows only when that reason is safe. Several problems can hold at once, so the tests
 * also fix which one is reported. The reasons must survive a trip through JSON as well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "VoiceCore/FocusSafety.h"

using namespace VoiceCore;

namespace {

// A target that passes all checks, so a case's edits are the sole cause of its reason. It is
// returned by value, which gives each case two snapshots of its own to alter.
FocusSnapshot field() {
    return {.processID = 42,
            .bundleID = "com.example.editor",
            .windowID = "w1",
            .elementID = "e1",
            .role = "AXTextArea",
            .isSecure = false,
            .isKnownEditable = true,
            .isTerminal = false};
}

TEST(FocusSafety, EvaluationTable) {
    using R = FocusSafetyReason;
    using Edit = std::function<void(FocusSnapshot&)>;
    const Edit same = [](FocusSnapshot&) {};
    struct Case {
        const char* name;
        Edit start, current;
        R reason;
    };
    // A problem in either snapshot is enough. A one-sided edit also makes the two differ, yet
    // process id 0 against 42 gives unknownTarget, not targetChanged: defects within a snapshot
    // are reported ahead of differences. The rows on unsuitable roles therefore edit both sides
    // alike, leaving no difference to report. Blank ids count as unknown, but the comparison does
    // not trim, so "e1 " and "e1" are different targets.
    const Case cases[] = {
        {"identical editable snapshots", same, same, R::safe},
        {"secure flag", same, [](auto& s) { s.isSecure = true; }, R::secureField},
        {"secure role only", same, [](auto& s) { s.role = "AXSecureTextField"; }, R::secureField},
        {"terminal and secure: secure wins", [](auto& s) { s.isTerminal = true; }, [](auto& s) { s.isSecure = true; },
         R::secureField},
        {"terminal", [](auto& s) { s.isTerminal = true; }, same, R::terminal},
        {"process id 0", [](auto& s) { s.processID = 0; }, same, R::unknownTarget},
        {"negative process id", same, [](auto& s) { s.processID = -5; }, R::unknownTarget},
        {"bundle id of spaces", same, [](auto& s) { s.bundleID = "   "; }, R::unknownTarget},
        {"window id of a line break", [](auto& s) { s.windowID = "\n"; }, same, R::unknownTarget},
        {"element id absent", same, [](auto& s) { s.elementID.reset(); }, R::unknownTarget},
        {"role absent", same, [](auto& s) { s.role.reset(); }, R::unknownTarget},
        {"not known editable", [](auto& s) { s.role = "AXTextField"; s.isKnownEditable = false; },
         [](auto& s) { s.role = "AXTextField"; }, R::nonEditable},
        {"role not editable", [](auto& s) { s.role = "AXButton"; }, [](auto& s) { s.role = "AXButton"; },
         R::nonEditable},
        {"role with trailing space", [](auto& s) { s.role = "AXTextField "; },
         [](auto& s) { s.role = "AXTextField "; }, R::nonEditable},
        {"role in other letter case", [](auto& s) { s.role = "axtextfield"; },
         [](auto& s) { s.role = "axtextfield"; }, R::nonEditable},
        {"window changed", same, [](auto& s) { s.windowID = "w2"; }, R::targetChanged},
        {"element changed", same, [](auto& s) { s.elementID = "e2"; }, R::targetChanged},
        {"process changed", same, [](auto& s) { s.processID = 43; }, R::targetChanged},
        {"bundle changed", same, [](auto& s) { s.bundleID = "com.example.other"; }, R::targetChanged},
        {"role changed between editable roles", [](auto& s) { s.role = "AXTextField"; },
         [](auto& s) { s.role = "AXSearchField"; }, R::targetChanged},
        {"combo boxes are editable", [](auto& s) { s.role = "AXComboBox"; }, [](auto& s) { s.role = "AXComboBox"; },
         R::safe},
        {"ids differing only by padding are different", [](auto& s) { s.elementID = "e1 "; }, same,
         R::targetChanged},
    };
    for (const auto& c : cases) {
        FocusSnapshot a = field(), b = field();
        c.start(a);
        c.current(b);
        const auto decision = FocusSafety::evaluate(a, b);
        EXPECT_EQ(decision.reason, c.reason) << c.name;
        EXPECT_EQ(decision.allowed, c.reason == R::safe) << c.name;
    }
}

TEST(FocusSafety, MissingSnapshotComesFirst) {
    FocusSnapshot secure = field();
    secure.isSecure = true;
    // The other snapshot is secure, so this also shows that absence is reported ahead of
    // secureField.
    EXPECT_EQ(FocusSafety::evaluate(std::nullopt, secure), FocusDecision(FocusSafetyReason::missingSnapshot));
    EXPECT_EQ(FocusSafety::evaluate(field(), std::nullopt), FocusDecision(FocusSafetyReason::missingSnapshot));
    EXPECT_EQ(FocusSafety::evaluate(std::nullopt, std::nullopt).allowed, false);
}

TEST(FocusSafety, ReasonJson) {
    for (auto reason : allCases<FocusSafetyReason>()) {
        const auto value = toJson(reason);
        EXPECT_EQ(value, JsonValue(std::string(rawValue(reason))));
        EXPECT_EQ(focusSafetyReasonFromJson(value), reason);
    }
    EXPECT_EQ(allCases<FocusSafetyReason>().size(), 7u);
    // Decoding is case-sensitive and takes text only, so a number is refused even where it could
    // match an enum value.
    EXPECT_THROW(focusSafetyReasonFromJson(JsonValue("Safe")), JsonDecodingError);
    EXPECT_THROW(focusSafetyReasonFromJson(JsonValue(0)), JsonDecodingError);
}

}  // namespace
