/*
 * Presents the controller to the recording display, forwarding each read to it and keeping only
 * the last state and the time the recording began. bind() has to come before the getters and
 * actions, which use controller_ without a check; show() does nothing until then. After binding,
 * the controller's many change signals all end in controllerChanged(), which updates the start
 * time and sends one common changed().
 */
#include "Hushwright/UI/ControllerIndicator.h"

#include <QMetaObject>

namespace Hushwright::UI {

DictationState dictationState(AppController::State state) {
    using S = AppController::State;
    switch (state) {
    case S::idle: return DictationState::idle;
    case S::recording: return DictationState::recording;
    case S::loading: return DictationState::loading;
    case S::transcribing: return DictationState::transcribing;
    case S::completed: return DictationState::completed;
    case S::failed: return DictationState::failed;
    case S::cancelling: return DictationState::cancelling;
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new state is not mapped.
    return DictationState::idle;
}

ControllerIndicator::ControllerIndicator(Platform::MainQueue& queue, HapticFeedback* haptics)
    : queue_(queue), hud_(queue, haptics) {}

ControllerIndicator::~ControllerIndicator() = default;

void ControllerIndicator::bind(AppController& controller) {
    controller_ = &controller;
    lastState_ = controller.state();
    // Binding during a recording misses its start, so the session is timed from the moment of
    // binding.
    if (lastState_ == AppController::State::recording) sessionStartedAt_ = queue_.now();
    auto* c = &controller;
    auto relay = [this] { controllerChanged(); };
    // The loop needs these signals to share one pointer type; a signal with other parameters must
    // be connected separately. Passing this as the context ends the connections when the indicator
    // is destroyed.
    for (auto signal : {&AppController::stateChanged, &AppController::hudTextChanged, &AppController::statusMessageChanged,
                        &AppController::levelHistoryChanged, &AppController::liveTextChanged,
                        &AppController::recordingPartialChanged, &AppController::lastTextChanged,
                        &AppController::lastInputRequestedChanged, &AppController::lastInsertionResultChanged,
                        &AppController::readyFlashChanged, &AppController::warmingUpChanged,
                        &AppController::blockedReasonChanged, &AppController::feedbackEpochChanged,
                        &AppController::failureSettingsTabChanged, &AppController::settingsChanged,
                        &AppController::busyChanged})
        QObject::connect(c, signal, this, relay);
}

void ControllerIndicator::controllerChanged() {
    const AppController::State now = controller_->state();
    // Only the step into recording sets the time. Level and partial text signals also arrive here
    // during a recording and would otherwise restart the clock.
    if (now != lastState_ && now == AppController::State::recording) sessionStartedAt_ = queue_.now();
    lastState_ = now;
    // Sent last, so listeners already find the new start time.
    Q_EMIT changed();
}

void ControllerIndicator::show() {
    if (controller_) hud_.show(*this);
}

void ControllerIndicator::hide() { hud_.hide(); }

DictationState ControllerIndicator::state() const { return dictationState(controller_->state()); }
QString ControllerIndicator::hudText() const { return controller_->qHudText(); }
std::span<const float> ControllerIndicator::levelHistory() const { return controller_->levelHistory(); }
QString ControllerIndicator::liveText() const { return controller_->qLiveText(); }
QString ControllerIndicator::recordingPartial() const { return controller_->qRecordingPartial(); }
QString ControllerIndicator::lastText() const { return controller_->qLastText(); }
bool ControllerIndicator::lastInputRequested() const { return controller_->lastInputRequested(); }
QString ControllerIndicator::inputCompletionSymbol() const {
    return QString::fromStdString(controller_->inputCompletionSymbol());
}
bool ControllerIndicator::readyFlash() const { return controller_->readyFlash(); }
bool ControllerIndicator::warmingUp() const { return controller_->warmingUp(); }
QString ControllerIndicator::blockedReason() const { return controller_->qBlockedReason(); }
QString ControllerIndicator::feedbackEpoch() const {
    return QString::fromStdString(controller_->feedbackEpoch().uuidString());
}
std::optional<int> ControllerIndicator::failureSettingsTab() const { return controller_->failureSettingsTab(); }
bool ControllerIndicator::toggleMode() const {
    // Every other recording mode reads as false.
    return controller_->settings().recordingMode == VoiceCore::RecordingMode::toggle;
}
bool ControllerIndicator::isBusy() const { return controller_->isBusy(); }
bool ControllerIndicator::diagnostic() const { return controller_->diagnostic(); }

// The controller's actions are reached through its meta-object, the way the
// other views call them.
void ControllerIndicator::stopRecording() {
    // The method is looked up by name at run time, so renaming it in the controller still compiles
    // and shows up only as this warning. The direct connection runs it before the call returns.
    if (!QMetaObject::invokeMethod(controller_, "stopRecording", Qt::DirectConnection))
        qWarning("recording indicator: the controller cannot stop a recording");
}

void ControllerIndicator::openSettingsForFailure() { controller_->openSettingsForFailure(); }

bool ControllerIndicator::copyLast() {
    // False covers both a method that could not be called and a copy the controller reports as not
    // done. The call must be direct, since a queued one cannot hand back a return value.
    bool copied = false;
    if (!QMetaObject::invokeMethod(controller_, "copyLast", Qt::DirectConnection, Q_RETURN_ARG(bool, copied)))
        return false;
    return copied;
}

}  // namespace Hushwright::UI
