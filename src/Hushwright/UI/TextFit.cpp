#include "Hushwright/UI/TextFit.h"

#include <QTextLayout>

namespace Hushwright::UI {

int wrappedLineCount(const QString& text, const QFont& font, qreal width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

QString headElided(const QString& text, const QFont& font, qreal width, int maxLines) {
    if (maxLines < 1 || !(width > 0)) return text;
    if (wrappedLineCount(text, font, width) <= maxLines) return text;
    const QString ellipsis = QStringLiteral("…");
    // The smallest start whose tail still fits; a later start never needs more lines.
    qsizetype lo = 1, hi = text.size();
    while (lo < hi) {
        const qsizetype mid = lo + (hi - lo) / 2;
        if (wrappedLineCount(ellipsis + text.mid(mid), font, width) <= maxLines) hi = mid;
        else lo = mid + 1;
    }
    qsizetype start = lo;
    // Never start inside a surrogate pair.
    if (start < text.size() && text.at(start).isLowSurrogate()) ++start;
    return ellipsis + text.mid(start);
}

}  // namespace Hushwright::UI
