#pragma once
// The press, hover and focus reaction every clickable control shares, and
// the hover bookkeeping of the tab strip. The pure rules come first; the
// QObjects below publish them to QML.
//
//   ControlResponse { pressed: button.pressed; enabled: button.enabled; pointerInside: button.hovered }
//   scale: response.scale; opacity: response.opacity

#include <optional>
#include <vector>

#include <QColor>
#include <QEasingCurve>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/UI/Motion.h"

namespace Hushwright::UI {

struct ControlInput {
    bool pressed = false;
    bool enabled = true;
    bool focused = false;
    bool reduced = false;
    bool hovered = false;
    bool focusRing = true;
    bool hoverFill = true;
};

struct ControlLook {
    double hoverFillOpacity = 0;  // `rail` behind the content
    double opacity = 1;           // content and fill
    double scale = 1;             // content and fill, about the centre
    double focusRingOpacity = 0;  // `accent` ring, never scaled
    friend bool operator==(const ControlLook&, const ControlLook&) = default;
};

ControlLook controlLook(const ControlInput& in);

// `hovered` of a control: set to the enabled flag when the pointer enters,
// cleared when it leaves, when the control is disabled or disappears.
class HoverTracker {
public:
    bool hovered() const { return hovered_; }
    void enter(bool enabled) { hovered_ = enabled; }
    void leave() { hovered_ = false; }
    void enabledChanged(bool enabled) {
        if (!enabled) hovered_ = false;
    }
    void disappeared() { hovered_ = false; }

private:
    bool hovered_ = false;
};

// The tab under the pointer: a late exit of the previous tab does not clear
// the entry of the next one.
class TabHover {
public:
    std::optional<int> hovered() const { return hovered_; }
    void enter(int index) { hovered_ = index; }
    void leave(int index) {
        if (hovered_ == index) hovered_.reset();
    }

private:
    std::optional<int> hovered_;
};

enum class TabLabelRole { accent, ink, secondary };
TabLabelRole tabLabelRole(int index, int selection, std::optional<int> hovered);

// QML face of the control response.
class ControlResponseModel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ControlResponse)
    Q_PROPERTY(bool pressed READ pressed WRITE setPressed NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(bool focused READ focused WRITE setFocused NOTIFY changed)
    Q_PROPERTY(bool reduced READ reduced WRITE setReduced NOTIFY changed)
    Q_PROPERTY(bool focusRing READ focusRing WRITE setFocusRing NOTIFY changed)
    Q_PROPERTY(bool hoverFill READ hoverFill WRITE setHoverFill NOTIFY changed)
    // The pointer is over the control (from the item's hover tracking).
    Q_PROPERTY(bool pointerInside READ pointerInside WRITE setPointerInside NOTIFY changed)
    Q_PROPERTY(bool hovered READ hovered NOTIFY changed)
    Q_PROPERTY(double hoverFillOpacity READ hoverFillOpacity NOTIFY changed)
    Q_PROPERTY(double opacity READ opacity NOTIFY changed)
    Q_PROPERTY(double scale READ scale NOTIFY changed)
    Q_PROPERTY(double focusRingOpacity READ focusRingOpacity NOTIFY changed)
    Q_PROPERTY(bool pointingHand READ pointingHand NOTIFY changed)
    // The curve and duration of the latest change: the press spring or the
    // hover ease-out; 0 ms under reduced motion.
    Q_PROPERTY(QVariantList curve READ curve NOTIFY changed)
    Q_PROPERTY(QEasingCurve easing READ easing NOTIFY changed)
    Q_PROPERTY(int duration READ duration NOTIFY changed)

public:
    explicit ControlResponseModel(QObject* parent = nullptr) : QObject(parent) {}
    ~ControlResponseModel() override;

    bool pressed() const { return in_.pressed; }
    bool enabled() const { return in_.enabled; }
    bool focused() const { return in_.focused; }
    bool reduced() const { return in_.reduced; }
    bool focusRing() const { return in_.focusRing; }
    bool hoverFill() const { return in_.hoverFill; }
    bool pointerInside() const { return pointerInside_; }
    bool hovered() const { return hover_.hovered(); }
    void setPressed(bool v);
    void setEnabled(bool v);
    void setFocused(bool v);
    void setReduced(bool v);
    void setFocusRing(bool v);
    void setHoverFill(bool v);
    void setPointerInside(bool v);

    double hoverFillOpacity() const { return look().hoverFillOpacity; }
    double opacity() const { return look().opacity; }
    double scale() const { return look().scale; }
    double focusRingOpacity() const { return look().focusRingOpacity; }
    bool pointingHand() const { return in_.enabled && pointerInside_; }
    QVariantList curve() const;
    QEasingCurve easing() const;
    int duration() const;

    ControlLook look() const;

Q_SIGNALS:
    void changed();

private:
    void assign(bool& field, bool value);

    ControlInput in_;
    HoverTracker hover_;
    bool pointerInside_ = false;
    bool lastWasPress_ = false;
};

// QML face of the tab strip's hover and label colours.
class TabStripModel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TabStripState)
    Q_PROPERTY(int hovered READ hoveredIndex NOTIFY hoveredChanged)

public:
    explicit TabStripModel(QObject* parent = nullptr) : QObject(parent) {}
    int hoveredIndex() const { return hover_.hovered().value_or(-1); }
    Q_INVOKABLE void enter(int index);
    Q_INVOKABLE void leave(int index);
    // "accent", "ink" or "secondary".
    Q_INVOKABLE QString labelRole(int index, int selection) const;

Q_SIGNALS:
    void hoveredChanged();

private:
    TabHover hover_;
};

QVariantList toVariantList(const std::vector<double>& values);

}  // namespace Hushwright::UI
