/*
 * Gives marked Qt Quick fields an accessible object that exposes a name, a state and a position
 * but no content. When Qt needs an interface for an object it asks secretFieldFactory, which
 * answers for a QQuickItem whose hushwrightSecret property is true. The resulting
 * SecretFieldAccessible stores no copies and reads the live item at each query.
 */
#include "Hushwright/UI/SecretFieldAccessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickItem>
#include <QQuickWindow>

namespace Hushwright::UI {

namespace {

class SecretFieldAccessible final : public QAccessibleObject {
public:
    explicit SecretFieldAccessible(QQuickItem* item) : QAccessibleObject(item) {}

    QWindow* window() const override { return item() ? item()->window() : nullptr; }
    QAccessibleInterface* parent() const override {
        QQuickItem* above = item() ? item()->parentItem() : nullptr;
        return above ? QAccessible::queryAccessibleInterface(above) : nullptr;
    }
    // The field is reported as a leaf, so the items it is built from cannot be reached through it.
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::EditableText; }

    QAccessible::State state() const override {
        QAccessible::State s;
        // QAccessibleObject holds its object weakly, so item() turns null once the field is
        // destroyed while a client may still be asking.
        QQuickItem* field = item();
        if (!field) {
            s.invalid = true;
            return s;
        }
        s.editable = true;
        s.passwordEdit = true;
        s.focusable = true;
        s.focused = field->hasActiveFocus();
        s.invisible = !field->isVisible();
        s.disabled = !field->isEnabled();
        return s;
    }

    // The name only; never the text, not even masked (its length is the key's).
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && item()) return item()->property("hushwrightSecretName").toString();
        return {};
    }

    QRect rect() const override {
        QQuickItem* field = item();
        if (!field || !field->window()) return {};
        // Accessibility clients expect screen coordinates, so the item's rectangle goes through
        // the scene and then the window.
        const QRectF scene = field->mapRectToScene(QRectF(0, 0, field->width(), field->height()));
        return QRect(field->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }

private:
    QQuickItem* item() const { return qobject_cast<QQuickItem*>(object()); }
};

QAccessibleInterface* secretFieldFactory(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    // Null leaves the object to the other factories. A missing property reads as an invalid
    // QVariant, which converts to false.
    if (!item || !item->property("hushwrightSecret").toBool()) return nullptr;
    return new SecretFieldAccessible(item);
}

}  // namespace

void installSecretFieldAccessibility() {
    // Factories installed later are asked first; Qt Quick's is installed with its first window.
    QAccessible::installFactory(&secretFieldFactory);
}

}  // namespace Hushwright::UI
