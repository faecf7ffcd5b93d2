#pragma once
// The design system as QML sees it: colour tokens that follow the desktop's
// appearance, the interface font, the reduced-motion flag, motion curves and
// image sources. One instance, owned by C++.
//
//   import Hushwright.UI
//   Text { color: PamuliDesign.ink; font: PamuliDesign.font(13, Font.Medium) }
//   Behavior on x { enabled: !PamuliDesign.reduceMotion; NumberAnimation { ... } }

#include <memory>

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/UI/DesignTokens.h"
#include "Hushwright/UI/DesktopAppearance.h"

class QQmlEngine;
class QJSEngine;

namespace Hushwright::UI {

// pamuliReduceMotion: the desktop has animations off (no value counts as on),
// or a host forces reduced motion.
bool reduceMotionFor(std::optional<bool> enableAnimations, bool diagnosticReducedMotion);

class PamuliDesign : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
    Q_PROPERTY(QColor background READ background NOTIFY appearanceChanged)
    Q_PROPERTY(QColor rail READ rail NOTIFY appearanceChanged)
    Q_PROPERTY(QColor subtle READ subtle NOTIFY appearanceChanged)
    Q_PROPERTY(QColor line READ line NOTIFY appearanceChanged)
    Q_PROPERTY(QColor ink READ ink NOTIFY appearanceChanged)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY appearanceChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY appearanceChanged)
    Q_PROPERTY(QColor soft READ soft NOTIFY appearanceChanged)
    Q_PROPERTY(QColor systemRed READ systemRed NOTIFY appearanceChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(bool diagnosticReducedMotion READ diagnosticReducedMotion WRITE setDiagnosticReducedMotion NOTIFY
                   reduceMotionChanged)
    Q_PROPERTY(QVariantList easeOut READ easeOut CONSTANT)
    Q_PROPERTY(QVariantList easeInOut READ easeInOut CONSTANT)
    Q_PROPERTY(QEasingCurve easeOutEasing READ easeOutEasing CONSTANT)
    Q_PROPERTY(QEasingCurve easeInOutEasing READ easeInOutEasing CONSTANT)
    Q_PROPERTY(QString shortVersion READ shortVersion CONSTANT)
    Q_PROPERTY(QString buildVersion READ buildVersion CONSTANT)

public:
    static PamuliDesign& instance();
    static PamuliDesign* create(QQmlEngine*, QJSEngine*);

    // Replaces the desktop the appearance and motion come from.
    void setDesktop(std::unique_ptr<DesktopAppearance> desktop);
    // Noto CJK files for the interface font; call once before the first view.
    static void registerFonts();

    Appearance appearance() const { return appearance_; }
    bool dark() const { return appearance_ == Appearance::dark; }
    QColor background() const { return token(ColorToken::background); }
    QColor rail() const { return token(ColorToken::rail); }
    QColor subtle() const { return token(ColorToken::subtle); }
    QColor line() const { return token(ColorToken::line); }
    QColor ink() const { return token(ColorToken::ink); }
    QColor secondary() const { return token(ColorToken::secondary); }
    QColor accent() const { return token(ColorToken::accent); }
    QColor soft() const { return token(ColorToken::soft); }
    QColor systemRed() const { return color(0xFF3B30, 0xFF453A); }
    bool reduceMotion() const { return reduceMotion_; }
    bool diagnosticReducedMotion() const { return diagnosticReducedMotion_; }
    void setDiagnosticReducedMotion(bool on);
    QVariantList easeOut() const;
    QVariantList easeInOut() const;
    QString shortVersion() const { return appShortVersion(); }
    QString buildVersion() const { return appBuildVersion(); }

    QColor token(ColorToken token) const;
    Q_INVOKABLE QColor color(uint light, uint dark) const;
    Q_INVOKABLE QFont font(double size, int weight) const;
    // `text` cut at its head to fit `lines` wrapped lines of `width` (TextFit.h).
    Q_INVOKABLE QString elideHead(const QString& text, const QFont& font, double width, int lines) const;
    // `text` as shown wrapped: Japanese lines part between phrases only (TextFit.h).
    Q_INVOKABLE QString lines(const QString& text) const;
    Q_INVOKABLE QVariantList spring(double response, double damping) const;
    Q_INVOKABLE int springDuration(double response, double damping) const;
    Q_INVOKABLE QEasingCurve springEasing(double response, double damping) const;
    QEasingCurve easeOutEasing() const;
    QEasingCurve easeInOutEasing() const;
    Q_INVOKABLE double shakeOffset(double phase) const;
    // "image://pamuli/<name>?tint=rrggbb" for a template image in `tint`.
    Q_INVOKABLE QString symbol(const QString& name, const QColor& tint) const;
    Q_INVOKABLE bool hasImage(const QString& name) const;
    // Every flake of a burst at `progress`: {x, y, rotation, opacity, width, height, color}.
    Q_INVOKABLE QVariantList confettiPoses(int count, double spread, double progress) const;

Q_SIGNALS:
    void appearanceChanged();
    void reduceMotionChanged();

private:
    PamuliDesign();
    void refresh();

    std::unique_ptr<DesktopAppearance> desktop_;
    Appearance appearance_ = Appearance::light;
    bool reduceMotion_ = false;
    bool diagnosticReducedMotion_ = false;
};

}  // namespace Hushwright::UI
