/*
 * Turns one dictation after another into observable state: key signals, permission results, model
 * output and timers end in plain fields, and the setters write those fields through one template
 * that compares, stores, signals and then refreshes the derived values. Views read through getters
 * and Q_PROPERTY entries without a WRITE part, so a change from QML has to go through an action.
 * Runtime services are held as owned members, while long steps are tracked by shared pointers,
 * optional slots and delayed jobs whose presence says that something runs or waits. A recording
 * works on its own frozen copies of the choices, kept apart from the live settings. Permission
 * checks deliver one snapshot that is applied as a whole.
 */
#pragma once
// The one application controller: owns the runtime services of the dictation
// flow, holds the dictation state and publishes everything the views show as
// properties with change signals, so views bind to it and call its actions.
//
//   Hushwright::AppController controller(services, /*diagnostic=*/false);
//   QObject::connect(&controller, &AppController::statusMessageChanged, ...);
//   controller.setSettings(changed);   // saves, pushes the key, re-plans
//   controller.shutdown();
//
// Thread rule: every member belongs to the main thread, the one that runs the
// services' main queue; background work hops back before touching anything.
// Every delay goes through the main queue, so tests run it on a virtual clock.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <optional>
#include <string>
#include <vector>

#include "Hushwright/App/AppSettings.h"
#include "Hushwright/App/BoundedCheckRunner.h"
#include "Hushwright/App/ControllerServices.h"
#include "Hushwright/App/LocalStore.h"
#include "Hushwright/Input/DictationInputSession.h"
#include "Hushwright/Input/SelectedWordCapture.h"
#include "Platform/SerialExecutor.h"
#include "Hushwright/Recognition/CorrectionLearningState.h"
#include "VoiceCore/InputDiagnostic.h"
#include "VoiceCore/Models.h"
#include "VoiceCore/PermissionEvidence.h"
#include "VoiceCore/QuickActions.h"
#include "VoiceCore/SessionGate.h"
#include "VoiceCore/ShortcutStartPolicy.h"

