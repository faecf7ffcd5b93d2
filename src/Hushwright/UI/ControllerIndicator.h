#pragma once
// The recording indicator of the running application: the panel of
// RecordingHUD fed from the controller's published state. The controller
// makes it through its factory and binds itself to it before any show; the
// view's stop and copy buttons call the controller's actions of those names.
//
//   factory.makeIndicator = [&queue] { return std::make_unique<UI::ControllerIndicator>(queue); };

#include <optional>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerServices.h"
#include "Hushwright/UI/IndicatorSource.h"
#include "Hushwright/UI/RecordingHUD.h"

namespace Hushwright::UI {

DictationState dictationState(AppController::State state);

class ControllerIndicator final : public IndicatorSource, public RecordingIndicator {
    Q_OBJECT

public:
    explicit ControllerIndicator(Platform::MainQueue& queue, HapticFeedback* haptics = nullptr);
    ~ControllerIndicator() override;

    void bind(AppController& controller) override;
    // Nothing before bind(): there is no state to show.
    void show() override;
    void hide() override;
    RecordingHUD& panel() { return hud_; }

    DictationState state() const override;
    QString hudText() const override;
    std::span<const float> levelHistory() const override;
    QString liveText() const override;
    QString recordingPartial() const override;
    QString lastText() const override;
    bool lastInputRequested() const override;
    QString inputCompletionSymbol() const override;
    bool readyFlash() const override;
    bool warmingUp() const override;
    QString blockedReason() const override;
    QString feedbackEpoch() const override;
    std::optional<int> failureSettingsTab() const override;
    bool toggleMode() const override;
    bool isBusy() const override;
    bool diagnostic() const override;
    Platform::TimePoint sessionStartedAt() const override { return sessionStartedAt_; }

    void stopRecording() override;
    void openSettingsForFailure() override;
    bool copyLast() override;

private:
    void controllerChanged();

    Platform::MainQueue& queue_;
    RecordingHUD hud_;
    AppController* controller_ = nullptr;
    AppController::State lastState_ = AppController::State::idle;
    // The elapsed time counts from the state's turn to recording, on the queue's clock.
    Platform::TimePoint sessionStartedAt_{};
};

}  // namespace Hushwright::UI
