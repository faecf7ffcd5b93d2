// RTTM text: the line layout, joining, the reader's skipping rules, and the mended
// faults (file names and speaker labels that would split into fields, non-finite times).
#include <gtest/gtest.h>

#include <clocale>

#include "SpeechVAD/RTTM.h"

using namespace SpeechVAD;
using AudioCommon::DiarizedSegment;

// Segments are given as start, end and speaker number, while a line carries onset and duration:
// 4.25 - 1.5 is written as 2.750. An end before its start isn't clamped, so 1.0 - 2.0 comes out as
// -1.000.
TEST(RTTM, WritesTenFieldsWithThreeDecimals) {
    const auto records = toRTTM({{1.5f, 4.25f, 3}, {0.0f, 0.0005f, 12}, {2.0f, 1.0f, 0}}, "meeting");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].rttmLine(), "SPEAKER meeting 1 1.500 2.750 <NA> <NA> speaker_3 <NA> <NA>");
    EXPECT_EQ(records[1].speakerLabel, "speaker_12");
    EXPECT_EQ(records[2].rttmLine(), "SPEAKER meeting 1 2.000 -1.000 <NA> <NA> speaker_0 <NA> <NA>");
    // Lines are joined by a newline with none after the last, and an empty list gives an empty
    // string.
    EXPECT_EQ(formatRTTM({records[0], records[2]}),
              "SPEAKER meeting 1 1.500 2.750 <NA> <NA> speaker_3 <NA> <NA>\n"
              "SPEAKER meeting 1 2.000 -1.000 <NA> <NA> speaker_0 <NA> <NA>");
    EXPECT_EQ(formatRTTM({}), "");
}

TEST(RTTM, IgnoresTheProcessLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The pointer from setlocale may be overwritten by the next setlocale call, so the name is
    // copied before the locale is changed.
    const std::string saved = previous ? previous : "C";
    // French is tried only if German is absent. When both calls fail the locale is still the old
    // one, so the skip has nothing to restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        GTEST_SKIP() << "no locale with a decimal comma";
    }
    const std::string line = RTTMSegment{"x", 1.25f, 0.5f, "A"}.rttmLine();
    const auto parsed = parseRTTM("SPEAKER x 1 1.250 0.500 <NA> <NA> A <NA> <NA>");
    // Writing and parsing both ran under the decimal comma. The locale is put back before the
    // checks, because a failing ASSERT returns at once and would leave the comma in force for
    // later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(line, "SPEAKER x 1 1.250 0.500 <NA> <NA> A <NA> <NA>");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_FLOAT_EQ(parsed[0].endTime, 1.75f);
}

TEST(RTTM, FileNamesStayOneField) {
    // The name holds a whole second record. Space, tab, newline, carriage return and the control
    // byte each become one underscore, so the closing \r\x01 turns into two.
    const std::string forged = "a b\tc\nSPEAKER evil 1 0.000 9.000 <NA> <NA> intruder <NA> <NA>\r\x01";
    const std::string text = formatRTTM(toRTTM({{0, 1, 0}}, forged));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text, "SPEAKER a_b_c_SPEAKER_evil_1_0.000_9.000_<NA>_<NA>_intruder_<NA>_<NA>__ 1 0.000 1.000 <NA> <NA> "
                    "speaker_0 <NA> <NA>");
    // Reading the text back must give one segment of one second, not the nine-second one buried in
    // the name.
    const auto back = parseRTTM(text);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_FLOAT_EQ(back[0].endTime, 1.0f);
}

