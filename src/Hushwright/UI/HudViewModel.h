/*
 * Declares the object that stands between the source's dictation state and the indicator's QML.
 * The source's changed signal reaches sourceChanged(), which updates the few stored values and
 * emits; QML then reads the properties again, most of them worked out from the source at that
 * moment. User actions go the other way, passed straight on to the source. Elapsed time has a
 * signal of its own, so the tick of each second does not make QML read everything else again.
 */
#pragma once
// The recording indicator's content as QML sees it: every derived text, size,
// colour, control and counter of HUDView, read from an IndicatorSource. One
// model per showing of the indicator; its counters start at 0 each time.
//
//   HudViewModel model(source, queue, haptics);
//   model.appear();            // entrance, the reaction to the current state
//   model.barHeights();        // nine bars while recording

#include <array>
#include <optional>

#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/UI/Haptics.h"
#include "Hushwright/UI/IndicatorRules.h"
#include "Hushwright/UI/IndicatorSource.h"
#include "Platform/MainQueue.h"

namespace Hushwright::UI {

// Holds plain references to the source, the queue and the haptics, so all three must stay alive as
// long as the model uses them. A new property that is computed from the source belongs to changed,
// which goes out on each source signal.
class HudViewModel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(HudModel)
    QML_UNCREATABLE("made by the recording indicator")
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString hudText READ hudText NOTIFY changed)
    Q_PROPERTY(int pillWidth READ pillWidth NOTIFY changed)
    Q_PROPERTY(int pillMinHeight READ pillMinHeight NOTIFY changed)
    Q_PROPERTY(QColor tint READ tint NOTIFY changed)
    Q_PROPERTY(double tintOpacity READ tintOpacity NOTIFY changed)
    Q_PROPERTY(double outlineOpacity READ outlineOpacity NOTIFY changed)
    Q_PROPERTY(bool showsWaveform READ showsWaveform NOTIFY changed)
    Q_PROPERTY(QString indicatorSymbol READ indicatorSymbol NOTIFY changed)
    Q_PROPERTY(int indicatorSize READ indicatorSize NOTIFY changed)
    Q_PROPERTY(QColor indicatorColor READ indicatorColor NOTIFY changed)
    // "none", "variableColor" or "popIn".
    Q_PROPERTY(QString indicatorMotion READ indicatorMotion NOTIFY changed)
    Q_PROPERTY(bool indicatorBounces READ indicatorBounces NOTIFY changed)
    Q_PROPERTY(QVariantList barHeights READ barHeights NOTIFY levelsChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedChanged)
    Q_PROPERTY(bool recording READ recording NOTIFY changed)
    Q_PROPERTY(bool showsPartial READ showsPartial NOTIFY changed)
    Q_PROPERTY(QString recordingPartial READ recordingPartial NOTIFY changed)
    Q_PROPERTY(int statusMaxLines READ statusMaxLines NOTIFY changed)
    Q_PROPERTY(bool statusElideHead READ statusElideHead NOTIFY changed)
    Q_PROPERTY(bool statusMayShrink READ statusMayShrink NOTIFY changed)
    // "none", "stop", "settings" or "copy".
    Q_PROPERTY(QString trailing READ trailing NOTIFY changed)
    Q_PROPERTY(bool copyOnly READ copyOnly NOTIFY changed)
    Q_PROPERTY(bool succeeded READ succeeded NOTIFY changed)
    Q_PROPERTY(QString lastText READ lastText NOTIFY changed)
    Q_PROPERTY(QString blockedReason READ blockedReason NOTIFY changed)
    Q_PROPERTY(QString feedbackEpoch READ feedbackEpoch NOTIFY changed)
    Q_PROPERTY(bool reducedMotion READ reducedMotion NOTIFY changed)
    Q_PROPERTY(bool showsConfetti READ showsConfetti NOTIFY changed)
    Q_PROPERTY(bool appeared READ appeared NOTIFY appearedChanged)
    Q_PROPERTY(int celebration READ celebration NOTIFY celebrationChanged)
    Q_PROPERTY(int shake READ shake NOTIFY shakeChanged)

