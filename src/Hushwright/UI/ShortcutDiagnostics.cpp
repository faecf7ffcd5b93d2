/*
 * Turns the controller's permission and shortcut state into the texts and flags of the key test
 * card, and passes the card's button presses back. Nothing is cached: each getter reads the
 * controller when called, and one shared signal tells QML to read them again. The press handlers
 * repeat the enabled checks themselves, so a call that arrives while a button should be disabled
 * does nothing.
 */
#include "Hushwright/UI/ShortcutDiagnostics.h"

#include <ctime>

#include "Hushwright/App/AppController.h"

namespace Hushwright::UI {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The standard time style without a date.
QString timeOnly(const VoiceCore::Date& date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date.toTimePoint());
    std::tm local{};
    localtime_r(&t, &local);
    // The format yields 8 characters plus the terminator, such as 09:05:03, so 16 bytes suffice;
    // strftime leaves the buffer unspecified when it does not fit.
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return QString::fromLatin1(text);
}

}  // namespace

ShortcutDiagnosticsModel::ShortcutDiagnosticsModel(AppController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
    // A getter that starts to read another controller value needs that value's signal in this
    // list, or QML keeps showing the old result.
    for (auto signal : {&AppController::permissionEvidenceChanged, &AppController::shortcutTestActiveChanged,
                        &AppController::busyChanged, &AppController::permissionCheckReservedChanged,
                        &AppController::shortcutDiagnosticChanged, &AppController::inputMonitoringAllowedChanged,
                        &AppController::permissionCheckedAtChanged, &AppController::shortcutAvailableChanged,
                        &AppController::settingsChanged})
        connect(&controller_, signal, this, &ShortcutDiagnosticsModel::changed);
}

bool ShortcutDiagnosticsModel::testBlockShown() const {
    // The second half keeps the block, and with it the button that ends the test, on screen if the
    // tap starts running during a test.
    return !controller_.permissionEvidence().keyboardTapEnabled || controller_.shortcutTestActive();
}

QString ShortcutDiagnosticsModel::statusLine() const {
    return controller_.shortcutTestActive() ? QStringLiteral("録音せずキーを確認中")
                                            : q(controller_.currentInputMonitoringStatus());
}

bool ShortcutDiagnosticsModel::testActive() const { return controller_.shortcutTestActive(); }

QString ShortcutDiagnosticsModel::testTitle() const {
    return controller_.shortcutTestActive() ? QStringLiteral("確認を終了") : QStringLiteral("キー反応を確認");
}

bool ShortcutDiagnosticsModel::testEnabled() const {
    return !controller_.isBusy() && !controller_.shortcut().isConfiguring();
}

bool ShortcutDiagnosticsModel::recheckEnabled() const { return !controller_.permissionCheckReserved(); }

QStringList ShortcutDiagnosticsModel::detailLines() const {
    auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    QStringList lines{q(controller_.shortcutDiagnostic()),
                      QStringLiteral("入力監視の事前判定：") + flag(controller_.inputMonitoringAllowed()),
                      QStringLiteral("AT-SPI有効：") + flag(controller_.permissionEvidence().accessibilityTrusted),
                      q(controller_.shortcut().tapCreationStatus()),
                      QStringLiteral("キー検出の成功はアクセシビリティの許可の証明ではありません。")};
    // The sixth line exists only once a check time is known; before that the list has five.
    if (controller_.permissionCheckedAt()) lines << QStringLiteral("更新：") + timeOnly(*controller_.permissionCheckedAt());
    return lines;
}

QString ShortcutDiagnosticsModel::processIdentity() const { return q(controller_.permissionProcessIdentity()); }

void ShortcutDiagnosticsModel::pressTest() {
    if (!testEnabled()) return;
    if (controller_.shortcutTestActive())
        controller_.endShortcutTest();
    else
        controller_.beginShortcutTest();
}

void ShortcutDiagnosticsModel::recheck() {
    if (!recheckEnabled()) return;
    controller_.enqueuePermissionCheck(AppController::PermissionCheckKind::input, true, {});
}

void ShortcutDiagnosticsModel::disappear() {
    // Skips testEnabled() on purpose of cleanup: a running test ends here even while the
    // controller is busy or a key is being configured.
    if (controller_.shortcutTestActive()) controller_.endShortcutTest();
}

}  // namespace Hushwright::UI
