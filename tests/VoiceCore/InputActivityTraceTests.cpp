/*
 * Checks a log of input events that tells a caller what happened since an earlier snapshot. record
 * numbers the events and raises the epoch when one invalidates; snapshot returns both numbers, and
 * report lists the held observations that came after a given snapshot. Storage is a ring of 64, so
 * report also says whether something the caller needed has been overwritten. Consecutive scrolls
 * share one entry and so cannot push out the rest. The JSON form is strict on reading.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VoiceCore/InputActivityTrace.h"

using namespace VoiceCore;

namespace {

using Kind = InputActivityObservation::Kind;
using Origin = InputActivityObservation::Origin;

std::vector<std::uint64_t> sequences(const InputActivityReport& report) {
    std::vector<std::uint64_t> out;
    for (const auto& o : report.observations) out.push_back(o.sequence);
    return out;
}

// Both ends are included, so range(7, 70) has 64 entries, a full ring.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (auto i = first; i <= last; ++i) out.push_back(i);
    return out;
}

TEST(InputActivityTrace, FreshTraceReportsNothing) {
    InputActivityTrace trace;
    const auto report = trace.report({0, 0});
    EXPECT_EQ(report.current, (InputActivitySnapshot{0, 0}));
    EXPECT_TRUE(report.observations.empty());
    EXPECT_FALSE(report.truncated);
}

TEST(InputActivityTrace, ClassifiesEveryKind) {
    struct Case {
        Kind kind;
        bool recordingKey;
        bool invalidates;
    };
    // A key down invalidates unless it is flagged as the recording key; for foregroundChanged the
    // flag makes no difference. Key up, modifier, mouse and scroll events get a number but leave
    // the epoch alone, so a caller comparing epochs does not notice them.
    const Case cases[] = {
        {Kind::keyDown, false, true},           {Kind::keyDown, true, false},
        {Kind::keyUp, false, false},            {Kind::modifiersChanged, false, false},
        {Kind::mouseDown, false, false},        {Kind::ownUIInteraction, false, false},
        {Kind::scroll, false, false},           {Kind::foregroundChanged, false, true},
        {Kind::foregroundChanged, true, true},  {Kind::monitorStarted, false, true},
        {Kind::monitorReplaced, false, true},   {Kind::monitorStopped, false, true},
        {Kind::tapInterrupted, false, true},
    };
    for (const auto& c : cases) {
        // The origin is stored but has no say in invalidation: each row expects one outcome for
        // all four.
        for (Origin origin : {Origin::ownProcess, Origin::otherProcess, Origin::ownUI, Origin::monitor}) {
            InputActivityTrace trace;
            trace.record(c.kind, origin, c.recordingKey);
            const auto snap = trace.snapshot();
            EXPECT_EQ(snap.sequence, 1u) << rawValue(c.kind);
            EXPECT_EQ(snap.epoch, c.invalidates ? 1u : 0u) << rawValue(c.kind) << " " << rawValue(origin);
            const auto report = trace.report({0, 0});
            ASSERT_EQ(report.observations.size(), 1u);
            EXPECT_EQ(report.observations[0],
                      (InputActivityObservation{1, snap.epoch, c.kind, origin, c.recordingKey, c.invalidates}));
        }
    }
}

TEST(InputActivityTrace, ScrollRunsShareOneSlot) {
    InputActivityTrace trace;
    trace.record(Kind::keyDown, Origin::otherProcess, false);  // epoch 1, seq 1
    trace.record(Kind::scroll, Origin::hardwareOrUnknown, false);
    trace.record(Kind::scroll, Origin::otherProcess, false);
    trace.record(Kind::scroll, Origin::ownProcess, false);
    // Epoch comes first, then sequence. The three scrolls used up only number 2, so the sequence
    // is 2 and not 4.
    EXPECT_EQ(trace.snapshot(), (InputActivitySnapshot{1, 2}));
    auto report = trace.report({0, 0});
    ASSERT_EQ(report.observations.size(), 2u);
    // The newest scroll took over the first one's number.
    EXPECT_EQ(report.observations[1], (InputActivityObservation{2, 1, Kind::scroll, Origin::ownProcess, false, false}));
    EXPECT_FALSE(report.truncated);

    // Another kind ends the run: keyUp takes 3, the next scroll opens a new entry as 4, and the
    // one after replaces it. Replaced scrolls do not count as lost, so the report is not
    // truncated.
    trace.record(Kind::keyUp, Origin::otherProcess, false);
    trace.record(Kind::scroll, Origin::otherProcess, false);
    trace.record(Kind::scroll, Origin::otherProcess, false);
    report = trace.report({0, 0});
    EXPECT_EQ(sequences(report), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_FALSE(report.truncated);
}

TEST(InputActivityTrace, ScrollReplacementCarriesTheCurrentEpoch) {
    InputActivityTrace trace;
    trace.record(Kind::scroll, Origin::otherProcess, false);
    trace.record(Kind::foregroundChanged, Origin::otherProcess, false);
    trace.record(Kind::scroll, Origin::otherProcess, false);
    trace.record(Kind::tapInterrupted, Origin::monitor, false);
    trace.record(Kind::scroll, Origin::otherProcess, false);
    trace.record(Kind::scroll, Origin::otherProcess, false);
    const auto report = trace.report({0, 0});
    ASSERT_EQ(report.observations.size(), 5u);
    EXPECT_EQ(report.observations.back().sequence, 5u);
    // foregroundChanged and tapInterrupted each raised the epoch before this last run of scrolls
    // began, and the replacing scroll keeps that value of 2.
    EXPECT_EQ(report.observations.back().epoch, 2u);
}

TEST(InputActivityTrace, RingKeepsTheNewest64AcrossTheWrap) {
    InputActivityTrace trace;
    InputActivitySnapshot afterTenth;
    for (int i = 1; i <= 70; ++i) {
        // Odd steps are key downs that raise the epoch and even ones mouse downs that do not, so
        // 70 records end at epoch 35.
        trace.record(i % 2 ? Kind::keyDown : Kind::mouseDown, Origin::otherProcess, false);
        if (i == 10) afterTenth = trace.snapshot();
    }
    EXPECT_EQ(trace.heldCount(), InputActivityTrace::capacity);

    struct Case {
        InputActivitySnapshot since;
        std::vector<std::uint64_t> sequences;
        bool truncated;
    };
    // Selection goes by the sequence; the epoch in since is only echoed back. The first number
    // needed is since.sequence + 1, and truncated means it is no longer held: with 7 to 70 in the
    // ring, 6 needs 7 and loses nothing, while 5 needs 6, which is gone. A since beyond 70 gives
    // no observations and counts as truncated. At UINT64_MAX, adding 1 would wrap to 0, so that
    // row covers the overflow.
    const Case cases[] = {
        {{0, 0}, range(7, 70), true},       // 70 handed out, 64 held
        {afterTenth, range(11, 70), false},  // 60 handed out, 64 held
        {{0, 6}, range(7, 70), false},       // exactly the held ones
        {{0, 5}, range(7, 70), true},        // one lost
        {trace.snapshot(), {}, false},
        {{0, 71}, {}, true},                  // a capture ahead of the trace
        {{0, UINT64_MAX}, {}, true},
    };
    for (const auto& c : cases) {
        const auto report = trace.report(c.since);
        EXPECT_EQ(sequences(report), c.sequences) << c.since.sequence;
        EXPECT_EQ(report.truncated, c.truncated) << c.since.sequence;
        EXPECT_EQ(report.capture, c.since);
        EXPECT_EQ(report.current, (InputActivitySnapshot{35, 70}));
    }

    // Keep going through several more laps of the ring: still the newest 64 in order.
    for (int i = 71; i <= 200; ++i) trace.record(Kind::keyUp, Origin::otherProcess, false);
    // With 200 recorded and 64 held, the oldest is 200 - 64 + 1 = 137.
    EXPECT_EQ(sequences(trace.report({0, 0})), range(137, 200));
    EXPECT_EQ(trace.report({0, 0}).observations.front().kind, Kind::keyUp);
}

TEST(InputActivityTrace, ScrollReplacementAtAFullRing) {
    InputActivityTrace trace;
    for (int i = 0; i < 63; ++i) trace.record(Kind::keyUp, Origin::otherProcess, false);
    trace.record(Kind::scroll, Origin::otherProcess, false);  // 64th, ring full
    // These five overwrite entry 64 in place. Were they appended, numbers 1 to 5 would drop out of
    // the full ring.
    for (int i = 0; i < 5; ++i) trace.record(Kind::scroll, Origin::otherProcess, false);
    const auto report = trace.report({0, 0});
    EXPECT_EQ(sequences(report), range(1, 64));
    EXPECT_FALSE(report.truncated);
    // A different kind needs a new entry, 65, and that evicts number 1.
    trace.record(Kind::keyUp, Origin::otherProcess, false);
    EXPECT_EQ(sequences(trace.report({0, 0})), range(2, 65));
}

TEST(InputActivityTrace, ReportDoesNotChangeTheTrace) {
    InputActivityTrace trace;
    trace.record(Kind::keyDown, Origin::otherProcess, false);
    const auto before = trace.report({0, 0});
    EXPECT_EQ(trace.report({0, 0}), before);
    EXPECT_EQ(trace.snapshot(), (InputActivitySnapshot{1, 1}));
}

TEST(InputActivityPolicy, OnlyForeignKeyDownsInvalidate) {
    using E = InputActivityPolicy::Event;
    // For these four the flag is irrelevant; for keyDown it reverses the answer, just as
    // recordingKey does in the trace.
    for (E e : {E::keyUp, E::modifiersChanged, E::mouseDown, E::scroll})
        for (bool flag : {false, true}) EXPECT_FALSE(InputActivityPolicy::invalidatesInput(e, flag));
    EXPECT_TRUE(InputActivityPolicy::invalidatesInput(E::keyDown, false));
    EXPECT_FALSE(InputActivityPolicy::invalidatesInput(E::keyDown, true));
}

TEST(InputActivityJson, ReportRoundTripsWithEveryKeyPresent) {
    InputActivityTrace trace;
    trace.record(Kind::keyDown, Origin::hardwareOrUnknown, true);
    trace.record(Kind::foregroundChanged, Origin::ownUI, false);
    const auto report = trace.report({0, 0});
    const auto text = json::dump(report.toJSON());
    // Comparing the exact text also fixes the key order and the spelling of enum values. The
    // recording key leaves the epoch at 0; the foreground change raises it to 1, and its own
    // observation already carries the raised value.
    EXPECT_EQ(text,
              R"({"capture":{"epoch":0,"sequence":0},"current":{"epoch":1,"sequence":2},"observations":[)"
              R"({"sequence":1,"epoch":0,"kind":"keyDown","origin":"hardwareOrUnknown","recordingKeyEvent":true,"invalidated":false},)"
              R"({"sequence":2,"epoch":1,"kind":"foregroundChanged","origin":"ownUI","recordingKeyEvent":false,"invalidated":true}],)"
              R"("truncated":false})");
    EXPECT_EQ(InputActivityReport::fromJSON(json::parse(text)), report);
}

TEST(InputActivityJson, DecodingRefusesIncompleteOrUnknown) {
    const char* obs = R"({"sequence":1,"epoch":0,"kind":"keyDown","origin":"monitor","recordingKeyEvent":false,"invalidated":false})";
    EXPECT_NO_THROW(InputActivityObservation::fromJSON(json::parse(obs)));
    // Each text departs from the accepted one in a single place: letter case of the kind, an
    // unknown origin, a missing key, a negative sequence and a fractional one. The missing flag is
    // refused, not read as false.
    const char* bad[] = {
        R"({"sequence":1,"epoch":0,"kind":"KeyDown","origin":"monitor","recordingKeyEvent":false,"invalidated":false})",
        R"({"sequence":1,"epoch":0,"kind":"keyDown","origin":"elsewhere","recordingKeyEvent":false,"invalidated":false})",
        R"({"sequence":1,"epoch":0,"kind":"keyDown","origin":"monitor","invalidated":false})",
        R"({"sequence":-1,"epoch":0,"kind":"keyDown","origin":"monitor","recordingKeyEvent":false,"invalidated":false})",
        R"({"sequence":1.5,"epoch":0,"kind":"keyDown","origin":"monitor","recordingKeyEvent":false,"invalidated":false})",
    };
    for (const char* text : bad)
        EXPECT_THROW(InputActivityObservation::fromJSON(json::parse(text)), JsonDecodingError) << text;

    try {
        InputActivityReport::fromJSON(json::parse(R"({"capture":{"epoch":0},"current":{"epoch":0,"sequence":0},"observations":[],"truncated":false})"));
        FAIL();
    } catch (const JsonDecodingError& e) {
        // Nested keys are joined with a dot, so the path leads to the absent key inside capture.
        EXPECT_EQ(e.path(), "capture.sequence");
    }
    EXPECT_THROW(InputActivityReport::fromJSON(json::parse(R"({"capture":{"epoch":0,"sequence":0},"current":{"epoch":0,"sequence":0},"observations":[]})")),
                 JsonDecodingError);
}

}  // namespace
