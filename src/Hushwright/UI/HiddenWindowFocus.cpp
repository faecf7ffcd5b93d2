#include "Hushwright/UI/HiddenWindowFocus.h"

#include <QEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <vector>

namespace Hushwright::UI {

namespace {

class FocusOnHide final : public QObject {
public:
    explicit FocusOnHide(QQuickWindow& window) : QObject(&window) { window.installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QQuickWindow*>(watched);
        if (window && event->type() == QEvent::Hide)
            drop(*window);
        if (window && event->type() == QEvent::Show)
            restore();
        return false;
    }

private:
    // Every item that holds the focus within its scope, the deepest first:
    // a scope keeps a focus of its own when its item lets go, and an item
    // keeps its focus within its scope after the window loses the keyboard.
    static void focusedBelow(QQuickItem* item, std::vector<QQuickItem*>& found) {
        for (QQuickItem* child : item->childItems())
            focusedBelow(child, found);
        if (item->hasFocus())
            found.push_back(item);
    }
    void drop(QQuickWindow& window) {
        std::vector<QQuickItem*> found;
        if (QQuickItem* root = window.contentItem())
            for (QQuickItem* child : root->childItems())
                focusedBelow(child, found);
        saved_.clear();
        for (QQuickItem* item : found) {
            saved_.emplace_back(item);
            item->setFocus(false);
        }
    }
    // The shown window's items hold the focus they held before, the outermost first.
    void restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            if (*it)
                (*it)->setFocus(true);
        saved_.clear();
    }

    std::vector<QPointer<QQuickItem>> saved_;
};

}  // namespace

void dropFocusWhenHidden(QQuickWindow& window) { new FocusOnHide(window); }

}  // namespace Hushwright::UI
