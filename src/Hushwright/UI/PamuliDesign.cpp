/*
 * Gives QML one shared design object whose colours and motion flag follow the desktop. Each
 * desktop change, and each change of the diagnostic flag, runs through refresh(), which works out
 * the appearance and reduced motion anew, updates the application palette and signals only what
 * changed. Colours are resolved against the stored appearance on each read, so nothing needs
 * recolouring. Curves, fonts, images and confetti are passed on from the helpers in the same
 * namespace.
 */
#include "Hushwright/UI/PamuliDesign.h"

#include <algorithm>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>

#include "Hushwright/UI/ControlResponse.h"
#include "Hushwright/UI/Easing.h"
#include "Hushwright/UI/Images.h"
#include "Hushwright/UI/Motion.h"
#include "Hushwright/UI/TextFit.h"

namespace Hushwright::UI {

// The diagnostic flag can only add reduced motion; it cannot bring animations back when the
// desktop has them off.
bool reduceMotionFor(std::optional<bool> enableAnimations, bool diagnosticReducedMotion) {
    return !enableAnimations.value_or(true) || diagnosticReducedMotion;
}

PamuliDesign& PamuliDesign::instance() {
    static PamuliDesign* design = new PamuliDesign;  // lives for the process
    return *design;
}

PamuliDesign* PamuliDesign::create(QQmlEngine*, QJSEngine*) {
    PamuliDesign* design = &instance();
    // The instance is also used from C++ and lives for the process, so the QML engine must not
    // collect it.
    QJSEngine::setObjectOwnership(design, QJSEngine::CppOwnership);
    return design;
}

namespace {

// The platform palette from the tokens, so that whatever a view draws with the
// controls' own palette (tooltips, scroll bars, text selection) follows the appearance.
QPalette tokenPalette(Appearance appearance) {
    // Takes the appearance as an argument because refresh() builds the palette before it stores
    // the new value in appearance_.
    auto c = [appearance](ColorToken t) {
        const Rgb v = resolve(t, appearance);
        return QColor(v.r, v.g, v.b);
    };
    QPalette p;
    p.setColor(QPalette::Window, c(ColorToken::background));
    p.setColor(QPalette::WindowText, c(ColorToken::ink));
    p.setColor(QPalette::Base, c(ColorToken::background));
    p.setColor(QPalette::AlternateBase, c(ColorToken::subtle));
    p.setColor(QPalette::Text, c(ColorToken::ink));
    p.setColor(QPalette::PlaceholderText, c(ColorToken::secondary));
    p.setColor(QPalette::Button, c(ColorToken::background));
    p.setColor(QPalette::ButtonText, c(ColorToken::ink));
    p.setColor(QPalette::BrightText, c(ColorToken::background));
    p.setColor(QPalette::Highlight, c(ColorToken::accent));
    p.setColor(QPalette::HighlightedText, c(ColorToken::background));
    p.setColor(QPalette::ToolTipBase, c(ColorToken::subtle));
    p.setColor(QPalette::ToolTipText, c(ColorToken::ink));
    p.setColor(QPalette::Light, c(ColorToken::background));
    p.setColor(QPalette::Midlight, c(ColorToken::rail));
    p.setColor(QPalette::Mid, c(ColorToken::line));
    p.setColor(QPalette::Dark, c(ColorToken::secondary));
    p.setColor(QPalette::Shadow, c(ColorToken::line));
    p.setColor(QPalette::Link, c(ColorToken::accent));
    return p;
}

}  // namespace

PamuliDesign::PamuliDesign() { setDesktop(makeDesktopAppearance()); }

void PamuliDesign::setDesktop(std::unique_ptr<DesktopAppearance> desktop) {
    desktop_ = std::move(desktop);
    // A null desktop is allowed: refresh() then falls back to light with animations on. The
    // callback may hold `this` because the instance is never destroyed.
    if (desktop_) desktop_->setOnChange([this] { refresh(); });
    refresh();
}

void PamuliDesign::refresh() {
    const Appearance appearance = desktop_ ? appearanceForColorScheme(desktop_->colorScheme()) : Appearance::light;
    const bool reduced =
        reduceMotionFor(desktop_ ? desktop_->enableAnimations() : std::nullopt, diagnosticReducedMotion_);
    // The application had no palette of ours yet, or the appearance changed.
    static bool paletteSet = false;
    // appearance_ starts as light, so on a light desktop the comparison alone would never install
    // the palette. Without an application object paletteSet stays false, and a later refresh makes
    // up for it.
    if ((appearance != appearance_ || !paletteSet) && qGuiApp) {
        QGuiApplication::setPalette(tokenPalette(appearance));
        paletteSet = true;
    }
    if (appearance != appearance_) {
        // Stored before the signal, so bindings that read colours in response get the new ones.
        appearance_ = appearance;
        Q_EMIT appearanceChanged();
    }
    if (reduced != reduceMotion_) {
        reduceMotion_ = reduced;
        Q_EMIT reduceMotionChanged();
    }
}

// The UI:: prefix picks the free function; inside the class the bare name would find this member.
void PamuliDesign::registerFonts() { UI::registerFonts(defaultFontFiles()); }

void PamuliDesign::setDiagnosticReducedMotion(bool on) {
    if (diagnosticReducedMotion_ == on) return;
    diagnosticReducedMotion_ = on;
    const bool before = reduceMotion_;
    refresh();
    // Both motion properties share this signal. With desktop animations already off, switching the
    // flag leaves reduceMotion_ true and refresh() silent, so the signal is sent here; otherwise
    // refresh() has sent it already, and it goes out once either way.
    if (before == reduceMotion_) Q_EMIT reduceMotionChanged();  // the flag itself changed
}

QColor PamuliDesign::token(ColorToken t) const {
    const Rgb c = resolve(t, appearance_);
    return QColor(c.r, c.g, c.b);
}

QColor PamuliDesign::color(uint light, uint dark) const {
    // Picks one of two 0xRRGGBB values by the current appearance, for colours that have no token.
    const Rgb c = resolve(ColorPair{light, dark}, appearance_);
    return QColor(c.r, c.g, c.b);
}

QFont PamuliDesign::font(double size, int weight) const {
    // The system font is looked up on every call, not kept.
    return interfaceFont(size, weight, QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
}

QString PamuliDesign::lines(const QString& text) const { return japaneseLineBreaks(text); }

QString PamuliDesign::elideHead(const QString& text, const QFont& font, double width, int lines) const {
    return headElided(text, font, width, lines);
}

QVariantList PamuliDesign::easeOut() const { return toVariantList({easeOutCurve.begin(), easeOutCurve.end()}); }
QVariantList PamuliDesign::easeInOut() const {
    return toVariantList({easeInOutCurve.begin(), easeInOutCurve.end()});
}

QVariantList PamuliDesign::spring(double response, double damping) const {
    // Uses the default of ten segments, the most Qt can take, which gives 60 numbers. Time is
    // normalised to the settle time, so pair it with springDuration() for the same response and
    // damping.
    return toVariantList(springBezier({response, damping}));
}

int PamuliDesign::springDuration(double response, double damping) const {
    return springDurationMs({response, damping});
}

QEasingCurve PamuliDesign::springEasing(double response, double damping) const {
    return UI::springEasing({response, damping});
}
QEasingCurve PamuliDesign::easeOutEasing() const { return UI::easeOutEasing(); }
QEasingCurve PamuliDesign::easeInOutEasing() const { return UI::easeInOutEasing(); }

double PamuliDesign::shakeOffset(double phase) const { return UI::shakeOffset(phase); }

QString PamuliDesign::symbol(const QString& name, const QColor& tint) const { return imageSource(name, tint); }

// The cache answers with a null pointer for a name it has no image for.
bool PamuliDesign::hasImage(const QString& name) const { return PamuliImageCache::image(name) != nullptr; }

}  // namespace Hushwright::UI

namespace Hushwright::UI {

QVariantList PamuliDesign::confettiPoses(int count, double spread, double progress) const {
    QVariantList poses;
    // A negative count gives an empty list, and a very large one stops at 1000 poses.
    for (int i = 0; i < std::clamp(count, 0, 1000); ++i) {
        // Flakes are rebuilt on each call instead of being stored. A flake is fixed by its index
        // for a given count and spread, so calls with rising progress move the same flakes along
        // their paths.
        const Flake flake = confettiFlake(i, count, spread);
        const FlakePose pose = flakePose(flake, progress);
        const Rgb c = rgb(flake.color);
        poses.append(QVariantMap{{QStringLiteral("x"), pose.x},
                                 {QStringLiteral("y"), pose.y},
                                 {QStringLiteral("rotation"), pose.rotation},
                                 {QStringLiteral("opacity"), pose.opacity},
                                 {QStringLiteral("width"), flake.size},
                                 {QStringLiteral("height"), flake.size * 1.6},
                                 {QStringLiteral("color"), QColor(c.r, c.g, c.b)}});
    }
    return poses;
}

}  // namespace Hushwright::UI
