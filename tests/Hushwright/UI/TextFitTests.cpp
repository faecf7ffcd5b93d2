#include "Hushwright/UI/TextFit.h"

#include <gtest/gtest.h>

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

}  // namespace
