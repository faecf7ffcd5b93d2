#pragma once
// A hidden Qt Quick window keeps its active focus item, and Qt's
// accessibility goes on reporting that control `focused` over AT-SPI: a
// screen reader, or a desktop's search for the focused field, would find a
// focused button in a window no one sees. Each of our windows lets the focus
// go when it hides, and its items take it back when it shows again.
//
//   dropFocusWhenHidden(*view);
//
// Main thread.

class QQuickWindow;

namespace Hushwright::UI {

void dropFocusWhenHidden(QQuickWindow& window);

}  // namespace Hushwright::UI
