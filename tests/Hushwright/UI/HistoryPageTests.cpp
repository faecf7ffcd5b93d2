/*
 * Tests the history page from its plain functions up to its list model. A search yields positions
 * into the record list, grouping sorts those positions into local days, and the model turns each
 * day into a heading row followed by its record rows. Positions mean nothing without the vector
 * they came from, so the helpers take both together. Clock, time zone and locale are passed in,
 * which keeps the expected days and labels independent of the machine.
 */
#include "Hushwright/UI/HistoryPage.h"

#include <gtest/gtest.h>

#include "QmlHarness.h"
#include "WindowFixture.h"

namespace {

using namespace Hushwright::UI;
using Hushwright::UI::windowtest::record;
using VoiceCore::Date;

// 2026-03-10 12:00:00 UTC.
const Date noon = Date::fromUnixSeconds(1773144000);

// Counts plain seconds from noon, which is exact because UTC has no daylight saving. utc(-1, 14,
// 59) is one day back plus 2 h 59 min, so 14:59 on the 9th.
Date utc(int dayOffset, int hour, int minute) {
    return noon.addingSeconds(dayOffset * 86400.0 + (hour - 12) * 3600.0 + minute * 60.0);
}

using Records = std::vector<VoiceCore::TranscriptRecord>;

// at() throws on a position outside the list, so a wrong result from the filter or the grouping
// fails the test instead of reading past the end.
std::vector<std::string> texts(const Records& records, const std::vector<std::size_t>& positions) {
    std::vector<std::string> out;
    for (const std::size_t i : positions) out.push_back(records.at(i).finalText);
    return out;
}

// Every record grouped, as the page does without a search.
std::vector<HistoryDay> grouped(const Records& records, const std::string& zone) {
    return historyGrouped(records, historyMatches(records, ""), zone);
}

TEST(HistoryFilter, FinalTextOnlyCaseInsensitiveAndUntrimmed) {
    auto a = record("Meeting notes", noon);
    a.rawText = "raw only";
    auto b = record("two  spaces here", noon);
    auto empty = record("", noon);
    auto accented = record("Großer Ärger 会議", noon);
    auto longText = record(std::string(20000, 'x') + "END", noon);
    const std::vector<VoiceCore::TranscriptRecord> all{a, b, empty, accented, longText};
    const std::string l = longText.finalText;
    struct Case {
        QString query;
        std::vector<std::string> kept;
    };
    // The query is not trimmed: two blanks match just the text with a double blank, one blank
    // matches the three texts that contain any. "raw" finds nothing because rawText is not
    // searched. "notestwo" joins the end of the first text to the start of the second, and "会議x"
    // does so with the last two.
    const Case cases[] = {
        {"", {"Meeting notes", "two  spaces here", "", "Großer Ärger 会議", l}},
        {"meeting", {"Meeting notes"}},
        {"raw", {}},
        {"  ", {"two  spaces here"}},
        {" ", {"Meeting notes", "two  spaces here", "Großer Ärger 会議"}},
        {"ärger", {"Großer Ärger 会議"}},
        {"会議", {"Großer Ärger 会議"}},
        {"xend", {l}},
        {"議事", {}},
        // No match runs from the end of one text into the next.
        {"notestwo", {}},
        {"会議x", {}},
        {QString(QChar(0xFFFF)), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        EXPECT_EQ(texts(all, historyMatches(all, c.query)), c.kept);
    }
}

TEST(HistoryGrouping, LocalDaysInTwoTimeZones) {
    // 23:59 and 00:01 local time in Tokyo (UTC+9): 14:59 and 15:01 UTC of the 9th.
    const auto late = record("late", utc(-1, 14, 59));
    const auto early = record("early", utc(-1, 15, 1));
    const auto older = record("older", utc(-3, 3, 0));
    const std::vector<VoiceCore::TranscriptRecord> newestFirst{early, late, older};

    // In Tokyo early is 00:01 on the 10th, late 23:59 on the 9th and older noon on the 7th: two
    // minutes apart, yet on different days.
    auto tokyo = grouped(newestFirst, "Asia/Tokyo");
    ASSERT_EQ(tokyo.size(), 3u);
    EXPECT_EQ(texts(newestFirst, tokyo[0].records), std::vector<std::string>{"early"});
    EXPECT_EQ(texts(newestFirst, tokyo[1].records), std::vector<std::string>{"late"});
    EXPECT_GT(tokyo[0].day, tokyo[1].day);
    EXPECT_GT(tokyo[1].day, tokyo[2].day);

    // In New York both fall on the same afternoon and keep the published order.
    auto newYork = grouped(newestFirst, "America/New_York");
    // Here late is 10:59 and early 11:01 on the 9th, and older falls on the evening of the 6th, so
    // there are two days.
    ASSERT_EQ(newYork.size(), 2u);
    EXPECT_EQ(texts(newestFirst, newYork[0].records), (std::vector<std::string>{"early", "late"}));
    // Only the positions given are grouped.
    auto searched = historyGrouped(newestFirst, {1, 2}, "Asia/Tokyo");
    // Position 0, early, is left out, so its day disappears and no empty group remains.
    ASSERT_EQ(searched.size(), 2u);
    EXPECT_EQ(texts(newestFirst, searched[0].records), std::vector<std::string>{"late"});

    // Newest day first even when the published order is not.
    const Records shuffled{older, early, late};
    // Its positions count in shuffled, not in newestFirst, so the same vector has to be passed to
    // both helpers.
    EXPECT_EQ(texts(shuffled, grouped(shuffled, "Asia/Tokyo")[0].records), std::vector<std::string>{"early"});
    EXPECT_TRUE(grouped({}, "Asia/Tokyo").empty());

    // A record that finished after midnight belongs to the day it started.
    auto across = record("across", utc(-1, 14, 58), 300);
    // across starts at 23:58 on the 9th in Tokyo and ends after midnight, while late starts at
    // 23:59. Grouping by the end would give two days.
    EXPECT_EQ(grouped({across, late}, "Asia/Tokyo").size(), 1u);
}

TEST(HistoryGrouping, DayLabelsAndTimes) {
    const Date now = utc(-1, 15, 30);  // 00:30 in Tokyo on the 10th
    EXPECT_EQ(historyDayLabel(grouped({record("a", utc(-1, 15, 1))}, "Asia/Tokyo")[0].day, now, "Asia/Tokyo"),
              "今日");
    // This record is just 31 minutes older than now and still counts as yesterday: the label
    // compares calendar days in the given zone, not elapsed hours.
    EXPECT_EQ(historyDayLabel(grouped({record("a", utc(-1, 14, 59))}, "Asia/Tokyo")[0].day, now, "Asia/Tokyo"),
              "昨日");
    const Date twoDaysBack = grouped({record("a", utc(-3, 3, 0))}, "Asia/Tokyo")[0].day;
    EXPECT_EQ(historyDayLabel(twoDaysBack, now, "Asia/Tokyo", "ja_JP"), "2026年3月7日");
    EXPECT_EQ(historyDayLabel(twoDaysBack, now, "Asia/Tokyo", "en_US"), "Mar 7, 2026");
    // A future date is a plain date.
    EXPECT_EQ(historyDayLabel(utc(400, 0, 0), now, "Asia/Tokyo", "en_US"), "Apr 14, 2027");

    EXPECT_EQ(historyTime(utc(0, 7, 3), "UTC"), "07:03");
    EXPECT_EQ(historyTime(utc(0, 21, 40), "UTC"), "21:40");
    // 21:40 plus nine hours passes midnight; the time shows the local clock and says nothing of
    // the changed day.
    EXPECT_EQ(historyTime(utc(0, 21, 40), "Asia/Tokyo"), "06:40");
}

// Runs of blanks, U+3000 included, become one space and the ends are trimmed. The failure text
// stands for an empty transcript only, so one made of blanks gives an empty preview. Long texts
// are not cut here.
TEST(HistoryPreview, OneLine) {
    const std::pair<std::string, QString> cases[] = {
        {"", "文字起こしできませんでした"},
        {"  first\n\nsecond\tthird   fourth \n", "first second third fourth"},
        {"全角\u3000スペース", "全角 スペース"},
        {" \n\t", ""},
    };
    for (const auto& [text, preview] : cases) EXPECT_EQ(historyPreview(text), preview);
    const std::string longText(20000, 'a');
    EXPECT_EQ(historyPreview(longText).size(), 20000);
}

struct HistoryModelTest : ::testing::Test {
    windowtest::ControllerHarness harness;
    std::unique_ptr<Hushwright::AppController> controller;
    std::vector<VoiceCore::UUID> deleted;
    std::unique_ptr<HistoryPageModel> model;

    void SetUp() override {
        qmltest::ensureApplication();
        controller = harness.make(true);
        PageActions actions;
        actions.deleteRecord = [this](const VoiceCore::UUID& id) { deleted.push_back(id); };
        model = std::make_unique<HistoryPageModel>(*controller, actions);
        // Fixes now to noon UTC on 10 March, so the headings for today and yesterday do not depend
        // on when the test runs.
        model->setClock([] { return noon; }, "UTC", "en_US");
    }
    QString at(int row, HistoryPageModel::Role role) { return model->data(model->index(row), role).toString(); }
};

TEST_F(HistoryModelTest, RowsEmptyStatesAndDeletion) {
    EXPECT_TRUE(model->empty());
    EXPECT_EQ(model->emptyTitle(), "履歴はありません");
    EXPECT_EQ(model->emptyDescription(), "録音した内容がここに表示されます。");

    auto today = record("Today's text", utc(0, 9, 5));
    auto failed = record("", utc(0, 8, 0));
    auto yesterday = record("yesterday", utc(-1, 23, 0));
    controller->setRecords({today, failed, yesterday});
    // Five rows for three records: heading, two records, heading, one record. Row numbers passed
    // to the model count the headings too.
    ASSERT_EQ(model->rowCount(), 5);
    EXPECT_EQ(at(0, HistoryPageModel::headingRole), "今日");
    EXPECT_EQ(at(1, HistoryPageModel::timeRole), "09:05");
    EXPECT_EQ(at(2, HistoryPageModel::previewRole), "文字起こしできませんでした");
    // The failed record has no text, so there is nothing to copy even though its row shows a
    // message.
    EXPECT_FALSE(model->data(model->index(2), HistoryPageModel::canCopyRole).toBool());
    EXPECT_TRUE(model->data(model->index(1), HistoryPageModel::canCopyRole).toBool());
    EXPECT_EQ(at(3, HistoryPageModel::headingRole), "昨日");

    model->setQuery("TODAY");
    // The matching record and its heading; yesterday's heading goes along with its last match.
    EXPECT_EQ(model->rowCount(), 2);
    model->setQuery("nothing like it");
    EXPECT_TRUE(model->empty());
    EXPECT_EQ(model->emptyTitle(), "見つかりませんでした");
    EXPECT_EQ(model->emptyDescription(), "別の言葉で検索してください。");
    model->setQuery("");

    // A diagnostic controller leaves the clipboard alone: the copy fails.
    EXPECT_FALSE(model->copy(1));
    EXPECT_EQ(controller->statusMessage(), "UI検証：クリップボードは変更しません");
    EXPECT_FALSE(model->copy(0));  // a heading

    // Deletion is requested by id rather than by row. Nothing reaches the action until
    // confirmDelete(), and cancelling clears the pending id, so the list holds one id at the end.
    model->requestDelete(QString::fromStdString(today.id.uuidString()));
    model->cancelDelete();
    EXPECT_TRUE(model->pendingDelete().isEmpty());
    EXPECT_TRUE(deleted.empty());
    model->requestDelete(QString::fromStdString(today.id.uuidString()));
    model->confirmDelete();
    EXPECT_EQ(deleted, std::vector<VoiceCore::UUID>{today.id});
    EXPECT_TRUE(model->pendingDelete().isEmpty());
}

// 14:59 and 15:01 UTC are 23:59 on the 10th and 00:01 on the 11th in Tokyo. Setting the clock
// alone must rebuild the rows, since the records are not set again: one heading plus two records
// becomes two of each. With now at 01:00 on the 11th, the later record is today's and comes first
// although it was published second.
TEST_F(HistoryModelTest, FollowsTheTimeZoneAtEachRebuild) {
    controller->setRecords({record("a", utc(0, 14, 59)), record("b", utc(0, 15, 1))});
    EXPECT_EQ(model->rowCount(), 3);  // one day in UTC
    model->setClock([] { return utc(0, 16, 0); }, "Asia/Tokyo", "en_US");
    EXPECT_EQ(model->rowCount(), 4);  // two days in Tokyo
    EXPECT_EQ(at(0, HistoryPageModel::headingRole), "今日");
    EXPECT_EQ(at(2, HistoryPageModel::headingRole), "昨日");
}

}  // namespace
