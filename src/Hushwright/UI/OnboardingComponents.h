#pragma once
// The onboarding components' rules as QML reaches them: KeyCap's size table
// and pose, PopIn's pose (the `OnboardingRules` singleton), and ReadyPulse's
// one flag (`ReadyPulseRule`, one per pulsing view).
//
//   ReadyPulseRule { id: rule; active: setup.pulseActive; reduced: PamuliDesign.reduceMotion }
//   readonly property var pose: OnboardingRules.keyCap(pressed, reduced, small)
//
// Main thread only.

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/UI/Onboarding.h"

class QQmlEngine;
class QJSEngine;

namespace Hushwright::UI {

class OnboardingRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static OnboardingRules* create(QQmlEngine*, QJSEngine*);
    // {fontSize, padding, minimumSide, cornerRadius, offsetY, scale, borderWidth, accentBorder, edgeOffset, edgeOpacity}
    Q_INVOKABLE QVariantMap keyCap(bool pressed, bool reduced, bool small) const;
    Q_INVOKABLE QString keyCapName(const QString& label) const { return keyCapAccessibleName(label); }
    // {scale, opacity, animated}
    Q_INVOKABLE QVariantMap popIn(bool shown, bool reduced) const;

private:
    OnboardingRules() = default;
};

class ReadyPulseRule : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(bool reduced READ reduced WRITE setReduced NOTIFY changed)
    Q_PROPERTY(bool on READ on NOTIFY changed)
    Q_PROPERTY(bool glowing READ glowing NOTIFY changed)

public:
    explicit ReadyPulseRule(QObject* parent = nullptr) : QObject(parent) {}
    bool active() const { return active_; }
    // The value given at creation is not a change.
    void setActive(bool active);
    bool reduced() const { return reduced_; }
    void setReduced(bool reduced);
    bool on() const { return state_.on(); }
    bool glowing() const { return state_.glowing(); }
    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    bool complete_ = false;
    bool active_ = false;
    bool reduced_ = false;
    ReadyPulseState state_{false};
};

}  // namespace Hushwright::UI