public:
    // `diagnosticReduceMotion` is honoured only for a diagnostic source;
    // otherwise `systemReduceMotion` decides.
    HudViewModel(IndicatorSource& source, Platform::MainQueue& queue, HapticFeedback& haptics,
                 std::optional<bool> diagnosticReduceMotion = std::nullopt, QObject* parent = nullptr);
    ~HudViewModel() override;

    // Until the first call the system setting counts as off, so motion is full unless a diagnostic
    // source brings its own value.
    void setSystemReduceMotion(bool reduced);

    // Latin-1 is enough here because stateName() returns plain ASCII words such as "recording".
    QString state() const { return QString::fromLatin1(stateName(source_.state())); }
    QString hudText() const { return source_.hudText(); }
    // Depends on the last text as well as on the state: a completed dictation whose last text is
    // empty stays at 320.
    int pillWidth() const { return copyOnly() ? 380 : 320; }
    // The extra 24 are for the partial text and are added only while recording with a partial that
    // is not empty.
    int pillMinHeight() const { return showsPartial() ? 80 : 56; }
    QColor tint() const;
    // Idle gives 0 even during the ready flash, when tint() itself is green.
    double tintOpacity() const { return source_.state() == DictationState::idle ? 0 : 0.18; }
    double outlineOpacity() const { return source_.state() == DictationState::recording ? 0.55 : 0.18; }
    // Built anew at each call, and the symbol, size, colour, motion and bounce getters each call
    // it. They agree with one another because nothing but the source and the reduced-motion
    // setting goes into it.
    IndicatorLook look() const;
    bool showsWaveform() const { return look().kind == IndicatorKind::waveform; }
    QString indicatorSymbol() const { return QString::fromStdString(look().symbol); }
    int indicatorSize() const;
    QColor indicatorColor() const;
    QString indicatorMotion() const;
    bool indicatorBounces() const { return look().bounces; }
    QVariantList barHeights() const;
    // The same nine heights for C++ callers, without the QVariantList. The reference holds for the
    // model's life, but the values under it are overwritten at each source signal.
    const std::array<double, 9>& bars() const { return bars_; }
    QString elapsedText() const;
    bool recording() const { return source_.state() == DictationState::recording; }
    // Looks at the live text, while showsPartial() looks at the recording partial, so one can be
    // true without the other. It serves the three status getters below.
    bool streamingText() const { return recording() && !source_.liveText().isEmpty(); }
    bool showsPartial() const { return recording() && !source_.recordingPartial().isEmpty(); }
    QString recordingPartial() const { return source_.recordingPartial(); }
    // The three status getters must pass the same arguments to statusLayout(), or the line count
    // and the eliding would come from different layouts. While recording with live text, for
    // example, all three read the two-line layout.
    int statusMaxLines() const { return statusLayout(source_.state(), streamingText()).maxLines; }
    bool statusElideHead() const { return statusLayout(source_.state(), streamingText()).elideHead; }
    bool statusMayShrink() const { return statusLayout(source_.state(), streamingText()).mayShrink; }
    TrailingControl trailingControl() const;
    QString trailing() const;
    bool copyOnly() const;
    bool succeeded() const;
    QString lastText() const { return source_.lastText(); }
    QString blockedReason() const { return source_.blockedReason(); }
    QString feedbackEpoch() const { return source_.feedbackEpoch(); }
    bool reducedMotion() const;
    // Reduced motion holds back the confetti only; succeeded() stays true and the celebration
    // counter still goes up.
    bool showsConfetti() const { return succeeded() && !reducedMotion(); }
    bool appeared() const { return appeared_; }
    int celebration() const { return celebration_; }
    int shake() const { return shake_; }

    // The view came on screen / went away.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    // This and the two calls below only forward. The model sets nothing itself and shows the
    // outcome when the source next signals a change.
    Q_INVOKABLE void stopRecording() { source_.stopRecording(); }
    Q_INVOKABLE void openSettingsForFailure() { source_.openSettingsForFailure(); }
    Q_INVOKABLE bool copyLast() { return source_.copyLast(); }

Q_SIGNALS:
    // Goes out on each source signal, whether or not a value differs, and when the system's motion
    // setting changes.
    void changed();
    // Emitted before changed() and after bars_ is refilled, so a handler reads the new heights.
    void levelsChanged();
    void elapsedChanged();
    void appearedChanged();
    void celebrationChanged();
    void shakeChanged();

private:
    void sourceChanged();
    void react(DictationState state);
    void updateTicker();
    void tick();

    IndicatorSource& source_;
    Platform::MainQueue& queue_;
    HapticFeedback& haptics_;
    std::optional<bool> diagnosticReduceMotion_;
    bool systemReduceMotion_ = false;
    // The state at the latest source signal or at appear(). Only a difference from it counts as a
    // transition, and it is kept up to date off screen too.
    DictationState lastState_;
    bool appeared_ = false;
    int celebration_ = 0;
    int shake_ = 0;
    std::array<double, 9> bars_{};
    // Holds at most one waiting job; whether it is pending tells updateTicker() that a chain of
    // ticks is already running.
    Platform::DelayedJob ticker_;
};

}  // namespace Hushwright::UI
