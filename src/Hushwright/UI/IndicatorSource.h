#pragma once
// What the recording indicator reads of the application controller, and the
// three calls it makes. The controller's adapter implements it; tests use a
// stand-in whose values they set. Main thread only.

#include <optional>
#include <span>

#include <QObject>
#include <QString>

#include "Platform/MainQueue.h"

namespace Hushwright::UI {

enum class DictationState { idle, recording, loading, transcribing, completed, failed, cancelling };

class IndicatorSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~IndicatorSource() override;

    virtual DictationState state() const = 0;
    virtual QString hudText() const = 0;
    // The seven most recent input levels, oldest first.
    virtual std::span<const float> levelHistory() const = 0;
    virtual QString liveText() const = 0;
    virtual QString recordingPartial() const = 0;
    virtual QString lastText() const = 0;
    virtual bool lastInputRequested() const = 0;
    virtual QString inputCompletionSymbol() const = 0;
    virtual bool readyFlash() const = 0;
    virtual bool warmingUp() const = 0;
    virtual QString blockedReason() const = 0;
    virtual QString feedbackEpoch() const = 0;
    virtual std::optional<int> failureSettingsTab() const = 0;
    // settings.recordingMode is toggle (else hold).
    virtual bool toggleMode() const = 0;
    virtual bool isBusy() const = 0;
    virtual bool diagnostic() const = 0;
    // Start of the current recording on the main queue's clock.
    virtual Platform::TimePoint sessionStartedAt() const = 0;

    virtual void stopRecording() = 0;
    virtual void openSettingsForFailure() = 0;
    virtual bool copyLast() = 0;

Q_SIGNALS:
    // Any published value changed (the state included).
    void changed();
};

}  // namespace Hushwright::UI