TEST(RTTM, SpeakerLabelsStayOneField) {
    const struct {
        const char* label;
        const char* written;
    } cases[] = {
        {"a\nSPEAKER evil 1 0.000 9.000 <NA> <NA> intruder <NA> <NA>",
         "a_SPEAKER_evil_1_0.000_9.000_<NA>_<NA>_intruder_<NA>_<NA>"},
        {"two words", "two_words"},
        {"tab\tcr\r\x7f", "tab_cr__"},
        {"", "_"},  // an empty field would shift the label onto the next one
        {"話者_1", "話者_1"},
    };
    for (const auto& c : cases) {
        // The second record, with a plain label, shows that whatever is in the first label stays
        // inside its own line and field.
        const std::string text = formatRTTM({RTTMSegment{"f", 0.0f, 1.0f, c.label}, RTTMSegment{"f", 2.0f, 1.0f, "B"}});
        EXPECT_EQ(text, std::string("SPEAKER f 1 0.000 1.000 <NA> <NA> ") + c.written +
                            " <NA> <NA>\nSPEAKER f 1 2.000 1.000 <NA> <NA> B <NA> <NA>");
        const auto back = parseRTTM(text);
        ASSERT_EQ(back.size(), 2u) << c.written;
        // Speaker numbers are handed out by first appearance of a label in the text: the cleaned
        // label gets 0 and B gets 1.
        EXPECT_EQ(back[0].speakerId, 0);
        EXPECT_EQ(back[1].speakerId, 1);
    }
}

TEST(RTTM, ReadsUsableLinesAndSkipsTheRest) {
    const std::string text =
        ";; a comment\n"
        "SPEAKER f 1 5.0 1.0 <NA> <NA> B <NA> <NA>\n"
        "SPEAKER f 1 1.0 0.5 <NA> <NA>\n"                            // seven fields
        "SPEAKER f 1 x 1.0 <NA> <NA> C <NA> <NA>\n"                   // onset not a number
        "SPEAKER f 1 2.0 1.0x <NA> <NA> C <NA> <NA>\n"                // duration not wholly a number
        "SPEAKER f 1 nan 1.0 <NA> <NA> C <NA> <NA>\n"                 // not finite
        "SPEAKER f 1 2.0 inf <NA> <NA> C <NA> <NA>\n"
        "SPEAKER f 1 3e38 3e38 <NA> <NA> C <NA> <NA>\n"              // each finite, the end not
        "SPEAKER f 1 -3e38 -3e38 <NA> <NA> C <NA> <NA>\n"
        "\n"
        " \t SPEAKER f 1   3.0\t\t2e-1 <NA> <NA> A <NA> <NA>\r\n"    // leading blanks, runs, exponent, CR LF
        "SPEAKERS f 1 4.0 0 <NA> <NA> B <NA> <NA> extra fields here\n"
        "SPEAKER f 1 3.0 -1 <NA> <NA> B <NA> <NA>";
    const auto segments = parseRTTM(text);
    // Numbers follow the text and the result follows the start time: B is met first and gets 0, A
    // gets 1 although it sorts first. The skipped C lines use up no number. The two segments at
    // 3.0 keep their text order. A first field that merely begins with SPEAKER is accepted, and a
    // duration of -1 puts the end at 2.0.
    const std::vector<DiarizedSegment> expected{{3.0f, 3.2f, 1}, {3.0f, 2.0f, 0}, {4.0f, 4.0f, 0}, {5.0f, 6.0f, 0}};
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(segments[i].startTime, expected[i].startTime);
        EXPECT_FLOAT_EQ(segments[i].endTime, expected[i].endTime);
        EXPECT_EQ(segments[i].speakerId, expected[i].speakerId);
    }
    EXPECT_TRUE(parseRTTM("").empty());
}

TEST(RTTM, RoundTripRoundsAndRenumbers) {
    // Times are rounded to three decimals on writing, so 2.0004 returns as 2.0. The original
    // numbers 9 and 4 are lost: speaker_9 is written first and reads back as 0, speaker_4 as 1,
    // and sorting then puts the latter in front.
    const std::vector<DiarizedSegment> segments{{2.0004f, 3.0f, 9}, {0.5f, 1.25f, 4}};
    const auto back = parseRTTM(formatRTTM(toRTTM(segments, "r")));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_FLOAT_EQ(back[0].startTime, 0.5f);
    EXPECT_EQ(back[0].speakerId, 1);
    EXPECT_FLOAT_EQ(back[1].startTime, 2.0f);
    EXPECT_EQ(back[1].speakerId, 0);
}
