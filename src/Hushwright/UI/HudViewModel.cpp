/*
 * Turns an IndicatorSource into the values the recording indicator shows and into one-time
 * effects. The getters keep no copy of the source: they read it at each call and put it through
 * the rules in IndicatorRules. What is stored is the bars, the last state seen, the two counters
 * and a one-second ticker. sourceChanged() brings these up to date on each source signal, while
 * appear() and disappear() decide whether reactions and the ticker run at all.
 */
#include "Hushwright/UI/HudViewModel.h"

#include <chrono>


namespace Hushwright::UI {

namespace {
QColor toColor(Rgb c) { return QColor(c.r, c.g, c.b); }
}  // namespace

HudViewModel::HudViewModel(IndicatorSource& source, Platform::MainQueue& queue, HapticFeedback& haptics,
                           std::optional<bool> diagnosticReduceMotion, QObject* parent)
    : QObject(parent),
      source_(source),
      queue_(queue),
      haptics_(haptics),
      diagnosticReduceMotion_(diagnosticReduceMotion),
      lastState_(source.state()) {
    // The source may already hold levels, so the bars are filled now instead of staying at zero
    // until its first signal.
    waveformBars(source_.levelHistory(), bars_);
    connect(&source_, &IndicatorSource::changed, this, &HudViewModel::sourceChanged);
}

// The waiting job's lambda holds a raw this, so it has to be cancelled before the model goes.
HudViewModel::~HudViewModel() { ticker_.cancel(); }

// One changed() is enough: the reduced-motion flag, the confetti and the indicator's look are
// worked out from this value when read, and they all notify through that signal.
void HudViewModel::setSystemReduceMotion(bool reduced) {
    if (systemReduceMotion_ == reduced) return;
    systemReduceMotion_ = reduced;
    Q_EMIT changed();
}

bool HudViewModel::reducedMotion() const {
    if (source_.diagnostic() && diagnosticReduceMotion_) return *diagnosticReduceMotion_;
    return systemReduceMotion_;
}

QColor HudViewModel::tint() const {
    return toColor(tintFor(source_.state(), source_.readyFlash(), source_.lastInputRequested()));
}

IndicatorLook HudViewModel::look() const {
    IndicatorInput in;
    in.state = source_.state();
    in.warmingUp = source_.warmingUp();
    in.readyFlash = source_.readyFlash();
    in.reduced = reducedMotion();
    in.lastInputRequested = source_.lastInputRequested();
    in.inputCompletionSymbol = source_.inputCompletionSymbol().toStdString();
    return indicatorFor(in);
}

// A look of size 0 sets no size of its own: the plain "mic" at idle gets 15, while the ready check
// mark keeps its 20.
int HudViewModel::indicatorSize() const {
    const int size = look().size;
    return size > 0 ? size : 15;  // the default symbol size in the pill's text
}

QColor HudViewModel::indicatorColor() const {
    switch (look().color) {
    case IndicatorColor::tint: return tint();
    case IndicatorColor::successGreen: return toColor(rgb(successGreen));
    case IndicatorColor::failureRed: return toColor(rgb(failureRed));
    case IndicatorColor::white: break;
    }
    return QColor(Qt::white);
}

QString HudViewModel::indicatorMotion() const {
    switch (look().motion) {
    case IndicatorMotion::variableColor: return QStringLiteral("variableColor");
    case IndicatorMotion::popIn: return QStringLiteral("popIn");
    case IndicatorMotion::none: break;
    }
    return QStringLiteral("none");
}

QVariantList HudViewModel::barHeights() const {
    QVariantList list;
    for (double h : bars_) list.append(h);
    return list;
}

// Outside a recording the start time is not read and the text is "00:00". The UI:: prefix is
// needed because this member hides the free function of the same name.
QString HudViewModel::elapsedText() const {
    if (!recording()) return QString::fromStdString(UI::elapsedText(0));
    const auto elapsed = std::chrono::duration<double>(queue_.now() - source_.sessionStartedAt()).count();
    return QString::fromStdString(UI::elapsedText(elapsed));
}

TrailingControl HudViewModel::trailingControl() const {
    return UI::trailingControl(source_.state(), source_.toggleMode(), source_.failureSettingsTab(), source_.isBusy(),
                               !source_.lastText().isEmpty());
}

QString HudViewModel::trailing() const {
    switch (trailingControl()) {
    case TrailingControl::stop: return QStringLiteral("stop");
    case TrailingControl::settings: return QStringLiteral("settings");
    case TrailingControl::copy: return QStringLiteral("copy");
    case TrailingControl::none: break;
    }
    return QStringLiteral("none");
}

// Cannot be true together with succeeded(): both need the completed state but opposite values of
// lastInputRequested().
bool HudViewModel::copyOnly() const {
    return source_.state() == DictationState::completed && !source_.lastInputRequested() &&
           !source_.lastText().isEmpty();
}

bool HudViewModel::succeeded() const {
    return source_.state() == DictationState::completed && source_.lastInputRequested();
}

// Plays the reaction to the current state once, since changes seen off screen moved lastState_
// without one. Setting lastState_ here keeps the next signal with the same state from playing it
// again. A second call does nothing until disappear().
void HudViewModel::appear() {
    if (appeared_) return;
    appeared_ = true;
    Q_EMIT appearedChanged();
    lastState_ = source_.state();
    react(lastState_);
    updateTicker();
}

void HudViewModel::disappear() {
    if (!appeared_) return;
    appeared_ = false;
    ticker_.cancel();
    Q_EMIT appearedChanged();
}

void HudViewModel::sourceChanged() {
    waveformBars(source_.levelHistory(), bars_);
    Q_EMIT levelsChanged();
    const DictationState now = source_.state();
    const bool moved = now != lastState_;
    // Stored before changed() goes out, so if a handler causes another source signal, the nested
    // call finds this state already recorded and does not react to it a second time.
    lastState_ = now;
    Q_EMIT changed();
    if (moved && appeared_) react(now);
    updateTicker();
}

// The counters only grow, so each effect is a change of value that QML can see: two failures with
// another state between them take shake_ from 0 to 1 to 2, with nothing to reset.
void HudViewModel::react(DictationState state) {
    const Reaction reaction = reactionTo(state, source_.lastInputRequested());
    if (reaction.shake) {
        shake_ += reaction.shake;
        Q_EMIT shakeChanged();
    }
    if (reaction.celebration) {
        celebration_ += reaction.celebration;
        Q_EMIT celebrationChanged();
    }
    if (reaction.haptic) haptics_.perform(*reaction.haptic);
}

// The elapsed time is redrawn once a second while the recording row is shown.
void HudViewModel::updateTicker() {
    const bool wanted = appeared_ && recording();
    if (!wanted) {
        ticker_.cancel();
        return;
    }
    // Every source signal, level updates included, ends up here. A job already waiting is left
    // alone, or frequent signals would keep pushing the next second back.
    if (ticker_.pending()) return;
    Q_EMIT elapsedChanged();
    ticker_ = queue_.postAfter(std::chrono::seconds(1), [this] { tick(); });
}

void HudViewModel::tick() {
    Q_EMIT elapsedChanged();
    // A job fires once, so each tick posts the next. Checking the conditions again ends the chain
    // when the recording is over.
    if (appeared_ && recording()) ticker_ = queue_.postAfter(std::chrono::seconds(1), [this] { tick(); });
}

}  // namespace Hushwright::UI
