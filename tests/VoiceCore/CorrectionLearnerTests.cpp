/*
 * Exercises the path from a user's edit to a learned dictionary entry. A pair of texts is cut down
 * to one changed term, which is counted under a normalized reading key against distinct record
 * ids, and the third such id yields a DictionaryEntry. Conflicts and suppression block that path,
 * while retracting a record lowers the count again. The learner is stateful, so within a test the
 * order of observe, retract and suppress calls decides the expected counts. JSON checks cover
 * saving and restoring that state.
 */
#include "VoiceCore/CorrectionLearner.h"

#include <gtest/gtest.h>

using namespace VoiceCore;

namespace {

// n counts copies of piece, not bytes: forty copies of a kanji are 40 characters but 120 bytes in
// UTF-8, which is what the length limit tests rely on.
std::string repeated(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(CorrectionLearner, CutsOutTheChangedTerm) {
    struct Case {
        std::string original, corrected;
        // Empty means the pair must yield no candidate at all.
        std::optional<CorrectionCandidate> expected;
    };
    // These sit on both sides of the length limit: a 40-character term is still accepted, one of
    // 41 is refused.
    const std::string long40 = repeated("x", 40), long41 = repeated("x", 41);
    // The term is wider than the bare difference. For "recieve" and "receive" the shared ends are
    // "rec" and "ve", leaving only "ie" against "ei", yet the whole word is expected. A pair such
    // as "abc" and "abXc", where one side has nothing in the changed place, expects none, and so
    // does a change of digits on both sides.
    const Case cases[] = {
        {"今日はいい転機です", "今日はいい天気です", CorrectionCandidate{"転機", "天気"}},
        {"I like teh cat", "I like the cat", CorrectionCandidate{"teh", "the"}},
        {"recieve", "receive", CorrectionCandidate{"recieve", "receive"}},
        {"please recieve it", "please receive it", CorrectionCandidate{"recieve", "receive"}},
        {"teh", "the", CorrectionCandidate{"teh", "the"}},
        {"say e.g now", "say i.e now", CorrectionCandidate{"e.g", "i.e"}},
        {"Hushrite", "Hushwright", CorrectionCandidate{"Hushrite", "Hushwright"}},
        {"abc", "abXc", std::nullopt},
        {"abXc", "abc", std::nullopt},
        {"午後3時", "午後4時", std::nullopt},
        {"at 13 o'clock", "at 14 o'clock", std::nullopt},
        {"I like teh cat", "I like the dog", std::nullopt},     // across a space
        {"a b", "a c", std::nullopt},                            // one character
        {"x " + long40 + " y", "x " + long40 + "z y", std::nullopt}, // 41 characters
        {"x " + repeated("x", 39) + "a y", "x " + long40 + " y", CorrectionCandidate{repeated("x", 39) + "a", long40}},
        {"x " + long41 + " y", "x " + repeated("x", 40) + "a y", std::nullopt},
        {"use NET now", "use .NET now", std::nullopt},
        {"the US. is", "the U.S. is", std::nullopt},
        {"C+ code", "C# code", std::nullopt},
        {"same", "same", std::nullopt},
        {"", "text", std::nullopt},
        // Canonically equal characters count as equal: only the second word changed.
        {"caf\xC3\xA9 teh", "cafe\xCC\x81 the", CorrectionCandidate{"teh", "the"}},
        {"caf\xC3\xA9", "cafe\xCC\x81", std::nullopt},  // the same word in two spellings
        // The word is widened when either side continues it: here only the corrected text does.
        {"abc漢", "abcd", CorrectionCandidate{"abc漢", "abcd"}},
        // Digits on one side only are a term, not a corrected number.
        {"abc12", "abcxy", CorrectionCandidate{"abc12", "abcxy"}},
        {"abcxy", "abc12", CorrectionCandidate{"abcxy", "abc12"}},
        // Bytes that are not UTF-8 on either side: no candidate (not one holding U+FFFD).
        {"t\xFFh", "the", std::nullopt},
        {"teh", "t\xFF\xFE", std::nullopt},
        {"I like t\xC3h cat", "I like the cat", std::nullopt},
    };
    // The optionals are compared whole, so an unexpected candidate fails just as a missing or
    // wrong one does. The original text is printed to identify the failing row.
    for (const auto& c : cases) EXPECT_EQ(CorrectionLearner::candidate(c.original, c.corrected), c.expected) << c.original;

    // One character above the limit of 100,000. It is tried on either side because a single
    // overlong text is enough to refuse the pair.
    const std::string huge = repeated("a", 100001);
    EXPECT_FALSE(CorrectionLearner::candidate(huge, "teh"));
    EXPECT_FALSE(CorrectionLearner::candidate("teh", huge));
    // 100,000 characters are still worked on.
    const std::string limit = repeated("a", 99996) + " teh";
    // 99,996 letters plus the four characters of " teh" make exactly 100,000. The parentheses
    // around the expected value keep the macro from splitting it at the comma inside the braces.
    EXPECT_EQ(CorrectionLearner::candidate(limit, repeated("a", 99996) + " the"), (CorrectionCandidate{"teh", "the"}));
}

TEST(CorrectionLearner, SafeTerms) {
    struct Case {
        std::string term;
        bool safe;
    };
    // A dot is accepted between two letters, as in "e.g" and "é.x", but not at either end,
    // doubled, or before a digit. Digits pass beside letters ("Qwen3") but not alone ("12"). The
    // escaped bytes are a zero-width space and an ideographic space; the latter literal is split
    // before "b" because a hex escape would otherwise take that letter as another digit.
    const Case cases[] = {
        {"e.g", true},  {"天気", true},    {"teh", true},        {"Qwen3", true},   {"ab", true},
        {"a", false},   {".NET", false},   {"U.S.", false},      {"C#", false},     {"a b", false},
        {"12", false},  {"a_b", false},    {"a.1", false},       {"a\tb", false},   {"ab\xE2\x80\x8B", false},
        {"a..b", false}, {"a\xE3\x80\x80" "b", false}, {"é.x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(CorrectionLearner::isSafeTerm(c.term), c.safe) << c.term;
    // The limit counts characters: 40 of these take 120 bytes and still pass.
    EXPECT_TRUE(CorrectionLearner::isSafeTerm(repeated("語", 40)));
    EXPECT_FALSE(CorrectionLearner::isSafeTerm(repeated("語", 41)));
}

// The key trims outer whitespace, lowercases and composes accents, so spellings that differ only
// in those ways share one evidence slot.
TEST(CorrectionLearner, ReadingKeys) {
    EXPECT_EQ(CorrectionLearner::readingKey(" Teh \n"), "teh");
    EXPECT_EQ(CorrectionLearner::readingKey("TEH"), "teh");
    EXPECT_EQ(CorrectionLearner::readingKey("転機"), "転機");
    EXPECT_EQ(CorrectionLearner::readingKey("ｶﾀｶﾅ"), "ｶﾀｶﾅ"); // width is left alone
    EXPECT_EQ(CorrectionLearner::readingKey("Café"), "café");
    EXPECT_EQ(CorrectionLearner::readingKey("Cafe\xCC\x81"), "caf\xC3\xA9");  // composed
}

TEST(CorrectionLearner, BothSpellingsOfAnAccentedTermAreOne) {
    // The same visible word in five and in six bytes: é as one code point, or as e followed by a
    // combining acute accent. A plain byte comparison would treat them as two terms.
    const std::string composed = "caf\xC3\xA9", decomposed = "cafe\xCC\x81";
    CorrectionLearner learner;
    // The reading in both spellings: one key, proposed at the third record.
    learner.observe("un " + decomposed + " noir", "un caffè noir", UUID::random());
    learner.observe("un " + composed + " noir", "un caffè noir", UUID::random());
    // Three different record ids are needed for a proposal, so it can only appear here if the two
    // spellings were added to one count.
    EXPECT_TRUE(learner.observe("un " + decomposed + " noir", "un caffè noir", UUID::random()));
    EXPECT_EQ(learner.evidence().size(), 1u);
    EXPECT_EQ(learner.count(composed, "caffè"), 3);

    // The replacement in both spellings is no conflict.
    CorrectionLearner replacements;
    // Now the accent forms vary in the replacement. If they were compared byte for byte, the
    // second call would mark the reading as conflicted and the count would drop to 0.
    replacements.observe("teh", composed, UUID::random());
    replacements.observe("teh", decomposed, UUID::random());
    EXPECT_FALSE(replacements.isConflicted("teh"));
    EXPECT_EQ(replacements.count("teh", composed), 2);
    EXPECT_EQ(replacements.count("teh", decomposed), 2);

    // Suppressing one spelling suppresses the other.
    CorrectionLearner suppressed;
    suppressed.suppress(composed);
    EXPECT_TRUE(suppressed.isSuppressed(decomposed));
    // Three fresh ids would normally bring a proposal on the last pass, so the empty results show
    // that suppression holds for the other spelling too.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(suppressed.observe(decomposed, "caffè", UUID::random()));

    // A stored learner written with a decomposed key finds it under the composed one.
    const auto stored = CorrectionLearner::fromJSON(
        json::parse(R"({"evidence":{},"suppressedReadings":[")" + decomposed + R"("]})"));
    // Keys are normalized on loading as well; otherwise a stored decomposed reading could never
    // match a lookup, which uses the composed key.
    EXPECT_TRUE(stored.isSuppressed(composed));
}

TEST(CorrectionLearner, ProposesOnceAtTheThirdRecord) {
    const UUID r1 = UUID::random(), r2 = UUID::random(), r3 = UUID::random(), r4 = UUID::random(),
               r5 = UUID::random();
    CorrectionLearner learner;
    // A step runs one action, then checks whether it proposed an entry and what the count is
    // afterwards. Steps share one learner, so reordering rows changes the expected numbers.
    struct Step {
        const char* what;
        std::function<std::optional<DictionaryEntry>()> run;
        bool proposes;
        int count;
    };
    // Returns a deferred call: nothing is observed until the loop runs the step. The learner is
    // captured by reference so that the steps build on one another.
    auto observe = [&](const UUID& id) {
        return [&learner, id] { return learner.observe("I like teh cat", "I like the cat", id); };
    };
    // Retracting gives no entry, so it returns an empty optional to fit the same step signature as
    // observe.
    auto retract = [&](const UUID& id) {
        return [&learner, id]() -> std::optional<DictionaryEntry> {
            learner.retract(id);
            return std::nullopt;
        };
    };
    // Repeating r1 leaves the count at 1, since ids are counted once. The third id proposes and
    // the fourth does not. Going from 4 back to 3 and up again stays silent, but falling to 2 and
    // returning to 3 with r5 proposes anew.
    const Step steps[] = {
        {"r1", observe(r1), false, 1},
        {"r1 again", observe(r1), false, 1},
        {"r1 third time", observe(r1), false, 1},
        {"r2", observe(r2), false, 2},
        {"r3", observe(r3), true, 3},
        {"r4", observe(r4), false, 4},
        {"retract r4", retract(r4), false, 3},
        {"r4 again", observe(r4), false, 4},
        {"retract r4", retract(r4), false, 3},
        {"retract r3", retract(r3), false, 2},
        {"r5", observe(r5), true, 3},
        {"retract everything", [&]() -> std::optional<DictionaryEntry> {
             // These are the ids still held at this point; r3 and r4 were retracted by earlier
             // steps.
             for (const auto& id : {r1, r2, r5}) learner.retract(id);
             return std::nullopt;
         }, false, 0},
    };
    for (const auto& step : steps) {
        auto entry = step.run();
        EXPECT_EQ(entry.has_value(), step.proposes) << step.what;
        EXPECT_EQ(learner.count("teh", "the"), step.count) << step.what;
        if (entry) {
            EXPECT_EQ(entry->reading, "teh");
            EXPECT_EQ(entry->replacement, "the");
            EXPECT_EQ(entry->category, "自動学習");
            EXPECT_TRUE(entry->enabled);
            EXPECT_EQ(entry->origin, DictionaryOrigin::learned);
        }
    }
    // Evidence is never deleted, not even when empty.
    ASSERT_EQ(learner.evidence().count("teh"), 1u);
    EXPECT_TRUE(learner.evidence().at("teh").recordIDs.empty());
}

// Case variants add up under one key, while the proposed entry shows the reading as it was first
// observed.
TEST(CorrectionLearner, KeepsTheFirstSeenSpelling) {
    CorrectionLearner learner;
    learner.observe("Teh", "the", UUID::random());
    learner.observe("teh", "the", UUID::random());
    auto entry = learner.observe("TEH", "the", UUID::random());
    EXPECT_EQ(learner.evidence().size(), 1u);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->reading, "Teh");
    EXPECT_EQ(learner.count("TEH", "the"), 3);
    EXPECT_EQ(learner.count("teh", "The"), 0); // the replacement is compared exactly
    // Distinct ids for distinct proposals.
    CorrectionLearner other = learner;
    // Works on a copy, so the first learner keeps its three records. Removing one id drops the
    // copy to 2, and the next new record takes it back to 3 and proposes again.
    other.retract(*learner.evidence().at("teh").recordIDs.begin());
    auto again = other.observe("teh", "the", UUID::random());
    ASSERT_TRUE(again);
    // Both entries carry the same term, so only the id can tell the two proposals apart.
    EXPECT_NE(again->id, entry->id);
}

// A second replacement for one reading makes it conflicted. From then on its counts read 0 and no
// further record proposes it.
TEST(CorrectionLearner, ConflictsAreFinal) {
    CorrectionLearner learner;
    const UUID r1 = UUID::random(), r2 = UUID::random();
    learner.observe("teh", "the", r1);
    learner.observe("teh", "then", r2);
    EXPECT_TRUE(learner.isConflicted("teh"));
    EXPECT_TRUE(learner.isConflicted(" TEH"));
    EXPECT_EQ(learner.count("teh", "the"), 0);
    EXPECT_EQ(learner.count("teh", "then"), 0);
    EXPECT_EQ(learner.evidence().at("teh").recordIDs, std::set<UUID>{r1}); // the conflicting record is not added
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(learner.observe("teh", "the", UUID::random()));
    // Removing the record behind the first replacement does not lift the conflict.
    learner.retract(r1);
    EXPECT_TRUE(learner.isConflicted("teh"));
    EXPECT_FALSE(learner.isConflicted("recieve"));

    // Three more conflicts, created out of order and with the capitalized spelling first. The
    // result lists first-seen spellings in byte order: "Abc", "Zed", "teh", "Äpfel". Sorting by
    // the lowercase keys would have put "teh" before "Zed".
    learner.observe("Zed", "zee", UUID::random());
    learner.observe("zed", "zet", UUID::random());
    learner.observe("Äpfel", "Apfel", UUID::random());
    learner.observe("äpfel", "Apfl", UUID::random());
    learner.observe("Abc", "Abd", UUID::random());
    learner.observe("abc", "abe", UUID::random());
    EXPECT_EQ(learner.conflictedReadings(), (std::vector<std::string>{"Abc", "Zed", "teh", "Äpfel"}));
}

TEST(CorrectionLearner, SuppressionIgnoresTheTermForGood) {
    CorrectionLearner learner;
    learner.observe("teh", "the", UUID::random());
    learner.observe("teh", "the", UUID::random());
    learner.suppress("  TEH \n");
    EXPECT_TRUE(learner.isSuppressed("teh"));
    // This is the third distinct record and would have proposed the entry without the suppression.
    EXPECT_FALSE(learner.observe("teh", "the", UUID::random()));
    EXPECT_EQ(learner.count("teh", "the"), 0);
    EXPECT_EQ(learner.evidence().at("teh").recordIDs.size(), 2u); // kept, but ignored

    DictionaryEntry entry;
    entry.reading = "Recieve";
    entry.replacement = "receive";
    // The overload for an entry suppresses by its reading, normalized like the plain string form.
    learner.suppress(entry);
    EXPECT_TRUE(learner.isSuppressed("recieve"));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(learner.observe("recieve", "receive", UUID::random()));
    // Observations of a reading suppressed beforehand leave no evidence behind, unlike "teh"
    // above, whose records predate the suppression.
    EXPECT_FALSE(learner.evidence().count("recieve"));
}

TEST(CorrectionLearner, JSONRoundTrip) {
    CorrectionLearner learner;
    // A fixed id, because the encoded evidence is compared below as exact text.
    const UUID r1 = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    learner.observe("teh", "the", r1);
    learner.observe("転機", "天気", r1);
    // A different replacement for the same reading, so the round trip also carries a conflicted
    // item.
    learner.observe("転機", "電気", UUID::random());
    learner.suppress("Recieve");
    const JsonValue encoded = learner.toJSON();
    // Compares the dumped text, which pins the member names and their order as well as the values.
    // One record is below the threshold, hence hasEmitted is false.
    EXPECT_EQ(json::dump(encoded["evidence"]["teh"]),
              R"({"reading":"teh","replacement":"the","recordIDs":["E621E1F8-C36C-495A-93FC-0C247A3E6E5F"],"hasConflict":false,"hasEmitted":false})");
    EXPECT_EQ(encoded["suppressedReadings"], JsonValue::array({"recieve"}));
    // Goes through text and back, so equality covers parsing as well as the in-memory conversion.
    EXPECT_EQ(CorrectionLearner::fromJSON(json::parse(json::dump(encoded))), learner);
    EXPECT_EQ(CorrectionLearner::fromJSON(json::parse(R"({"evidence":{},"suppressedReadings":[]})")), CorrectionLearner());

    const std::string evidence =
        R"({"reading":"teh","replacement":"the","recordIDs":["E621E1F8-C36C-495A-93FC-0C247A3E6E5F"],"hasConflict":false,"hasEmitted":false})";
    // Well-formed JSON with the wrong shape: a missing member, a wrong container, a non-string
    // reading, an id that is no UUID, or a number where a boolean belongs. Decoding must throw
    // instead of filling in defaults.
    for (std::string bad : {
             std::string(R"({"evidence":{}})"),
             std::string(R"({"suppressedReadings":[]})"),
             std::string(R"([])"),
             std::string(R"({"evidence":[],"suppressedReadings":[]})"),
             std::string(R"({"evidence":{},"suppressedReadings":[1]})"),
             std::string(R"({"evidence":{"teh":{"reading":"teh","replacement":"the","recordIDs":[],"hasConflict":false}},"suppressedReadings":[]})"),
             std::string(R"({"evidence":{"teh":{"reading":"teh","replacement":"the","recordIDs":["nope"],"hasConflict":false,"hasEmitted":false}},"suppressedReadings":[]})"),
             std::string(R"({"evidence":{"teh":{"reading":"teh","replacement":"the","recordIDs":[1],"hasConflict":false,"hasEmitted":false}},"suppressedReadings":[]})"),
             std::string(R"({"evidence":{"teh":{"reading":"teh","replacement":"the","recordIDs":[],"hasConflict":0,"hasEmitted":false}},"suppressedReadings":[]})"),
         }) {
        EXPECT_THROW(CorrectionLearner::fromJSON(json::parse(bad)), JsonDecodingError) << bad;
    }
    // The counterpart to the rejected inputs: a complete evidence item in the same layout is
    // accepted.
    EXPECT_NO_THROW(CorrectionLearner::fromJSON(json::parse(R"({"evidence":{"teh":)" + evidence + R"(},"suppressedReadings":[]})")));

    const CorrectionCandidate candidate{"teh", "the"};
    EXPECT_EQ(json::dump(candidate.toJSON()), R"({"reading":"teh","replacement":"the"})");
    EXPECT_EQ(CorrectionCandidate::fromJSON(candidate.toJSON()), candidate);
    EXPECT_THROW(CorrectionCandidate::fromJSON(json::parse(R"({"reading":"teh"})")), JsonDecodingError);
}

} // namespace
