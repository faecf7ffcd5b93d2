#include "Hushwright/UI/TextFit.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QTextLayout>

#include "Hushwright/UI/PamuliDesign.h"
#include "QmlHarness.h"

namespace {

using namespace Hushwright::UI;

TEST(HeadElided, KeepsTheNewestTailThatFits) {
    qmltest::ensureApplication();
    const QFont font = PamuliDesign::instance().font(12, QFont::Medium);
    const QString live = "ストリーミングの途中結果がここに表示されます。長い場合は先頭が省略され、最後に話した言葉が見えます";
    struct Case {
        QString text;
        qreal width;
        int lines;
        bool cut;
    };
    const Case cases[] = {
        {"聞いています", 200, 2, false},
        {live, 200, 2, true},
        {live, 200, 1, true},
        {live, 2000, 2, false},
        {"😀" + live + "😀😀😀😀😀😀😀😀😀😀", 120, 2, true},
        {live, 0, 2, false},   // not laid out yet
        {live, 200, 0, false},
    };
    for (const auto& c : cases) {
        const QString shown = headElided(c.text, font, c.width, c.lines);
        if (!c.cut) {
            EXPECT_EQ(shown, c.text) << c.width << " " << c.lines;
            continue;
        }
        ASSERT_TRUE(shown.startsWith("…")) << shown.toStdString();
        const QString tail = shown.mid(1);
        EXPECT_TRUE(c.text.endsWith(tail)) << shown.toStdString();
        EXPECT_FALSE(tail.front().isLowSurrogate());
        EXPECT_LE(wrappedLineCount(shown, font, c.width), c.lines);
        // One more character of the text (a whole surrogate pair) would no longer fit.
        const qsizetype before = c.text.size() - tail.size() - 1;
        const qsizetype more = before > 0 && c.text.at(before).isLowSurrogate() ? 2 : 1;
        const QString longer = "…" + c.text.right(tail.size() + more);
        EXPECT_GT(wrappedLineCount(longer, font, c.width), c.lines) << shown.toStdString();
    }
}

// The joiners shown as "+".
QString marked(const QString& text) { return QString(text).replace(QChar(0x2060), "+"); }

TEST(JapaneseLineBreaks, JoinWordsAndKeepPunctuationOffLineStarts) {
    const struct {
        const char *text, *joined;
    } cases[] = {
        {"処理します。", "処+理+し+ま+す+。"},
        // Phrases may part where a word begins: before a kanji or katakana after kana.
        {"音声認識モデルが選ばれていません", "音+声+認+識モ+デ+ル+が選+ば+れ+て+い+ま+せ+ん"},
        {"このコンピューターの中で処理します。", "こ+のコ+ン+ピ+ュ+ー+タ+ー+の中+で処+理+し+ま+す+。"},
        {"音声・文章・履歴は送信しません。", "音+声+・文+章+・履+歴+は送+信+し+ま+せ+ん+。"},
        {"録音キーの押下、解放を使います。", "録+音キ+ー+の押+下+、解+放+を使+い+ま+す+。"},
        // Brackets hold to what they enclose; a number to its counter.
        {"「設定」を開く（外部API）", "「+設+定+」+を開+く（+外+部API+）"},
        {"約570MB、3つの許可", "約+570MB+、3+つ+の許+可"},
        {"ｱﾌﾟﾘを", "ｱ+ﾌ+ﾟ+ﾘ+を"},
        // Latin text, spaces and symbols are left to Qt.
        {"Ctrl + Alt + Space", "Ctrl + Alt + Space"},
        {"Hushwright のアイコン", "Hushwright のア+イ+コ+ン"},
        {"😀です", "😀で+す"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const QString joined = japaneseLineBreaks(QString::fromUtf8(c.text));
        EXPECT_EQ(marked(joined), QString::fromUtf8(c.joined)) << c.text;
        EXPECT_EQ(japaneseLineBreaks(joined), joined) << "joined twice: " << c.text;
        EXPECT_EQ(QString(joined).remove(QChar(0x2060)), QString::fromUtf8(c.text));
    }
}

// Qt's own wrapping honours the joiners: at any width that holds the longest
// phrase ("ダウンロードしておきます。", 13 characters), no line starts inside a
// word or with punctuation.
TEST(JapaneseLineBreaks, QtWrapsOnlyBetweenPhrases) {
    qmltest::ensureApplication();
    const QFont font = PamuliDesign::instance().font(12, QFont::Normal);
    const QFontMetricsF metrics(font);
    const char* texts[] = {"標準では、音声も文章も\nこのコンピューターの中で処理します。",
                           "音声認識モデルが選ばれていません",
                           "起動時に更新サーバーを確認し、新しい版があれば裏でダウンロードしておきます。音声・文章・履歴は送信しません。",
                           "あなたの声を聞き取るために使います。録音は文字にしたらすぐ消します。"};
    for (const char* text : texts) {
        // As Qt Quick's Text hands a line break to the layout.
        const QString joined = japaneseLineBreaks(QString::fromUtf8(text)).replace('\n', QChar::LineSeparator);
        for (int ems = 14; ems <= 30; ++ems) {
            QTextLayout layout(joined, font);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            int lines = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(metrics.horizontalAdvance(QString::fromUtf8("あ")) * ems);
                ++lines;
                const int start = line.textStart();
                if (start == 0 || joined.at(start - 1) == QChar::LineSeparator) continue;
                EXPECT_NE(joined.at(start - 1), QChar(0x2060))
                    << text << " at " << ems << " ems: a line starts with " << joined.mid(start, 3).toStdString();
            }
            layout.endLayout();
            EXPECT_GT(lines, 0);
        }
    }
}

}  // namespace
