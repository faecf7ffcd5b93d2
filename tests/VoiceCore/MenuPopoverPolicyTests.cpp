/*
 * Checks the decisions behind a menu popover and its quick actions: which actions are offered and
 * in what order, where focus moves, which transcript is the latest, and whether and how a selected
 * word is read. These are functions of their arguments and are tested with tables. The microphone
 * check holds state instead, so its test is one ordered run in which begin issues a token that
 * later calls must present.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VoiceCore/MenuPopoverPolicy.h"
#include "VoiceCore/QuickActions.h"

using namespace VoiceCore;

namespace {

using A = MenuPopoverAction;

TEST(MenuPopoverPolicy, OfferedActions) {
    // The flags stand in the same order as the arguments of actions. They are all bool, so two
    // swapped values would still compile.
    struct Case {
        bool hasText, hasSelection, busy, canRetry, needsPreparation;
        std::vector<A> actions;
    };
    // Being busy adds cancel and hides retry and registerSelection, even when canRetry and
    // hasSelection are true, as the third row shows. Text brings expand and copy, and preparation
    // brings prepare; both stay while busy. The comparison covers order as well as content.
    const Case cases[] = {
        {false, false, false, false, false, {A::history, A::dictionary, A::settings, A::version, A::quit}},
        {false, true, false, true, false,
         {A::retry, A::history, A::dictionary, A::registerSelection, A::settings, A::version, A::quit}},
        {false, true, true, true, false, {A::cancel, A::history, A::dictionary, A::settings, A::version, A::quit}},
        {true, false, false, false, false,
         {A::expand, A::copy, A::history, A::dictionary, A::settings, A::version, A::quit}},
        {true, true, true, false, true,
         {A::prepare, A::expand, A::copy, A::cancel, A::history, A::dictionary, A::settings, A::version, A::quit}},
        {true, true, false, true, true,
         {A::prepare, A::expand, A::copy, A::retry, A::history, A::dictionary, A::registerSelection, A::settings,
          A::version, A::quit}},
    };
    for (const auto& c : cases) {
        const auto list = MenuPopoverPolicy::actions(c.hasText, c.hasSelection, c.busy, c.canRetry, c.needsPreparation);
        EXPECT_EQ(list, c.actions) << c.hasText << c.hasSelection << c.busy << c.canRetry << c.needsPreparation;
        // The restore action exists in the enum but must not be offered for any of these rows.
        EXPECT_EQ(std::count(list.begin(), list.end(), A::restore), 0);
    }
}

TEST(MenuPopoverPolicy, FocusOrder) {
    const std::vector<A> list{A::copy, A::history, A::quit};
    struct Case {
        std::vector<A> in;
        // The action that has focus now; nullopt means that nothing has it yet.
        std::optional<A> after;
        bool backwards;
        std::optional<A> next;
    };
    // Without a focused action in the list, forward starts at the first entry and backwards at the
    // last. In the final row the focus could be index 0 or 2; taking the first leads to quit,
    // while taking the last would wrap to copy.
    const Case cases[] = {
        {{}, std::nullopt, false, std::nullopt},
        {{}, A::copy, true, std::nullopt},
        {list, std::nullopt, false, A::copy},
        {list, std::nullopt, true, A::quit},
        {list, A::copy, false, A::history},
        {list, A::history, true, A::copy},
        {list, A::quit, false, A::copy},   // wraps forward
        {list, A::copy, true, A::quit},    // wraps backwards
        {list, A::retry, false, A::copy},  // focus outside the list
        {list, A::retry, true, A::quit},
        {{A::quit}, A::quit, false, A::quit},
        {{A::copy, A::quit, A::copy}, A::copy, false, A::quit},  // first occurrence counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(MenuPopoverPolicy::next(c.in, c.after, c.backwards), c.next)
            << c.in.size() << " " << (c.after ? rawValue(*c.after) : "none") << " " << c.backwards;
}

TEST(MenuPopoverPolicy, VocabularyAndSize) {
    const auto all = allCases<A>();
    // The assertion stops the test on a wrong size, so front and back are not called on an empty
    // list.
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all.front(), A::prepare);
    EXPECT_EQ(all.back(), A::quit);
    EXPECT_EQ(fromRawValue<A>("registerSelection"), A::registerSelection);
    EXPECT_EQ(fromRawValue<A>("Quit"), std::nullopt);
    EXPECT_EQ(MenuPopoverPolicy::width, 320.0);
    EXPECT_EQ(MenuPopoverPolicy::height, 400.0);
}

// Builds a transcript that started five seconds before it finished. With this fixed gap, start and
// finish times sort alike, so a record made here does not show which of the two decides.
TranscriptRecord record(const std::string& finalText, double finishedAt) {
    TranscriptRecord r;
    r.finalText = finalText;
    r.finishedAt = Date{finishedAt};
    r.startedAt = Date{finishedAt - 5};
    return r;
}

TEST(RecentTranscript, Latest) {
    EXPECT_EQ(RecentTranscript::latest({}), std::nullopt);
    EXPECT_EQ(RecentTranscript::latest({record(" \n ", 10), record("", 20)}), std::nullopt);

    // The record at 30 is the latest but holds only white space, so it is passed over. "newest"
    // and "tie" both finished at 20, and the one earlier in the list wins.
    const std::vector<TranscriptRecord> history{record("older", 10), record("  \n\t", 30), record("newest", 20),
                                                record("tie", 20), record("oldest", 5)};
    EXPECT_EQ(RecentTranscript::latest(history)->finalText, "newest");
}

TEST(SelectedWordPolicy, MayRead) {
    const std::int32_t own = 100, other = 200, third = 300;
    struct Case {
        bool authorized, secure;
        std::int32_t expected, front, owner;
        bool textRole, retained;
        bool mayRead;
    };
    // The expected process, the front application and the owner of the focused element must agree,
    // and the id must be positive. The one exception is the retained popover: this application may
    // then be in front, while the owner must still be the expected process.
    const Case cases[] = {
        {true, false, other, other, other, true, false, true},
        {false, false, other, other, other, true, false, false},
        {true, true, other, other, other, true, false, false},
        {true, false, other, other, other, false, false, false},
        {true, false, own, own, own, true, true, false},  // the expected process is this application
        {true, false, 0, 0, 0, true, false, false},
        {true, false, -1, -1, -1, true, false, false},
        {true, false, other, other, third, true, false, false},  // focused element owned by someone else
        {true, false, other, third, other, true, false, false},  // another application came to the front
        {true, false, other, own, other, true, true, true},      // the popover is retained in front
        {true, false, other, own, other, true, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SelectedWordPolicy::mayRead(c.authorized, c.secure, c.expected, c.front, c.owner, own, c.textRole,
                                              c.retained),
                  c.mayRead)
            << c.authorized << c.secure << " " << c.expected << " " << c.front << " " << c.owner << " " << c.textRole
            << c.retained;
}

TEST(SelectedWordPolicy, Ranges) {
    struct Case {
        std::int64_t location, length;
        bool accepted;
    };
    // A length from 1 to 120 is accepted at any of the non-negative locations tried, and an empty
    // selection is refused.
    const Case cases[] = {{0, 120, true}, {0, 121, false}, {0, 0, false},
                          {-1, 5, false}, {5000, 1, true}, {0, -3, false}};
    for (const auto& c : cases)
        EXPECT_EQ(SelectedWordPolicy::acceptsRange(c.location, c.length), c.accepted) << c.location << "," << c.length;
}

TEST(SelectedWordPolicy, Word) {
    struct Case {
        std::string text;
        // The length reported for the selection, counted in UTF-16 units of the text before
        // trimming.
        std::int64_t expected;
        std::optional<std::string> word;
    };
    // The length is compared before trimming: " 漢 " must be 3 units, although the word returned
    // has one. The last row reports 4, which a count of the broken byte as one unit would match,
    // so it takes a UTF-8 check to refuse it.
    const Case cases[] = {
        {"漢", 1, "漢"},
        {" 漢 ", 3, "漢"},
        {"word", 4, "word"},
        {"word", 5, std::nullopt},            // reported length differs
        {"two\nlines", 9, std::nullopt},
        {"two\r\nlines", 10, std::nullopt},
        {"a\u2028b", 3, std::nullopt},
        {"a\u0085b", 3, std::nullopt},
        {"   ", 3, std::nullopt},
        {"", 0, std::nullopt},
        {"😀", 2, "😀"},                      // one scalar, two UTF-16 units
        {"😀", 1, std::nullopt},
        {"\tword\t", 6, "word"},              // tabs are no line break
        {std::string(120, 'a'), 120, std::string(120, 'a')},
        {std::string(121, 'a'), 121, std::nullopt},
        {"caf\xC3", 4, std::nullopt},          // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(SelectedWordPolicy::word(c.text, c.expected), c.word) << c.text;
}

TEST(MicrophoneCheckSession, TokensAndLevels) {
    MicrophoneCheckSession session;
    EXPECT_FALSE(session.token().has_value());
    EXPECT_FALSE(session.heardLevel());

    const auto first = session.begin();
    EXPECT_TRUE(session.accepts(first));
    // The return value tells whether the token was current, not whether sound was heard, so it is
    // true for a level that does not count.
    EXPECT_TRUE(session.receive(0.02f, first));  // exactly the threshold: not heard
    EXPECT_FALSE(session.heardLevel());
    EXPECT_TRUE(session.receive(std::numeric_limits<float>::quiet_NaN(), first));
    // Infinity would pass a plain comparison with the threshold, so levels must also be checked
    // for being finite.
    EXPECT_TRUE(session.receive(std::numeric_limits<float>::infinity(), first));
    EXPECT_FALSE(session.heardLevel());

    // A new begin without an end replaces the token, which shuts out late levels from the earlier
    // check.
    const auto second = session.begin();
    EXPECT_FALSE(session.accepts(first));
    EXPECT_FALSE(session.receive(0.5f, first));  // stale token changes nothing
    EXPECT_FALSE(session.heardLevel());
    EXPECT_TRUE(session.receive(0.03f, second));
    EXPECT_TRUE(session.heardLevel());

    session.end();
    EXPECT_FALSE(session.accepts(second));
    EXPECT_FALSE(session.receive(0.5f, second));
    EXPECT_TRUE(session.heardLevel());  // the result stays readable after the check

    // Starting again clears the earlier result.
    session.begin();
    EXPECT_FALSE(session.heardLevel());
}

}  // namespace
