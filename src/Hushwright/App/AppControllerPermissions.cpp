// The controller's permission requests, the links into the desktop's privacy
// settings, the texts of the permission views, the login item and the
// diagnostic JSON of the last dictation's input.

#include <unistd.h>

#include <QDateTime>
#include <QLocale>
#include <QString>

#include "Hushwright/App/AppController.h"

namespace Hushwright {

using Outcome = PermissionCheckFeedback::Outcome;

void AppController::requestMicrophone() {
    if (diagnostic_)
        return;
    // The desktop asks nobody: its answer is the next check.
    std::weak_ptr<AppController*> weak = alive_;
    queue_.post([weak] {
        if (auto self = weak.lock(); self && *self)
            (*self)->enqueuePermissionCheck(PermissionCheckKind::automatic, false, {});
    });
}

// X11 grants every client its key events: nothing to open, the check decides.
void AppController::requestInputMonitoring() {
    if (diagnostic_)
        return;
    enqueuePermissionCheck(PermissionCheckKind::automatic, false, {});
    setPermissionMessage(std::string(keyListenerGuidance));
}

// On Linux the accessibility permission is the desktop's accessibility switch:
// toolkits such as Qt show their fields to other programs only while it is on.
// We turn it on ourselves; the guidance names the steps for when that fails.
void AppController::requestAccessibility() {
    if (diagnostic_)
        return;
    std::weak_ptr<AppController*> weak = alive_;
    switchOnAccessibility(PermissionCheckKind::automatic, [weak] {
        if (auto self = weak.lock(); self && *self)
            (*self)->setPermissionMessage(std::string((*self)->accessibilityAllowed_ ? accessibilitySwitchedOnGuidance
                                                                                     : accessibilitySwitchGuidance));
    });
}

void AppController::switchOnAccessibility(PermissionCheckKind kind, std::function<void()> after) {
    if (diagnostic_)
        return;
    accessibilitySwitchRequested_ = true;
    enqueuePermissionCheck(kind, false, std::move(after));
}

void AppController::openPrivacySettings(const std::string& anchor, const std::string& name) {
    (void)name;
    if (anchor == "Privacy_Accessibility") {
        requestAccessibility();
        return;
    }
    if (anchor == "Privacy_ListenEvent") {
        setPermissionMessage(std::string(keyListenerGuidance));
        return;
    }
    const bool opened = services_.shell && services_.shell->openPrivacyPane(anchor);
    setPermissionMessage(std::string(opened ? microphoneSettingsGuidance : microphoneSettingsFailedGuidance));
}

void AppController::openPermissionCheckSettings() {
    const auto& feedback = permissionCheckFeedback_;
    if (diagnostic_ || (feedback.outcome != Outcome::denied && feedback.outcome != Outcome::unavailable))
        return;
    const bool accessibility = feedback.target == PermissionCheckFeedback::Target::accessibility;
    // The switch itself first: the desktop's panel only shows it.
    if (accessibility)
        switchOnAccessibility(PermissionCheckKind::accessibility);
    if (!services_.shell || !services_.shell->openPrivacyPane(accessibility ? "Privacy_Accessibility" : "Privacy_ListenEvent"))
        setPermissionMessage("デスクトップの設定を開けませんでした");
}

std::string AppController::permissionCheckCaption() const {
    const auto& feedback = permissionCheckFeedback_;
    if (feedback.sequence < 1)
        return "この起動のHushwrightに対する判定です";
    std::string caption =
        feedback.target == PermissionCheckFeedback::Target::accessibility ? "アクセシビリティ" : "入力監視";
    caption += " · 確認" + std::to_string(feedback.sequence) + "回目";
    if (feedback.checkedAt) {
        const auto when = QDateTime::fromMSecsSinceEpoch(
            static_cast<qint64>(feedback.checkedAt->unixSeconds() * 1000.0), Qt::LocalTime);
        // The locale's time with seconds, without the zone the long form adds.
        QString format = QLocale::system().timeFormat(QLocale::LongFormat);
        format.remove(QLatin1Char('t'));
        caption += " · " + QLocale::system().toString(when.time(), format.trimmed()).toStdString();
    }
    if (permissionCheckReserved_ && (feedback.outcome == Outcome::waiting || feedback.outcome == Outcome::cancelled))
        caption += " · OS応答待ち";
    return caption;
}

std::string AppController::permissionProcessIdentity() const {
    return "PID " + std::to_string(::getpid()) + " · " + services_.installation.applicationPath;
}

void AppController::previewPermissionCheck(Outcome outcome, bool reserved, int sequence) {
    if (!diagnostic_)
        return;
    permissionCheckKind_ = PermissionCheckKind::accessibility;
    PermissionCheckFeedback feedback;
    feedback.target = PermissionCheckFeedback::Target::accessibility;
    feedback.outcome = outcome;
    if (outcome != Outcome::checking)
        feedback.checkedAt = VoiceCore::Date::fromUnixSeconds(1'791'312'120.0);
    feedback.sequence = sequence;
    setPermissionCheckFeedback(feedback);
    setPermissionCheckRunning(outcome == Outcome::checking);
    setPermissionCheckReserved(reserved);
}

void AppController::setLaunchAtLogin(bool on) {
    if (diagnostic_ || !services_.shell)
        return;
    try {
        services_.shell->setLoginItemEnabled(on);
    } catch (const std::exception& error) {
        setStatusMessage(error.what());
    }
    // Whatever happened, the switch shows the real state.
    setLoginEnabled(services_.shell->loginItemEnabled());
}

std::string AppController::inputDiagnosticJSON() const {
    if (!inputDiagnostic_)
        return "まだ録音後の診断はありません";
    try {
        return inputDiagnostic_->prettyJSONText();
    } catch (const std::exception&) {
        return "診断を表示できません";
    }
}

}  // namespace Hushwright
