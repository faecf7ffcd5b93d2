/*
 * Sizes and places a window within a screen's free area, keeping frameAllowance clear for its
 * frame.
 */
#include "Hushwright/UI/ScreenFit.h"

#include <algorithm>

namespace Hushwright::UI {

QSize fitted(QSize wanted, QSize available) {
    if (available.isEmpty()) return wanted;
    // With 960 × 540 free, a wanted 720 × 600 becomes 720 × 492.
    return {std::clamp(available.width() - frameAllowance, 1, wanted.width()),
            std::clamp(available.height() - frameAllowance, 1, wanted.height())};
}

QPoint centred(QSize size, const QRect& available) {
    const int half = frameAllowance / 2;
    const int x = available.x() + (available.width() - size.width()) / 2;
    const int y = available.y() + (available.height() - size.height()) / 2;
    return {std::max(x, available.x() + half / 2), std::max(y, available.y() + half)};
}

} // namespace Hushwright::UI
