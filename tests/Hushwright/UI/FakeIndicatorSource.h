/*
 * Plain public fields back the getters, so a test assigns a field and the indicator reads it on
 * its next call. Assigning notifies nobody; publish() emits changed, which lets a test set several
 * fields and show them as one update. Calls in the other direction end up in counters, and the
 * haptics class below keeps the patterns it was asked for.
 */
#pragma once
// A diagnostic controller for the indicator's tests: the test sets its
// published values and reads which calls the indicator made.

#include <functional>
#include <vector>

#include "Hushwright/UI/Haptics.h"
#include "Hushwright/UI/IndicatorSource.h"

namespace Hushwright::UI::qmltest {

class FakeIndicatorSource final : public IndicatorSource {
public:
    DictationState state_ = DictationState::idle;
    QString hudText_ = "待機中";
    // levelHistory() hands out a view of this vector, not a copy, so resizing or replacing it can
    // leave an earlier view dangling.
    std::vector<float> levels_ = std::vector<float>(7, 0.f);
    QString liveText_, recordingPartial_, lastText_;
    bool lastInputRequested_ = false;
    QString inputCompletionSymbol_ = "doc.text";
    bool readyFlash_ = false, warmingUp_ = false;
    QString blockedReason_;
    QString feedbackEpoch_ = "epoch-1";
    std::optional<int> failureSettingsTab_;
    bool toggleMode_ = false;
    bool busy_ = false;
    bool diagnostic_ = true;
    Platform::TimePoint sessionStartedAt_{};
    bool copySucceeds_ = true;
    int stops = 0, settingsOpened = 0, copies = 0;

    // Publishes the current values, as the controller does after a change.
    void publish() { Q_EMIT changed(); }

    DictationState state() const override { return state_; }
    QString hudText() const override { return hudText_; }
    std::span<const float> levelHistory() const override { return levels_; }
    QString liveText() const override { return liveText_; }
    QString recordingPartial() const override { return recordingPartial_; }
    QString lastText() const override { return lastText_; }
    bool lastInputRequested() const override { return lastInputRequested_; }
    QString inputCompletionSymbol() const override { return inputCompletionSymbol_; }
    bool readyFlash() const override { return readyFlash_; }
    bool warmingUp() const override { return warmingUp_; }
    QString blockedReason() const override { return blockedReason_; }
    QString feedbackEpoch() const override { return feedbackEpoch_; }
    std::optional<int> failureSettingsTab() const override { return failureSettingsTab_; }
    bool toggleMode() const override { return toggleMode_; }
    bool isBusy() const override { return busy_; }
    bool diagnostic() const override { return diagnostic_; }
    Platform::TimePoint sessionStartedAt() const override { return sessionStartedAt_; }
    // Optional hook for a test that wants to react to a stop, for example by changing state_ and
    // publishing. It may stay empty, and calling an empty std::function would throw, hence the
    // check below.
    std::function<void()> onStop;
    // The count rises before the hook runs, so the hook already sees this stop counted.
    void stopRecording() override {
        ++stops;
        if (onStop) onStop();
    }
    void openSettingsForFailure() override { ++settingsOpened; }
    // An attempt is counted even when copySucceeds_ makes it report failure.
    bool copyLast() override {
        ++copies;
        return copySucceeds_;
    }
};

class CountingHaptics final : public HapticFeedback {
public:
    // Kept in order of arrival, so a test can check the sequence of patterns and not just how many
    // there were.
    std::vector<HapticPattern> taps;
    void perform(HapticPattern pattern) override { taps.push_back(pattern); }
};

}  // namespace Hushwright::UI::qmltest
