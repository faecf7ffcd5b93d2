/*
 * Checks the gate that decides whether a session token is still the live one. begin() hands out a
 * token with the next generation and makes it current; cancel(), a later begin() or a successful
 * consume() ends it. Every gate test builds its own gate, so generations start again at 1.
 */
#include "VoiceCore/SessionGate.h"

#include <gtest/gtest.h>

using namespace VoiceCore;

TEST(SessionGateTest, NewGateAcceptsNothing) {
    SessionGate gate;
    EXPECT_FALSE(gate.current());
    EXPECT_FALSE(gate.accepts(SessionToken{0}));
    EXPECT_FALSE(gate.accepts(SessionToken{1}));
    EXPECT_FALSE(gate.consume(SessionToken{0}));
}

TEST(SessionGateTest, CancelRefusesOldTokenAndNeverReusesGenerations) {
    SessionGate gate;
    const auto first = gate.begin();
    EXPECT_EQ(first.generation, 1u);
    EXPECT_TRUE(gate.accepts(first));
    gate.cancel();
    EXPECT_FALSE(gate.accepts(first));
    EXPECT_EQ(gate.begin().generation, 2u);
}

TEST(SessionGateTest, LaterBeginSupersedesEarlierToken) {
    SessionGate gate;
    const auto first = gate.begin();
    const auto second = gate.begin();
    EXPECT_FALSE(gate.accepts(first));
    EXPECT_TRUE(gate.accepts(second));
    EXPECT_EQ(gate.current(), second);
}

TEST(SessionGateTest, ConsumeSucceedsOnce) {
    SessionGate gate;
    const auto stale = gate.begin();
    const auto token = gate.begin();
    // A refused consume must leave the live token in place, as the next check shows.
    EXPECT_FALSE(gate.consume(stale));
    EXPECT_TRUE(gate.accepts(token));
    EXPECT_TRUE(gate.consume(token));
    EXPECT_FALSE(gate.consume(token));
    EXPECT_FALSE(gate.accepts(token));
    // Generations 1 and 2 went to stale and token, and consuming frees no number, so the next is
    // 3.
    EXPECT_EQ(gate.begin().generation, 3u);
}

TEST(SessionGateTest, TokenJson) {
    EXPECT_EQ(json::dump(SessionToken{42}.toJSON()), R"({"generation":42})");
    // The largest unsigned 64-bit value must survive, which a detour through a signed integer or a
    // double would not allow.
    EXPECT_EQ(SessionToken::fromJSON(json::parse(R"({"generation":18446744073709551615})")).generation,
              UINT64_MAX);
    EXPECT_THROW(SessionToken::fromJSON(json::parse(R"({"generation":-1})")), JsonDecodingError);
    EXPECT_THROW(SessionToken::fromJSON(json::parse(R"({})")), JsonDecodingError);
    EXPECT_EQ(std::hash<SessionToken>{}(SessionToken{7}), std::hash<SessionToken>{}(SessionToken{7}));
}
