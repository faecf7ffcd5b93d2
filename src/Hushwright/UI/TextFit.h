#pragma once
// Text cut at its head to fit a few wrapped lines: the newest words of a
// streaming text stay visible. Qt's own head elision works on one line only.
//
//   status.text = UI::headElided(live, font, 200, 2);   // "…の朝までに関係者へ送る予定です"

#include <QFont>
#include <QString>

namespace Hushwright::UI {

// `text` with U+2060 WORD JOINER between the characters a Japanese line may
// not part: inside a word (kanji with their okurigana and the particles and
// endings that follow, a katakana or hiragana run, a number with its counter),
// before small kana, the long-vowel mark and closing punctuation, and after
// opening brackets. Qt breaks CJK text between any two ideographs or kana;
// the joiners leave it the places between phrases ("の|中", "認識|モデル",
// "。|次"). Latin text is left to Qt. Applied to what is shown, never to what
// is stored or copied.
//
//   japaneseLineBreaks("処理します。")   // 処⁠理⁠し⁠ま⁠す⁠。
QString japaneseLineBreaks(const QString& text);

// Lines `text` takes when wrapped (at word boundaries, else anywhere) to `width`.
int wrappedLineCount(const QString& text, const QFont& font, qreal width);
// `text` itself when it fits in `maxLines` lines of `width`, else "…" and the
// longest tail of it that does.
QString headElided(const QString& text, const QFont& font, qreal width, int maxLines);

}  // namespace Hushwright::UI
