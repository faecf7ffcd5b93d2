/*
 * Presents the controller's permission state as texts, symbols and rows, and turns button presses
 * into controller calls. The getters compute their values on each read, so a controller signal
 * only has to reach a model's changed signal for QML to read the properties again. Presses go the
 * other way: they queue a check or open settings, and a check's result comes back through those
 * same signals. The recovery model's expanded flag and settings error are its own, so their
 * setters emit changed themselves.
 */
#include "Hushwright/UI/PermissionSettings.h"

#include <system_error>

#include "Platform/DesktopOpener.h"

namespace Hushwright::UI {

namespace {

using Outcome = PermissionCheckFeedback::Outcome;
using Kind = AppController::PermissionCheckKind;

// Passes the length along because a string_view need not end in a null byte. The bytes must be
// UTF-8.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The controller's signals that can change what the two models show.
template <class Model>
void followPermissions(AppController& controller, Model* model) {
    // The braced list needs one common type, so a signal with other parameters will not compile
    // here and needs its own connection. Qt drops each connection when the model is destroyed.
    for (auto signal : {&AppController::microphoneAllowedChanged, &AppController::accessibilityAllowedChanged,
                        &AppController::inputMonitoringAllowedChanged, &AppController::shortcutAvailableChanged,
                        &AppController::permissionEvidenceChanged, &AppController::permissionCheckReservedChanged,
                        &AppController::permissionCheckRunningChanged, &AppController::permissionCheckFeedbackChanged,
                        &AppController::permissionCheckedAtChanged})
        QObject::connect(&controller, signal, model, &Model::changed);
}

constexpr std::string_view settingsFailedMessage =
    "アクセシビリティの設定を開けませんでした。GNOMEでは「設定 → アクセシビリティ」、KDEでは「システム設定 → "
    "アクセシビリティ」を開いてください。";

}  // namespace

std::string_view permissionOutcomeSymbol(Outcome outcome) {
    // Without a default label, a compiler that checks switches can point out a newly added
    // outcome; the return below the switch covers values outside the enumerators.
    switch (outcome) {
    case Outcome::checking:
    case Outcome::waiting: return "hourglass";
    case Outcome::allowed: return "checkmark.circle";
    case Outcome::cancelled: return "xmark.circle";
    case Outcome::idle:
    case Outcome::denied:
    case Outcome::unavailable:
    case Outcome::failed:
    case Outcome::timedOut: return "info.circle";
    }
    return "info.circle";
}

// --- Checklist -------------------------------------------------------------------------------

PermissionRowsModel::PermissionRowsModel(AppController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
    followPermissions(controller_, this);
}

// Ranges from 0 to 3, adding one for each access that is absent. With the microphone allowed but
// neither accessibility nor key monitoring granted, 0 + 1 + 1 gives 2, and the summary asks for
// two more accesses.
int PermissionRowsModel::missing() const {
    const auto& evidence = controller_.permissionEvidence();
    return int(!controller_.microphoneAllowed()) + int(!evidence.accessibilityTrusted) +
           int(!controller_.keyMonitoringGranted());
}

QString PermissionRowsModel::summaryText() const {
    const int n = missing();
    return n > 0 ? q("あと" + std::to_string(n) + "つのアクセスを確認してください") : q("必要なアクセスを確認済みです");
}

QString PermissionRowsModel::summarySymbol() const {
    return missing() > 0 ? q("exclamationmark.triangle") : q("checkmark.circle");
}

QVariantList PermissionRowsModel::rows() const {
    const auto& evidence = controller_.permissionEvidence();
    auto row = [](std::string_view title, std::string_view subtitle, bool allowed, const std::string& status,
                  std::string_view action) {
        QVariantMap map;
        map["title"] = q(title);
        map["subtitle"] = q(subtitle);
        map["allowed"] = allowed;
        map["status"] = QString::fromStdString(status);
        map["action"] = q(action);
        return map;
    };
    // On X11 the key listener needs nothing granted: the row only says whether it runs.
    const bool x11 = controller_.sessionRoutes().session.kind == Platform::Linux::SessionKind::x11;
    // The order is a contract with pressRow(), which acts on the row's index alone: 0, 1 and 2
    // must stay microphone, accessibility and input. The X11 variant changes the third row's
    // texts, not its position.
    return {row("マイク", "声を録音", controller_.microphoneAllowed(), "許可済み", "設定を開く"),
            row("アクセシビリティ", "入力欄への文字入力", evidence.accessibilityTrusted,
                controller_.currentAccessibilityStatus(), "オンにして確認"),
            x11 ? row("録音キー", "録音キーの検出（X11 では許可はいりません）", controller_.keyMonitoringGranted(),
                      controller_.currentInputMonitoringStatus(), "もう一度確認")
                : row("入力監視", "録音キーの検出", controller_.keyMonitoringGranted(),
                      controller_.currentInputMonitoringStatus(), "確認して設定を開く")};
}

QString PermissionRowsModel::outcome() const {
    switch (controller_.permissionCheckFeedback().outcome) {
    case Outcome::idle: return "idle";
    case Outcome::checking: return "checking";
    case Outcome::allowed: return "allowed";
    case Outcome::denied: return "denied";
    case Outcome::unavailable: return "unavailable";
    case Outcome::failed: return "failed";
    case Outcome::waiting: return "waiting";
    case Outcome::timedOut: return "timedOut";
    case Outcome::cancelled: return "cancelled";
    }
    return {};
}

QString PermissionRowsModel::panelSymbol() const {
    return q(permissionOutcomeSymbol(controller_.permissionCheckFeedback().outcome));
}

// A running check wins over the outcome, so cancel is offered whatever the feedback says. Once it
// has stopped, denied and unavailable lead to the settings, while failed or timedOut, for example,
// leave the panel without a button.
QString PermissionRowsModel::panelButton() const {
    if (controller_.permissionCheckRunning()) return "cancel";
    const auto outcome = controller_.permissionCheckFeedback().outcome;
    return outcome == Outcome::denied || outcome == Outcome::unavailable ? "settings" : "";
}

QString PermissionRowsModel::routes() const {
    const auto& routes = controller_.sessionRoutes();
    return QString::fromStdString("録音キー：" + keyRouteText(routes) + "\n文字入力：" + insertionRouteText(routes));
}

void PermissionRowsModel::recheck() {
    // While a check is reserved, the press is dropped, not remembered for later.
    if (reserved()) return;
    controller_.enqueuePermissionCheck(Kind::automatic, false, {});
}

void PermissionRowsModel::pressRow(int row) {
    // A diagnostic controller starts no checks and opens no settings from here. An index outside 0
    // to 2 falls through to the default and does nothing.
    if (reserved() || controller_.diagnostic()) return;
    switch (row) {
    case 0:
        // Nothing on this desktop asks for the microphone: check again and open the sound settings.
        controller_.enqueuePermissionCheck(Kind::automatic, false, {});
        controller_.openPrivacySettings("Privacy_Microphone", "マイク");
        break;
    case 1: controller_.switchOnAccessibility(Kind::accessibility); break;
    case 2: controller_.enqueuePermissionCheck(Kind::input, true, {}); break;
    default: break;
    }
}

void PermissionRowsModel::cancelCheck() {
    // Tests running, not reserved, matching the condition under which panelButton() offers cancel.
    if (!controller_.permissionCheckRunning()) return;
    // Keeps the feedback, which turns to cancelled.
    controller_.cancelPermissionChecks(false);
}

void PermissionRowsModel::openCheckSettings() { controller_.openPermissionCheckSettings(); }

// --- Recovery --------------------------------------------------------------------------------

PermissionRecoveryModel::PermissionRecoveryModel(AppController& controller, Platform::DesktopOpener* opener,
                                                 Reveal reveal, std::filesystem::path executable, QObject* parent)
    : QObject(parent),
      controller_(controller),
      opener_(opener),
      reveal_(std::move(reveal)),
      executable_(std::move(executable)) {
    followPermissions(controller_, this);
}

// Uses the error_code overload, so a failed read throws nothing and yields an empty path, which
// reveal() takes as nothing to show.
std::filesystem::path PermissionRecoveryModel::runningExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

bool PermissionRecoveryModel::shown() const { return controller_.permissionEvidence().needsRecovery(); }

void PermissionRecoveryModel::setExpanded(bool open) {
    // Setting the current value again emits nothing, so a binding that writes back what it has
    // just read cannot loop.
    if (open == expanded_) return;
    expanded_ = open;
    Q_EMIT changed();
}

void PermissionRecoveryModel::switchOnAccessibility() {
    if (controller_.diagnostic() || controller_.permissionCheckReserved()) return;
    controller_.switchOnAccessibility(Kind::accessibility);
}

void PermissionRecoveryModel::openAccessibilitySettings() {
    if (controller_.diagnostic()) return;
    // A null opener counts as a failure and shows the same message as a panel that did not open.
    // No check is started here, so a reservation does not block this button.
    const bool opened = opener_ && opener_->openSettingsPanel("universal-access");
    const QString error = opened ? QString() : q(settingsFailedMessage);
    // Emits only when the text changes: a first failure sets the message, a second one stays
    // silent, and a later success empties it and notifies again.
    if (error == settingsError_) return;
    settingsError_ = error;
    Q_EMIT changed();
}

void PermissionRecoveryModel::recheckKeyListener() {
    if (controller_.diagnostic() || controller_.permissionCheckReserved()) return;
    // Queues the same request as pressRow(2), so both buttons should change together.
    controller_.enqueuePermissionCheck(Kind::input, true, {});
}

void PermissionRecoveryModel::reveal() {
    // Both the callback and the path are optional; without either, the press does nothing.
    if (controller_.diagnostic() || !reveal_ || executable_.empty()) return;
    reveal_(executable_);
}

}  // namespace Hushwright::UI
