#pragma once
// Text cut at its head to fit a few wrapped lines: the newest words of a
// streaming text stay visible. Qt's own head elision works on one line only.
//
//   status.text = UI::headElided(live, font, 200, 2);   // "…の朝までに関係者へ送る予定です"

#include <QFont>
#include <QString>

namespace Hushwright::UI {

// Lines `text` takes when wrapped (at word boundaries, else anywhere) to `width`.
int wrappedLineCount(const QString& text, const QFont& font, qreal width);
// `text` itself when it fits in `maxLines` lines of `width`, else "…" and the
// longest tail of it that does.
QString headElided(const QString& text, const QFont& font, qreal width, int maxLines);

}  // namespace Hushwright::UI