namespace Hushwright {

// The setup page's guidance after a request, for what a Linux desktop has:
// the accessibility switch, the microphone in the sound settings, and no
// grant at all for the key listener (the application's own check decides).
inline constexpr std::string_view accessibilitySwitchedOnGuidance =
    "アクセシビリティをオンにしました。入力欄が見つからないアプリは、一度終了して開き直してください。";
// Adjacent literals are joined with nothing between them, so this is one sentence and the quoted
// command follows the preceding word directly. The command has to stay in one piece and spelled
// exactly, because the reader is told to run it in a terminal.
inline constexpr std::string_view accessibilitySwitchGuidance =
    "アクセシビリティをオンにできませんでした。AT-SPI（at-spi2-core）が動いているか確かめてください。GNOMEでは端末で"
    "「gsettings set org.gnome.desktop.interface toolkit-accessibility true」を実行してからログインし直すと、オンになります。";
inline constexpr std::string_view microphoneSettingsGuidance =
    "サウンドの設定で、使うマイクを入力装置に選んでください。戻ると自動で確認します。";
// A std::string_view does not convert to std::string by itself, so handing one of these texts to a
// setter that takes std::string needs an explicit std::string(...). The view points at a literal
// with static storage, so keeping it has no lifetime limit.
inline constexpr std::string_view microphoneSettingsFailedGuidance =
    "サウンドの設定を開けませんでした。デスクトップの「設定 → サウンド」（KDEでは「システム設定 → サウンド」）"
    "か pavucontrol で、使うマイクを入力装置に選んでください。";
inline constexpr std::string_view keyListenerGuidance =
    "録音キーの検出に、デスクトップの許可はいりません。キー監視を開始できないときは、X11（または XWayland）の"
    "セッションで Hushwright を起動しているか確かめてください。";

// The last accessibility or input-monitoring re-check, as the onboarding and
// permission views show it.
struct PermissionCheckFeedback {
    // There is no target for an automatic check, although PermissionCheckKind has one. That is why
    // the target below is optional: without a value the feedback belongs to neither row.
    enum class Target { accessibility, input };
    enum class Outcome { idle, checking, allowed, denied, unavailable, failed, waiting, timedOut, cancelled };
    std::optional<Target> target;
    Outcome outcome = Outcome::idle;
    std::optional<VoiceCore::Date> checkedAt;
    // Takes part in the comparison, so a repeated result can still be told apart. A second denied
    // with sequence 4 after a denied with sequence 3 is unequal and gets published; with equal
    // target, time and sequence it would be dropped silently.
    int sequence = 0;
    friend bool operator==(const PermissionCheckFeedback&, const PermissionCheckFeedback&) = default;
};

// The result of one permission check.
struct PermissionSnapshot {
    // The flags start as false, so a snapshot in which a check did not fill a field reads as not
    // granted.
    bool microphone = false;
    bool accessibility = false;
    bool listen = false;
    VoiceCore::ShortcutStartPolicy policy;
    // Shared, because the snapshot is copyable and passed on by reference: a tap made during the
    // check lives as long as some copy of the snapshot or another holder keeps it. Null when none
    // was prepared, so test it before use.
    std::shared_ptr<ShortcutMonitor::PreparedTap> prepared;
};

// A QObject cannot be copied, so views and services refer to this one instance. The setters are
// not invokable from QML, which leaves the Q_INVOKABLE methods as its way in. Several published
// values, such as the records, the dictionary and the level history, have a signal but no property
// and therefore reach C++ listeners alone.
class AppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString page READ qPage NOTIFY pageChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY busyChanged)
    Q_PROPERTY(QString hudText READ qHudText NOTIFY hudTextChanged)
    Q_PROPERTY(QString statusMessage READ qStatusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(double level READ qLevel NOTIFY levelChanged)
    Q_PROPERTY(qint64 settingsSaveSequence READ settingsSaveSequence NOTIFY settingsSaveSequenceChanged)
    Q_PROPERTY(bool settingsSaveAccepted READ settingsSaveAccepted NOTIFY settingsSaveAcceptedChanged)
    Q_PROPERTY(qint64 dictionarySaveSequence READ dictionarySaveSequence NOTIFY dictionarySaveSequenceChanged)
    Q_PROPERTY(bool dictionarySaveAccepted READ dictionarySaveAccepted NOTIFY dictionarySaveAcceptedChanged)
    Q_PROPERTY(QString correctionAIStatus READ qCorrectionAIStatus NOTIFY correctionAIStatusChanged)
    Q_PROPERTY(int settingsTabRequest READ settingsTabRequest NOTIFY settingsTabRequestChanged)
    Q_PROPERTY(bool setupPresented READ setupPresented NOTIFY setupPresentedChanged)
    Q_PROPERTY(bool updateChecking READ updateChecking NOTIFY updateCheckingChanged)
    Q_PROPERTY(QString microphoneName READ qMicrophoneName NOTIFY microphoneNameChanged)
    Q_PROPERTY(bool microphoneCheckActive READ microphoneCheckActive NOTIFY microphoneCheckActiveChanged)
    Q_PROPERTY(double microphoneCheckLevel READ qMicrophoneCheckLevel NOTIFY microphoneCheckLevelChanged)
    Q_PROPERTY(QString microphoneMessage READ qMicrophoneMessage NOTIFY microphoneMessageChanged)
    Q_PROPERTY(bool microphoneAllowed READ microphoneAllowed NOTIFY microphoneAllowedChanged)
    Q_PROPERTY(bool accessibilityAllowed READ accessibilityAllowed NOTIFY accessibilityAllowedChanged)
    Q_PROPERTY(bool inputMonitoringAllowed READ inputMonitoringAllowed NOTIFY inputMonitoringAllowedChanged)
    Q_PROPERTY(bool shortcutAvailable READ shortcutAvailable NOTIFY shortcutAvailableChanged)
    Q_PROPERTY(QString shortcutDiagnostic READ qShortcutDiagnostic NOTIFY shortcutDiagnosticChanged)
    Q_PROPERTY(bool shortcutTestActive READ shortcutTestActive NOTIFY shortcutTestActiveChanged)
    Q_PROPERTY(QString permissionMessage READ qPermissionMessage NOTIFY permissionMessageChanged)
    Q_PROPERTY(bool permissionCheckRunning READ permissionCheckRunning NOTIFY permissionCheckRunningChanged)
    Q_PROPERTY(bool permissionCheckReserved READ permissionCheckReserved NOTIFY permissionCheckReservedChanged)
    Q_PROPERTY(QString modelStatus READ qModelStatus NOTIFY modelStatusChanged)
    Q_PROPERTY(QString lastText READ qLastText NOTIFY lastTextChanged)
    Q_PROPERTY(bool lastInputRequested READ lastInputRequested NOTIFY lastInputRequestedChanged)
    Q_PROPERTY(bool inputProbeBusy READ inputProbeBusy NOTIFY inputProbeBusyChanged)
    Q_PROPERTY(QString inputProbeResult READ qInputProbeResult NOTIFY inputProbeResultChanged)
    Q_PROPERTY(bool hasClipboardBackup READ hasClipboardBackup NOTIFY hasClipboardBackupChanged)
    Q_PROPERTY(bool loginEnabled READ loginEnabled NOTIFY loginEnabledChanged)
    Q_PROPERTY(bool maintenanceBusy READ maintenanceBusy NOTIFY maintenanceBusyChanged)
    Q_PROPERTY(QString recordingPartial READ qRecordingPartial NOTIFY recordingPartialChanged)
    Q_PROPERTY(QString liveText READ qLiveText NOTIFY liveTextChanged)
    Q_PROPERTY(bool warmingUp READ warmingUp NOTIFY warmingUpChanged)
    Q_PROPERTY(bool readyFlash READ readyFlash NOTIFY readyFlashChanged)
    Q_PROPERTY(QString blockedReason READ qBlockedReason NOTIFY blockedReasonChanged)

public:
    // Registered with Q_ENUM, so QML sees the states by name. Page is not registered and crosses
    // as its Japanese text instead, which means that changing a page text also changes what a
    // binding on the page property compares with.
    enum class State { idle, recording, loading, transcribing, completed, failed, cancelling };
    Q_ENUM(State)
    enum class Page { history, dictionary, settings };
    enum class PermissionCheckKind { automatic, accessibility, input };

    // "履歴", "辞書", "設定"; any other text gives no page.
    static std::string_view rawValue(Page page);
    // The inverse of rawValue: a text it produced leads back to the same page. The empty result
    // has to be handled by the caller, since there is no default page here.
    static std::optional<Page> pageFromRawValue(std::string_view raw);

    // The units differ on purpose of precision: std::chrono turns seconds into milliseconds
    // implicitly, but not the other way round. 3 s compares as 3000 ms, while 1200 ms cannot be
    // passed where whole seconds are expected without a cast, which would cut it to 1 s.
    static constexpr auto permissionDeadline = std::chrono::seconds(3);
    static constexpr auto readyFlashDuration = std::chrono::milliseconds(1200);
    static constexpr auto retryPurgeDelay = std::chrono::seconds(180);

    // The services are taken by value and moved or copied into the controller, which then keeps
    // them for its whole life. With a parent given, Qt deletes the controller along with that
    // parent, so such an instance must not also be owned by a smart pointer.
    AppController(ControllerServices services, bool diagnostic, QObject* parent = nullptr);
    ~AppController() override;

    bool diagnostic() const { return diagnostic_; }

    State state() const { return state_; }
    // Kept apart from the publish setters because the follow-up, stateReaction, needs the state
    // that was left as well as the one entered.
    void setState(State state);
    // Returns the live record, not a copy: a reference held across setSettings shows the new
    // values afterwards. To change something, copy the record, edit the copy and pass it to
    // setSettings, so that settingsReaction can compare old and new.
    const AppSettings& settings() const { return settings_; }
    void setSettings(AppSettings settings);
    // Persists the current record even when it equals the last one (a save
    // after a failed one); raises the save sequence. True when it was accepted;
    // a diagnostic controller keeps the record in memory and answers true.
    bool saveCurrentSettings();
    Page page() const { return page_; }
    void setPage(Page page);
    // The text is a string_view, so its byte length is passed along rather than relying on a
    // terminator. fromUtf8 counts bytes: \"履歴\" has 6 of them in UTF-8 and becomes a QString of
    // length 2.
    QString qPage() const { return QString::fromUtf8(rawValue(page_).data(), int(rawValue(page_).size())); }

    const std::string& statusMessage() const { return statusMessage_; }
    float level() const { return level_; }
    // Read together with the accepted flag. Two accepted saves in a row leave the flag at true and
    // give no signal for it, whereas the sequence goes from 4 to 5 and does signal. A view that
    // reads the flag when the sequence changes sees the right verdict provided the flag was
    // published first.
    const std::int64_t& settingsSaveSequence() const { return settingsSaveSequence_; }
    bool settingsSaveAccepted() const { return settingsSaveAccepted_; }
    const std::int64_t& dictionarySaveSequence() const { return dictionarySaveSequence_; }
    bool dictionarySaveAccepted() const { return dictionarySaveAccepted_; }
    const std::string& correctionAIStatus() const { return correctionAIStatus_; }
    int settingsTabRequest() const { return settingsTabRequest_; }
    bool setupPresented() const { return setupPresented_; }
    bool updateChecking() const { return updateChecking_; }
    const std::string& microphoneName() const { return microphoneName_; }
    bool microphoneCheckActive() const { return microphoneCheckActive_; }
    float microphoneCheckLevel() const { return microphoneCheckLevel_; }
    const std::string& microphoneMessage() const { return microphoneMessage_; }
    bool microphoneAllowed() const { return microphoneAllowed_; }
    bool accessibilityAllowed() const { return accessibilityAllowed_; }
    bool inputMonitoringAllowed() const { return inputMonitoringAllowed_; }
    bool shortcutAvailable() const { return shortcutAvailable_; }
    const std::string& shortcutDiagnostic() const { return shortcutDiagnostic_; }
    bool shortcutTestActive() const { return shortcutTestActive_; }
    const std::string& permissionMessage() const { return permissionMessage_; }
    bool permissionCheckRunning() const { return permissionCheckRunning_; }
    bool permissionCheckReserved() const { return permissionCheckReserved_; }
    const std::string& modelStatus() const { return modelStatus_; }
    const std::string& lastText() const { return lastText_; }
    bool lastInputRequested() const { return lastInputRequested_; }
    bool inputProbeBusy() const { return inputProbeBusy_; }
    const std::string& inputProbeResult() const { return inputProbeResult_; }
    bool hasClipboardBackup() const { return hasClipboardBackup_; }
    bool loginEnabled() const { return loginEnabled_; }
    bool maintenanceBusy() const { return maintenanceBusy_; }
    const std::string& recordingPartial() const { return recordingPartial_; }
    const std::string& liveText() const { return liveText_; }
    bool warmingUp() const { return warmingUp_; }
    bool readyFlash() const { return readyFlash_; }
    const std::string& blockedReason() const { return blockedReason_; }
    const std::vector<float>& levelHistory() const { return levelHistory_; }
    const VoiceCore::UUID& feedbackEpoch() const { return feedbackEpoch_; }
    // A reference into the controller. setRecords replaces the vector's contents, which
    // invalidates iterators and element references, so a loop whose body may lead to a new publish
    // has to work on a copy. The same holds for the dictionary and the learning candidates.
    const std::vector<VoiceCore::TranscriptRecord>& records() const { return records_; }
    const std::vector<VoiceCore::DictionaryEntry>& dictionary() const { return dictionary_; }
    const std::vector<VoiceCore::DictionaryEntry>& learningCandidates() const { return learningCandidates_; }
    // An empty optional means that no tab is tied to the failure. Tab 0 is a real value, so test
    // has_value() rather than comparing with 0.
    const std::optional<int>& failureSettingsTab() const { return failureSettingsTab_; }
    const std::optional<VoiceCore::Date>& lastUpdateCheck() const { return lastUpdateCheck_; }
    // Why the last check could not ask the update server; empty when it could.
    const std::string& updateCheckFailure() const { return updateCheckFailure_; }
    // The network's own words for the failure (English, with the host), for developer mode.
    const std::string& updateCheckFailureDetail() const { return updateCheckFailureDetail_; }
    const VoiceCore::PermissionEvidence& permissionEvidence() const { return permissionEvidence_; }
    const std::optional<VoiceCore::Date>& permissionCheckedAt() const { return permissionCheckedAt_; }
    const PermissionCheckFeedback& permissionCheckFeedback() const { return permissionCheckFeedback_; }
    VoiceCore::InsertionResult lastInsertionResult() const { return lastInsertionResult_; }
    const std::optional<VoiceCore::InputDiagnosticSession>& inputDiagnostic() const { return inputDiagnostic_; }
    const std::optional<std::string>& storageError() const { return storageError_; }
    // The q getters exist because properties need Qt types, while the controller keeps UTF-8
    // std::string. Each read converts and allocates anew; C++ code can use the plain getter beside
    // it and avoid that.
    QString qStatusMessage() const { return QString::fromStdString(statusMessage_); }
    double qLevel() const { return level_; }
    QString qCorrectionAIStatus() const { return QString::fromStdString(correctionAIStatus_); }
    QString qMicrophoneName() const { return QString::fromStdString(microphoneName_); }
    double qMicrophoneCheckLevel() const { return microphoneCheckLevel_; }
    QString qMicrophoneMessage() const { return QString::fromStdString(microphoneMessage_); }
    QString qShortcutDiagnostic() const { return QString::fromStdString(shortcutDiagnostic_); }
    QString qPermissionMessage() const { return QString::fromStdString(permissionMessage_); }
    QString qModelStatus() const { return QString::fromStdString(modelStatus_); }
    QString qLastText() const { return QString::fromStdString(lastText_); }
    QString qInputProbeResult() const { return QString::fromStdString(inputProbeResult_); }
    QString qRecordingPartial() const { return QString::fromStdString(recordingPartial_); }
    QString qLiveText() const { return QString::fromStdString(liveText_); }
    QString qBlockedReason() const { return QString::fromStdString(blockedReason_); }

    // The pattern for the setters that follow: the field, the new value and the signal belonging
    // to that field. Setting the same text twice signals once. A wrong signal in such a line would
    // compile and leave the bound view stale, so check field and signal together when adding one.
    void setStatusMessage(std::string value) { publish(statusMessage_, std::move(value), &AppController::statusMessageChanged); }
    // The comparison is exact, with no tolerance: 0.5 after 0.5 is silent, but the smallest
    // difference signals. A NaN is unequal to itself and would therefore signal on each call.
    void setLevel(float value) { publish(level_, std::move(value), &AppController::levelChanged); }
    void setSettingsSaveSequence(std::int64_t value) { publish(settingsSaveSequence_, std::move(value), &AppController::settingsSaveSequenceChanged); }
    void setSettingsSaveAccepted(bool value) { publish(settingsSaveAccepted_, std::move(value), &AppController::settingsSaveAcceptedChanged); }
    void setDictionarySaveSequence(std::int64_t value) { publish(dictionarySaveSequence_, std::move(value), &AppController::dictionarySaveSequenceChanged); }
    void setDictionarySaveAccepted(bool value) { publish(dictionarySaveAccepted_, std::move(value), &AppController::dictionarySaveAcceptedChanged); }
    void setCorrectionAIStatus(std::string value) { publish(correctionAIStatus_, std::move(value), &AppController::correctionAIStatusChanged); }
    // Every request is published, the same tab again too: the page may have moved off it since.
    void setSettingsTabRequest(int value) {
        // Written directly instead of through publish, whose equality test would swallow a repeat:
        // asking for tab 2 twice has to signal twice. The derived values are not refreshed on this
        // path.
        settingsTabRequest_ = value;
        Q_EMIT settingsTabRequestChanged();
    }
    void setSetupPresented(bool value) { publish(setupPresented_, std::move(value), &AppController::setupPresentedChanged); }
    void setUpdateChecking(bool value) { publish(updateChecking_, std::move(value), &AppController::updateCheckingChanged); }
    void setMicrophoneName(std::string value) { publish(microphoneName_, std::move(value), &AppController::microphoneNameChanged); }
    void setMicrophoneCheckActive(bool value) { publish(microphoneCheckActive_, std::move(value), &AppController::microphoneCheckActiveChanged); }
    void setMicrophoneCheckLevel(float value) { publish(microphoneCheckLevel_, std::move(value), &AppController::microphoneCheckLevelChanged); }
    void setMicrophoneMessage(std::string value) { publish(microphoneMessage_, std::move(value), &AppController::microphoneMessageChanged); }
    void setMicrophoneAllowed(bool value) { publish(microphoneAllowed_, std::move(value), &AppController::microphoneAllowedChanged); }
    void setAccessibilityAllowed(bool value) { publish(accessibilityAllowed_, std::move(value), &AppController::accessibilityAllowedChanged); }
    void setInputMonitoringAllowed(bool value) { publish(inputMonitoringAllowed_, std::move(value), &AppController::inputMonitoringAllowedChanged); }
    void setShortcutAvailable(bool value) { publish(shortcutAvailable_, std::move(value), &AppController::shortcutAvailableChanged); }
    void setShortcutDiagnostic(std::string value) { publish(shortcutDiagnostic_, std::move(value), &AppController::shortcutDiagnosticChanged); }
    void setShortcutTestActive(bool value) { publish(shortcutTestActive_, std::move(value), &AppController::shortcutTestActiveChanged); }
    void setPermissionMessage(std::string value) { publish(permissionMessage_, std::move(value), &AppController::permissionMessageChanged); }
    void setPermissionCheckRunning(bool value) { publish(permissionCheckRunning_, std::move(value), &AppController::permissionCheckRunningChanged); }
    void setPermissionCheckReserved(bool value) { publish(permissionCheckReserved_, std::move(value), &AppController::permissionCheckReservedChanged); }
    void setModelStatus(std::string value) { publish(modelStatus_, std::move(value), &AppController::modelStatusChanged); }
    void setLastText(std::string value) { publish(lastText_, std::move(value), &AppController::lastTextChanged); }
    void setLastInputRequested(bool value) { publish(lastInputRequested_, std::move(value), &AppController::lastInputRequestedChanged); }
    void setInputProbeBusy(bool value) { publish(inputProbeBusy_, std::move(value), &AppController::inputProbeBusyChanged); }
    void setInputProbeResult(std::string value) { publish(inputProbeResult_, std::move(value), &AppController::inputProbeResultChanged); }
    void setHasClipboardBackup(bool value) { publish(hasClipboardBackup_, std::move(value), &AppController::hasClipboardBackupChanged); }
    void setLoginEnabled(bool value) { publish(loginEnabled_, std::move(value), &AppController::loginEnabledChanged); }
    void setMaintenanceBusy(bool value) { publish(maintenanceBusy_, std::move(value), &AppController::maintenanceBusyChanged); }
    void setRecordingPartial(std::string value) { publish(recordingPartial_, std::move(value), &AppController::recordingPartialChanged); }
    void setLiveText(std::string value) { publish(liveText_, std::move(value), &AppController::liveTextChanged); }
    void setWarmingUp(bool value) { publish(warmingUp_, std::move(value), &AppController::warmingUpChanged); }
    void setReadyFlash(bool value) { publish(readyFlash_, std::move(value), &AppController::readyFlashChanged); }
    void setBlockedReason(std::string value) { publish(blockedReason_, std::move(value), &AppController::blockedReasonChanged); }
    // Vectors are compared element by element, so a new history with identical levels stays quiet
    // and the cost grows with its length. The setter accepts a vector of any length.
    void setLevelHistory(std::vector<float> value) { publish(levelHistory_, std::move(value), &AppController::levelHistoryChanged); }
    // Identifiers carry no order here and are just compared for equality. Passing a fresh random
    // one is thus a dependable way to make this signal fire.
    void setFeedbackEpoch(VoiceCore::UUID value) { publish(feedbackEpoch_, std::move(value), &AppController::feedbackEpochChanged); }
    void setRecords(std::vector<VoiceCore::TranscriptRecord> value) { publish(records_, std::move(value), &AppController::recordsChanged); }
    // The whole list is replaced and compared, so changing one entry means building a complete new
    // vector and passing it in. Changing the field in place would leave listeners uninformed.
    void setDictionary(std::vector<VoiceCore::DictionaryEntry> value) { publish(dictionary_, std::move(value), &AppController::dictionaryChanged); }
    void setLearningCandidates(std::vector<VoiceCore::DictionaryEntry> value) { publish(learningCandidates_, std::move(value), &AppController::learningCandidatesChanged); }
    // Two empty optionals are equal and stay quiet. Going from empty to 0 is a change and signals,
    // because 0 is a tab and not the absence of one.
    void setFailureSettingsTab(std::optional<int> value) { publish(failureSettingsTab_, std::move(value), &AppController::failureSettingsTabChanged); }
    void setLastUpdateCheck(std::optional<VoiceCore::Date> value) { publish(lastUpdateCheck_, std::move(value), &AppController::lastUpdateCheckChanged); }
    void setUpdateCheckFailure(std::string value) { publish(updateCheckFailure_, std::move(value), &AppController::updateCheckFailureChanged); }
    // Shares its signal with setUpdateCheckFailure. When both texts change, listeners are called
    // twice, and the first call sees one new text beside one old text; a listener has to cope with
    // that intermediate pair.
    void setUpdateCheckFailureDetail(std::string value) { publish(updateCheckFailureDetail_, std::move(value), &AppController::updateCheckFailureChanged); }
    void setPermissionEvidence(VoiceCore::PermissionEvidence value) { publish(permissionEvidence_, std::move(value), &AppController::permissionEvidenceChanged); }
    void setPermissionCheckedAt(std::optional<VoiceCore::Date> value) { publish(permissionCheckedAt_, std::move(value), &AppController::permissionCheckedAtChanged); }
    void setPermissionCheckFeedback(PermissionCheckFeedback value) { publish(permissionCheckFeedback_, std::move(value), &AppController::permissionCheckFeedbackChanged); }
    void setLastInsertionResult(VoiceCore::InsertionResult value) { publish(lastInsertionResult_, std::move(value), &AppController::lastInsertionResultChanged); }
    void setInputDiagnostic(std::optional<VoiceCore::InputDiagnosticSession> value) { publish(inputDiagnostic_, std::move(value), &AppController::inputDiagnosticChanged); }
    void setStorageError(std::optional<std::string> value) { publish(storageError_, std::move(value), &AppController::storageErrorChanged); }

    // Derived values.
    bool isBusy() const;
    // Computed on request and not stored as a published field. Its change signal therefore cannot
    // come from a setter of its own and depends on derivedMayHaveChanged running after the inputs
    // have changed.
    std::string hudText() const;
    QString qHudText() const { return QString::fromStdString(hudText()); }
    std::string recentText() const;
    std::string inputCompletionSymbol() const;
    std::optional<std::string> recognizerProblem() const;
    std::string permissionCheckMessage() const;
    std::string currentAccessibilityStatus() const;
    std::string currentInputMonitoringStatus() const;
    std::string shortcutLabel() const;
    const CorrectionLearningState& learningState() const { return learningState_; }
    const VoiceCore::UUID& learningEpoch() const { return learningEpoch_; }
    // Ownership stays with the controller and the pointer may be null while no store has been
    // built. Do not delete it or keep it beyond the controller's life.
    LocalStore* store() const { return store_.get(); }
    // Dereferences the owning pointer without a test, so call it just on a controller whose key
    // monitor has been created. store() returns a pointer and can express absence; this one
    // cannot.
    ShortcutMonitor& shortcut() { return *shortcut_; }

    // The recording key from outside the tap: a compositor binding's command
    // or the global-shortcuts portal. A toggle is a press when idle and
    // whatever ends the recording while recording.
    enum class KeySignal { press, release, toggle };
    // The route says where the signal came from and the signal what it means, so sources that know
    // a press and a release share one entry with a source that can merely toggle. With toggle, the
    // first call from idle acts as a press and the next one, during the recording, ends it.
    void recordingKeySignal(ShortcutMonitor::Route route, KeySignal signal);
    const SessionRoutes& sessionRoutes() const { return routes_; }
    // `keys`: the desktop's description of the keys it bound (may be empty).
    void setPortalShortcutBound(bool bound, const std::string& keys = {});
    void setDesktopToggleShortcut(bool installed);
    // The permission row's verdict: the tap runs and the key reaches every window.
    bool keyMonitoringGranted() const;
    const BoundedCheckRunner<PermissionSnapshot>& permissionChecks() const { return *permissionChecks_; }
    bool hasPendingPermissionCheck() const { return pendingPermissionCheck_.has_value(); }
    PermissionCheckKind permissionCheckKind() const { return permissionCheckKind_; }
    // Hands out the buffer itself for reading and writing. Changes made through it give no signal
    // and are seen by the next retry, so treat it like a member and stay on the main thread.
    std::vector<float>& samplesForRetry() { return samplesForRetry_; }
    void setLastUse(Platform::TimePoint when) { lastUse_ = when; }

    // Hook run once, after the first permission result has been applied.
    std::function<void()> onInitialPermissionsChecked;
    // Hook of the learning judgement, started when learning is turned on.
    std::function<void()> onStartLearningJudgement;

    Q_INVOKABLE void presentSetup();
    void reload();
    void shutdown();
    // Stops everything of the current dictation, whatever the state.
    void cancel();

    // Recording start and stop. The press and release of the recording key
    // reach startRecording() and stopRecording() through the key monitor.
    void configureRecordingKeyHandlers();
    // Unlike stopRecording, this is not invokable from QML: a view can end a recording but cannot
    // begin one by this name.
    void startRecording();
    Q_INVOKABLE void stopRecording();
    std::string recordingReadiness() const;
    bool menuNeedsPreparation() const;
    // Kept in whole seconds: 120 s is two minutes, one minute less than retryPurgeDelay.
    static constexpr auto recordingLimit = std::chrono::seconds(120);

    // Transcription and delivery of the recorded samples.
    void transcribe();
    Q_INVOKABLE void retry();
    // Microphone check, key test, clipboard and window actions.
    Q_INVOKABLE void beginMicrophoneCheck();
    void endMicrophoneCheck(const std::string& message);
    Q_INVOKABLE void beginShortcutTest();
    Q_INVOKABLE void endShortcutTest();
    // Takes any text and is reachable from C++ alone; QML has copyLast and copyRecent, which take
    // no argument and so cannot be given other text.
    bool copy(const std::string& text);
    Q_INVOKABLE bool copyLast();
    Q_INVOKABLE bool copyRecent();
    Q_INVOKABLE void restoreClipboard();
    Q_INVOKABLE void refreshClipboardBackup();
    Q_INVOKABLE void refreshMicrophoneName();
    void openWindow(Page page);
    // The main window's Escape rule; true when the key was consumed (the window closes).
    bool mainWindowEscape(std::uint16_t keyCode, bool keyWindow, bool sheetPresented);
    // Opens the settings page at a tab (the failure, launch and permission hooks).
    void openSettingsAtTab(int tab);

    // Model and cloud choice.
    void downloadWhisper();
    void chooseModel(VoiceCore::EngineID engine);
    void selectInstalledModel(VoiceCore::EngineID engine, std::string path);
    void useCloud(VoiceCore::CloudProvider provider);
    void saveCloudSettings(VoiceCore::CloudProvider provider, std::string model, std::string baseURL);
    void cloudKeyRemoved(VoiceCore::CloudProvider provider);

    // Dictionary and correction learning.
    bool saveEntry(const VoiceCore::DictionaryEntry& entry);
    void deleteEntry(const VoiceCore::UUID& id);
    void deleteRecord(const VoiceCore::UUID& id);
    void acceptCandidate(const VoiceCore::DictionaryEntry& candidate);
    // The candidate's reading is never proposed again.
    void excludeCandidate(const VoiceCore::DictionaryEntry& candidate);
    void beginDictionaryRegistration(const std::optional<SelectedWordCapture::Snapshot>& snapshot,
                                     bool popoverOwnsFocus);
    void processLearningCandidates();
    // The pointer doubles as the running flag. Whoever ends a judgement, by success, failure or
    // stop, has to reset learningJob_, or this stays true.
    bool learningJobRunning() const { return learningJob_ != nullptr; }
    const std::optional<DictionaryDraft>& dictionaryDraft() const { return dictionaryDraft_; }
    void setDictionaryDraft(std::optional<DictionaryDraft> value) {
        // No comparison here: each call signals, including one that passes the same draft or
        // clears an empty one. The value is stored before the signal, so a listener that reads
        // dictionaryDraft() gets the new draft.
        dictionaryDraft_ = std::move(value);
        Q_EMIT dictionaryDraftChanged();
    }

    // As with the learning job, existence means running. job_ has to be cleared when the work is
    // done or abandoned, otherwise the controller keeps reporting a job.
    bool jobRunning() const { return job_ != nullptr; }
    // The recording-key fixture, while attached: no audio, no model, the
    // fixed text, the record handed to the fixture instead of the store.
    RecordingIndicator* hud() const { return hud_.get(); }
    // A borrowed pointer that may be null; the controller remains the owner.
    SafeInsertion* insertion() const { return insertion_.get(); }
    const VoiceCore::SessionGate& gate() const { return gate_; }

    // Permission checks.
    void enqueuePermissionCheck(PermissionCheckKind kind, bool attemptTap, std::function<void()> after);
    void cancelPermissionChecks(bool clear);

    // Warm-up and memory policy.
    void scheduleUnload();
    Q_INVOKABLE void unloadNow();

    // Indicator timing.
    void scheduleCompletedHUDHide();
    void dismissFailedHUDLater();
    std::optional<std::string> insertionBlockSummary() const;
    Q_INVOKABLE void openSettingsForFailure();
    std::optional<int> pendingSettingsTab() const { return pendingSettingsTab_; }
    // Merely remembers a tab and signals nothing, in contrast to setSettingsTabRequest. It suits a
    // tab that is to be picked up later; a page already on screen does not learn of it from here.
    // Passing an empty optional forgets it.
    void setPendingSettingsTab(std::optional<int> tab) { pendingSettingsTab_ = tab; }

    // System observers (the application wires the desktop's notifications here).
    void applicationDidBecomeActive();
    void systemWillSleep();
    // A window of the process will close, or the application resigned active:
    // a running microphone check ends (AppControllerObservers.cpp).
    void windowWillClose();
    void applicationDidResignActive();
    // A configuration change of the check's or the recording's audio engine,
    // on the main thread; judged against the check or capture current now.
    void microphoneCheckConfigurationChanged();
    void recordingConfigurationChanged();

    // Permission requests, privacy-settings links, the permission views' texts,
    // the login switch and the input diagnostic text (AppControllerPermissions.cpp).
    Q_INVOKABLE void requestMicrophone();
    Q_INVOKABLE void requestInputMonitoring();
    Q_INVOKABLE void requestAccessibility();
    // The next check first turns the desktop's accessibility switch on, then
    // runs as `kind` (the checklist's row asks for an accessibility check).
    void switchOnAccessibility(PermissionCheckKind kind, std::function<void()> after = {});
    void openPrivacySettings(const std::string& anchor, const std::string& name);
    Q_INVOKABLE void openPermissionCheckSettings();
    std::string permissionCheckCaption() const;
    std::string permissionProcessIdentity() const;
    // Diagnostic controllers only: the feedback shown by an off-screen rendering.
    void previewPermissionCheck(PermissionCheckFeedback::Outcome outcome, bool reserved, int sequence);
    Q_INVOKABLE void setLaunchAtLogin(bool on);
    // The dedicated input probe's task: its cancel action while it runs.
    void setInputProbeTask(std::function<void()> cancel) { inputProbeCancel_ = std::move(cancel); }
    bool hasInputProbeTask() const { return bool(inputProbeCancel_); }
    void cancelInputProbeTask();
    // Starts the dedicated input probe from the developer section; nothing for a
    // diagnostic controller, while busy, while the recording key is being
    // reconfigured or while a probe runs.
    void runDedicatedInputProbe();
    std::string inputDiagnosticJSON() const;

    // Update checks (AppControllerUpdates.cpp).
    std::filesystem::path updateFolder() const;
    void setUpdateFolder(std::optional<std::filesystem::path> folder);
    bool checksForUpdatesOnLaunch() const;
    Q_INVOKABLE void checkForUpdate();
    // The start's check: before the onboarding was ever finished the user has not
    // seen the automatic check's switch, so only the update folder is looked at.
    void checkForUpdateAtStart();
    void prepareUpdateInBackground(const LocalAppUpdate::Candidate& candidate);
    Q_INVOKABLE void applyPreparedUpdate();
    const std::optional<LocalAppUpdate::Candidate>& availableUpdate() const { return availableUpdate_; }
    const std::optional<PreparedUpdate>& preparedUpdate() const { return preparedUpdate_; }
    // What the update checks publish; the views' previews and tests set them directly.
    void setAvailableUpdate(std::optional<LocalAppUpdate::Candidate> value) {
        // Equality of the optionals covers the empty case: clearing when nothing is available
        // gives no signal. Because publish is bypassed, the derived values are not refreshed, so
        // neither of them may depend on the available update without a change here.
        if (value == availableUpdate_)
            return;
        availableUpdate_ = std::move(value);
        Q_EMIT availableUpdateChanged();
    }
    void setPreparedUpdate(std::optional<PreparedUpdate> value) {
        // Guards against a repeated signal for the same prepared update, in the same way as the
        // setter for the available one. The two are independent: clearing one leaves the other as
        // it was.
        if (value == preparedUpdate_)
            return;
        preparedUpdate_ = std::move(value);
        Q_EMIT preparedUpdateChanged();
    }
    // Has no change signal of its own. A view that shows it has to read it again on a signal that
    // accompanies the change.
    bool updateStaging() const { return backgroundUpdate_; }
    // Owned by the services record and null when it carries no update services, so test the result
    // before use.
    UpdateServices* updateServices() const { return services_.updates.get(); }
    Platform::UserDefaults* defaults() const { return services_.defaults; }

    // Plain text for support requests; holds no secret.
    std::string debugReport() const;
    // Stores the label silently. Text that uses it is to be read on demand, since no listener is
    // told.
    void setAvailableUpdateLabel(std::optional<std::string> label) { availableUpdateLabel_ = std::move(label); }

Q_SIGNALS:
    // The signals carry no value; a slot reads the getter. With a queued connection two quick
    // changes run the slot twice, and both runs read the second value, so a slot must not treat
    // the number of calls as a list of values.
    void stateChanged();
    void settingsChanged();
    void pageChanged();
    // busyChanged and hudTextChanged stand for computed values. None of the inline setters names
    // them, and a new input of either value has to reach derivedMayHaveChanged to keep them
    // truthful.
    void busyChanged();
    void hudTextChanged();
    void statusMessageChanged();
    void levelChanged();
    void settingsSaveSequenceChanged();
    void settingsSaveAcceptedChanged();
    void dictionarySaveSequenceChanged();
    void dictionarySaveAcceptedChanged();
    void correctionAIStatusChanged();
    void settingsTabRequestChanged();
    void setupPresentedChanged();
    void updateCheckingChanged();
    void microphoneNameChanged();
    void microphoneCheckActiveChanged();
    void microphoneCheckLevelChanged();
    void microphoneMessageChanged();
    void microphoneAllowedChanged();
    void accessibilityAllowedChanged();
    void inputMonitoringAllowedChanged();
    void shortcutAvailableChanged();
    void shortcutDiagnosticChanged();
    void shortcutTestActiveChanged();
    void permissionMessageChanged();
    void permissionCheckRunningChanged();
    void permissionCheckReservedChanged();
    void modelStatusChanged();
    void lastTextChanged();
    void lastInputRequestedChanged();
    void inputProbeBusyChanged();
    void inputProbeResultChanged();
    void hasClipboardBackupChanged();
    void loginEnabledChanged();
    void maintenanceBusyChanged();
    void recordingPartialChanged();
    void liveTextChanged();
    void warmingUpChanged();
    void readyFlashChanged();
    void blockedReasonChanged();
    void levelHistoryChanged();
    void feedbackEpochChanged();
    void recordsChanged();
    void dictionaryChanged();
    void learningCandidatesChanged();
    void failureSettingsTabChanged();
    void lastUpdateCheckChanged();
    void updateCheckFailureChanged();
    void availableUpdateChanged();
    void preparedUpdateChanged();
    void permissionEvidenceChanged();
    void permissionCheckedAtChanged();
    void permissionCheckFeedbackChanged();
    void lastInsertionResultChanged();
    void inputDiagnosticChanged();
    void storageErrorChanged();
    void dictionaryDraftChanged();

private:
    void keepClipboardAfterExit();
    void runUpdateCheck(bool askServer);
    // The type T is deduced from the field and from the value, and the two must agree exactly:
    // passing an int for an optional<int> field does not compile. The setters avoid this by taking
    // the field's own type as parameter.
    template <class T, class Signal>
    void publish(T& field, T value, Signal signal) {
        // Besides saving signals, this ends feedback loops: if a listener writes back the value it
        // has just received, the second call stops here.
        if (field == value)
            return;
        // Stored before the signal, because directly connected slots run inside the emit and read
        // the getter. In the reverse order they would show the previous value.
        field = std::move(value);
        // The parentheses are needed to call through a member pointer. A slot may call the same
        // setter again; that inner call then stores, signals and refreshes completely before the
        // outer one continues, so nothing after this line may assume that the field still holds
        // the outer value.
        Q_EMIT(this->*signal)();
        // Runs after the field's own signal and just for a real change, so an unchanged value
        // costs no recomputation. It takes no argument and therefore has to work from the current
        // fields, which keeps it correct after a nested call.
        derivedMayHaveChanged();
    }
    void derivedMayHaveChanged();
    void constructNormal();
    // The road of one dictation (DictationRoad.cpp).
    struct Job;
    // Forward declarations suffice, as a std::shared_ptr to an incomplete type can be stored and
    // destroyed; its deleter is fixed where the object is created. A std::unique_ptr to such a
    // type would need the full definition where the controller is destroyed.
    struct FrozenSession;
    void refuseRecording(const std::string& message, int settingsTab);
    // Takes the slot by reference and not a copy of the pointer, so the same function can end the
    // live session or the finishing one and empty the very member it was given.
    void endLiveSession(std::shared_ptr<SonioxLiveSession>& session);
    void startLiveRecognition(const VoiceCore::UUID& capture);
    void startRecordingPreview();
    void appendDiagnostic(VoiceCore::InputDiagnostic::Stage stage, VoiceCore::InputDiagnostic::Code code);
    void captureDiagnostic(const VoiceCore::UUID& session, const VoiceCore::InputDiagnostic& event);
    // The job is taken by value: the call has its own share, and resetting job_ meanwhile does not
    // destroy the job under it. The returned future belongs to this run, not to whatever job_
    // points at later.
    Platform::Future<void> runJob(std::shared_ptr<Job> job);
    void saveRecord(const VoiceCore::TranscriptRecord& record);
    void finishJob(const std::shared_ptr<Job>& job);
    std::string buildText() const;
    // Static, so the name depends on the capture passed in and on no controller field. That lets
    // the recording's capture and the check's capture use the same lookup.
    static std::string activeMicrophoneName(AudioCapture& capture);
    bool readingInDictionary(const std::string& reading) const;
    void reconcileLearningEvidence();
    void persistLearning();
    // The shared stop source serves as a request to stop and as the identity of the run: comparing
    // it with learningJob_ can tell whether a later judgement has taken its place. Stopping is
    // cooperative, so a run notices it where it looks at the token.
    Platform::Future<void> judgeCandidates(std::shared_ptr<std::stop_source> job);
    void startShortcutTestAfterCheck();
    void stateReaction(State old);
    void settingsReaction(const AppSettings& old);
    // Receives the snapshot as a constant and gets all flags of one check together, which avoids
    // mixing the microphone result of one check with the listener result of another.
    void applyPermissions(const PermissionSnapshot& snapshot);
    void syncPermissionCheckFeedback();
    void syncShortcutEvidence();
    void warmUpAtLaunch();
    // The reaction is a member function pointer, so the recording's engine and the microphone
    // check's engine share the wiring and differ in the method called:
    // recordingConfigurationChanged or microphoneCheckConfigurationChanged.
    void observeAudioEngine(AudioCapture* capture, void (AppController::*reaction)());
    void hideIndicator();
    VoiceCore::Date now() const;

    // Declared first and so destroyed last, after the members below that may still use a service.
    // Keep it at the top when reordering.
    ControllerServices services_;
    // A reference has to be bound in the constructor and cannot be changed later. Members are
    // initialised in declaration order, so services_ is already in place when this one is bound.
    // The queue must outlive the controller.
    Platform::MainQueue& queue_;
    // Shares a small cell holding the pointer, not the controller itself. A callback that keeps a
    // reference to the cell does not prolong the controller's life, as a shared pointer to the
    // controller would.
    std::shared_ptr<AppController*> alive_;
    State state_ = State::idle;
    AppSettings settings_;
    Page page_ = Page::history;
    bool diagnostic_;
    CorrectionLearningState learningState_;
    VoiceCore::UUID learningEpoch_ = VoiceCore::UUID::random();
    std::optional<int> pendingSettingsTab_;
    std::unique_ptr<AudioCapture> microphoneCheckAudio_;
    std::unique_ptr<BoundedCheckRunner<PermissionSnapshot>> permissionChecks_;
    // Separate from the callback inside the waiting request, so a new request can be stored
    // without overwriting the one held here.
    std::function<void()> afterPermissionCheck_;
    struct PendingCheck {
        PermissionCheckKind kind;
        bool attemptTap;
        std::function<void()> after;
    };
    // One slot and not a queue: beside a running check at most one request can wait. A caller must
    // not count on one check per request; with one running, two further requests cannot both be
    // stored here.
    std::optional<PendingCheck> pendingPermissionCheck_;
    // Taken by the next check that starts.
    bool accessibilitySwitchRequested_ = false;
    PermissionCheckKind permissionCheckKind_ = PermissionCheckKind::automatic;
    VoiceCore::ShortcutStartPolicy shortcutStartPolicy_;
    std::unique_ptr<ShortcutMonitor> shortcut_;
    SessionRoutes routes_;
    // Distinct from microphoneCheckAudio_, so a check and a recording have their own capture
    // object and ending one does not reset the other. Each unique_ptr here is null until its
    // object is built.
    std::unique_ptr<AudioCapture> audio_;
    std::unique_ptr<EngineRouter> engines_;
    // A second router beside engines_, so the preview does not have to share the object used for
    // the final text.
    std::unique_ptr<EngineRouter> previewEngines_;
    std::unique_ptr<RecordingIndicator> hud_;
    std::unique_ptr<LocalStore> store_;
    // The frozen fields hold values, not references into settings_ or dictionary_. Changing the
    // settings or a dictionary entry during a dictation therefore does not reach them until they
    // are written again. A new setting that must stay constant through one dictation needs its own
    // copy here.
    VoiceCore::EngineID frozenEngine_ = VoiceCore::EngineID::qwen06;
    std::string frozenPath_;
    std::string frozenBaseURL_;
    std::vector<VoiceCore::DictionaryEntry> frozenDictionary_;
    bool frozenRemoveFillers_ = true;
    std::vector<std::string> frozenTerms_;
    bool frozenAutoPaste_ = false;
    // The order matters to a reader of this pair: Japanese stands first and English second until a
    // dictation writes its own preferences.
    VoiceCore::RecognitionLanguagePreferences frozenLanguages_{VoiceCore::RecognitionLanguage::japanese,
                                                                VoiceCore::RecognitionLanguage::english};
    bool recognitionRetry_ = false;
    VoiceCore::Date sessionStartedAt_{};
    VoiceCore::UUID captureID_ = VoiceCore::UUID::random();
    // Raised by every recording start: a job of an earlier one changes no state.
    std::uint64_t recordingSerial_ = 0;
    std::optional<DictationInputSession> inputSession_;
    VoiceCore::SessionGate gate_;
    std::shared_ptr<SonioxLiveSession> liveSession_;
    // A slot beside liveSession_, so a session that is still finishing can be kept while the live
    // slot is emptied or filled again. Code that stops everything has to consider both.
    std::shared_ptr<SonioxLiveSession> finishingLive_;
    std::shared_ptr<Job> job_;
    Platform::DelayedJob recordingDeadline_;
    // An empty optional means that no device is known. Any number, 0 included, may be an
    // identifier, so it cannot double as the empty mark; the same goes for the microphone check's
    // device.
    std::optional<std::uint32_t> recordingDeviceID_;
    std::unique_ptr<SafeInsertion> insertion_;
    // Members are destroyed in reverse order, so this executor goes before the engines, the audio
    // capture and the store declared above it. Moving it above them would leave it alive after
    // they are gone.
    std::unique_ptr<Platform::SerialExecutor> maintenance_;
    std::shared_ptr<std::stop_source> learningJob_;
    // A set, so recording the same candidate again changes nothing. It starts empty with each
    // controller.
    std::set<std::string> attemptedLearningCandidates_;
    std::optional<DictionaryDraft> dictionaryDraft_;
    VoiceCore::MicrophoneCheckSession microphoneCheckSession_;
    Platform::DelayedJob microphoneCheckTask_;
    std::optional<std::uint32_t> microphoneCheckDeviceID_;
    Platform::DelayedJob shortcutTestTask_;
    std::unique_ptr<RecordingPreview> recordingPreview_;
    // The samples stay in memory as floats, four bytes each on the platforms Qt supports. clear()
    // empties the vector but keeps its capacity; giving the memory back takes an assignment from
    // an empty vector or a swap.
    std::vector<float> samplesForRetry_;
    // The delays are separate members, so one can be replaced or cancelled without touching the
    // others: hiding the indicator does not postpone unloading. They are declared after the
    // services above and hence destroyed before them.
    Platform::DelayedJob hudDismiss_;
    Platform::DelayedJob unloadJob_;
    Platform::DelayedJob retryPurge_;
    Platform::DelayedJob readyFlashJob_;
    std::uint64_t preloadGeneration_ = 0;
    Platform::TimePoint lastUse_;
    bool shutDown_ = false;
    bool saidNoClipboardManager_ = false;
    // Memory for the two derived values, which have no field of their own. The starting values are
    // not busy and an empty text, so that is what a first comparison runs against.
    bool lastBusy_ = false;
    std::string lastHudText_;
    // "v" + version + " (" + build + ")" of a newer version found by the update check.
    std::optional<std::string> availableUpdateLabel_;
    std::function<void()> inputProbeCancel_;
    std::optional<LocalAppUpdate::Candidate> availableUpdate_;
    std::optional<PreparedUpdate> preparedUpdate_;
    bool backgroundUpdate_ = false;
    bool cleanedAbandonedStages_ = false;
    // The starting texts are shown without a signal: a binding reads them through the getter when
    // it is set up. Publishing the same text as the first value is silent for the same reason.
    std::string statusMessage_ = "キーを押して話してください";
    float level_ = 0;
    std::int64_t settingsSaveSequence_ = 0;
    // False together with sequence 0 means that nothing has been saved yet, not that a save
    // failed. A view should look at this flag after the sequence has moved. The dictionary pair
    // below starts in the same way.
    bool settingsSaveAccepted_ = false;
    std::int64_t dictionarySaveSequence_ = 0;
    bool dictionarySaveAccepted_ = false;
    std::string correctionAIStatus_ = "利用可否を確認しています";
    int settingsTabRequest_ = 0;
    bool setupPresented_ = false;
    bool updateChecking_ = false;
    std::string microphoneName_ = "未確認";
    bool microphoneCheckActive_ = false;
    float microphoneCheckLevel_ = 0;
    std::string microphoneMessage_ = "確認中だけマイクを使います。音声は保存しません。";
    // The permission flags start as not allowed until something publishes a grant. A false value
    // alone does not tell an unfinished first check from a refusal; the time of the last check,
    // which starts empty, helps to separate them.
    bool microphoneAllowed_ = false;
    bool accessibilityAllowed_ = false;
    bool inputMonitoringAllowed_ = false;
    bool shortcutAvailable_ = false;
    std::string shortcutDiagnostic_ = "録音キーはまだ検出していません";
    bool shortcutTestActive_ = false;
    std::string permissionMessage_ = "";
    bool permissionCheckRunning_ = false;
    bool permissionCheckReserved_ = false;
    std::string modelStatus_ = "モデルを選択してください";
    std::string lastText_ = "";
    bool lastInputRequested_ = false;
    bool inputProbeBusy_ = false;
    std::string inputProbeResult_ = "";
    bool hasClipboardBackup_ = false;
    bool loginEnabled_ = false;
    bool maintenanceBusy_ = false;
    std::string recordingPartial_ = "";
    std::string liveText_ = "";
    bool warmingUp_ = false;
    bool readyFlash_ = false;
    std::string blockedReason_ = "";
    // Starts with seven zeros and not empty, so a view that draws one bar per value has seven flat
    // bars before the first level arrives.
    std::vector<float> levelHistory_ = std::vector<float>(7, 0.0f);
    // Random at construction, so two controllers in one process practically never share it and a
    // remembered value from one does not match the other.
    VoiceCore::UUID feedbackEpoch_ = VoiceCore::UUID::random();
    std::vector<VoiceCore::TranscriptRecord> records_{};
    std::vector<VoiceCore::DictionaryEntry> dictionary_{};
    std::vector<VoiceCore::DictionaryEntry> learningCandidates_{};
    std::optional<int> failureSettingsTab_ = std::nullopt;
    std::optional<VoiceCore::Date> lastUpdateCheck_ = std::nullopt;
    std::string updateCheckFailure_{};
    std::string updateCheckFailureDetail_{};
    VoiceCore::PermissionEvidence permissionEvidence_{};
    std::optional<VoiceCore::Date> permissionCheckedAt_ = std::nullopt;
    PermissionCheckFeedback permissionCheckFeedback_{};
    // Starts as not attempted, so no earlier success or failure is suggested before the first
    // insertion.
    VoiceCore::InsertionResult lastInsertionResult_ = VoiceCore::InsertionResult::notAttempted;
    std::optional<VoiceCore::InputDiagnosticSession> inputDiagnostic_ = std::nullopt;
    // Empty means no storage error to show. An error with an empty text would still count as one,
    // so test has_value() and not the text.
    std::optional<std::string> storageError_ = std::nullopt;
};

}  // namespace Hushwright
