/*
 * Fixes the JSON form of SonioxLiveSession::Timing without opening a session: the exact text it
 * encodes to, the way back, and the inputs that decoding must refuse. Encoding goes through
 * ordered_json, because plain nlohmann::json sorts its keys and would hide the order of the
 * members.
 */
#include "Hushwright/Recognition/SonioxLiveSession.h"

#include <gtest/gtest.h>

namespace {

using Hushwright::SonioxLiveSession;

TEST(SonioxTiming, EncodesMembersInOrderAndLeavesOutAbsentTimes) {
    // In a fresh value the seven optional members are absent and are left out, not written as
    // null; the counters still appear as 0.
    SonioxLiveSession::Timing initial;
    EXPECT_EQ(nlohmann::ordered_json(initial).dump(),
              R"({"audioSentMs":0,"frames":0,"serverFinalMs":0,"serverTotalMs":0,"outcome":"open"})");

    // Designated initialisers have to follow the order of declaration, so this list also shows the
    // order expected in the text below.
    SonioxLiveSession::Timing full{.connected = 12,
                                   .firstResponse = 40,
                                   .released = 3000,
                                   .endSent = 3001,
                                   .finished = 3200,
                                   .audioSentMs = 2900,
                                   .frames = 29,
                                   .serverFinalMs = 2800,
                                   .serverTotalMs = 2900,
                                   .serverFinalAtRelease = 2500,
                                   .serverTotalAtRelease = 2600,
                                   .outcome = "ok"};
    const auto text = nlohmann::ordered_json(full).dump();
    EXPECT_EQ(text,
              R"({"connected":12,"firstResponse":40,"released":3000,"endSent":3001,"finished":3200,)"
              R"("audioSentMs":2900,"frames":29,"serverFinalMs":2800,"serverTotalMs":2900,)"
              R"("serverFinalAtRelease":2500,"serverTotalAtRelease":2600,"outcome":"ok"})");
    EXPECT_EQ(nlohmann::ordered_json::parse(text).get<SonioxLiveSession::Timing>(), full);
    // Plain json holds the keys sorted, so this also shows that members are read by name and not
    // by position.
    EXPECT_EQ(nlohmann::json::parse(text).get<SonioxLiveSession::Timing>(), full);
}

TEST(SonioxTiming, DecodingReadsALogLineAndRejectsMissingOrMistypedMembers) {
    // A log line carries two more members, which are ignored.
    auto line = nlohmann::json::parse(
        R"({"released":5,"audioSentMs":1,"frames":2,"serverFinalMs":3,"serverTotalMs":4,"outcome":"timedOut","fallback":true,"at":"2026-01-01T00:00:00Z"})");
    auto t = line.get<SonioxLiveSession::Timing>();
    EXPECT_EQ(t.released, 5);
    EXPECT_FALSE(t.connected.has_value());
    EXPECT_EQ(t.outcome, "timedOut");

    // Each text breaks one rule. An optional time may be missing, but if present it must be a
    // whole number: 1.5 is refused, not cut to 1. An array is not accepted in place of an object.
    const std::vector<std::string> bad = {
        R"({"frames":2,"serverFinalMs":3,"serverTotalMs":4,"outcome":"ok"})",                       // no audioSentMs
        R"({"audioSentMs":1,"frames":2,"serverFinalMs":3,"serverTotalMs":4})",                       // no outcome
        R"({"audioSentMs":"1","frames":2,"serverFinalMs":3,"serverTotalMs":4,"outcome":"ok"})",      // text number
        R"({"connected":1.5,"audioSentMs":1,"frames":2,"serverFinalMs":3,"serverTotalMs":4,"outcome":"ok"})",
        R"([1,2])",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        // All the texts are valid JSON, so parse() succeeds and the exception comes from get().
        // The base class is expected because a missing member and a wrong type raise different
        // exceptions derived from it.
        EXPECT_THROW(nlohmann::json::parse(text).get<SonioxLiveSession::Timing>(), nlohmann::json::exception);
    }
}

}  // namespace
