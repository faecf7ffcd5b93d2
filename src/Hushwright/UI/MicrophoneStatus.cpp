/*
 * Turns the controller's recording and microphone-check state into the texts, level and button
 * state a microphone card shows. No value is cached: each getter asks the controller again, and
 * the controller signals wired up in the constructor all lead to the one changed signal that makes
 * bindings re-read. While both a recording and a check are reported, the recording's level is the
 * one shown. User actions go straight back to the controller.
 */
#include "Hushwright/UI/MicrophoneStatus.h"

#include <algorithm>
#include <cmath>

#include "Hushwright/App/AppController.h"
#include "Hushwright/UI/SettingsView.h"

namespace Hushwright::UI {

namespace {
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
}  // namespace

// The finite test comes first because converting NaN to int is undefined. Clamping happens before
// the cast, so huge values stay in range too: 0.999 gives 99.9 and reads 99, while 1.7 reads 100.
int levelPercent(float level) {
    if (!std::isfinite(level)) return 0;
    const double percent = std::trunc(double(level) * 100.0);
    return int(std::clamp(percent, 0.0, 100.0));
}

MicrophoneStatusModel::MicrophoneStatusModel(AppController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
    // The braced list deduces a single pointer type, so a signal added here must have the same
    // signature as the others.
    for (auto signal : {&AppController::stateChanged, &AppController::levelChanged,
                        &AppController::microphoneNameChanged, &AppController::microphoneMessageChanged,
                        &AppController::microphoneCheckActiveChanged, &AppController::microphoneCheckLevelChanged,
                        &AppController::shortcutTestActiveChanged, &AppController::busyChanged})
        connect(&controller_, signal, this, &MicrophoneStatusModel::changed);
}

bool MicrophoneStatusModel::active() const {
    return controller_.state() == AppController::State::recording || controller_.microphoneCheckActive();
}

double MicrophoneStatusModel::level() const {
    if (!active()) return 0;
    const float raw = controller_.state() == AppController::State::recording ? controller_.level()
                                                                             : controller_.microphoneCheckLevel();
    return std::isfinite(raw) ? std::clamp(double(raw), 0.0, 1.0) : 0.0;
}

QString MicrophoneStatusModel::name() const { return controller_.qMicrophoneName(); }

QString MicrophoneStatusModel::statusLine() const {
    return active() ? q("使用中の入力デバイス") : q("次の録音で使うシステム入力 · 確認時点");
}

static int shownPercent(const MicrophoneStatusModel& model) { return levelPercent(float(model.level())); }

QString MicrophoneStatusModel::fullLevelText() const {
    return active() ? q("入力レベル ") + QString::number(shownPercent(*this)) + "%" : q("マイク停止中");
}

QString MicrophoneStatusModel::compactLevelText() const {
    return active() ? QString::number(shownPercent(*this)) + "%" : q("停止中");
}

QString MicrophoneStatusModel::levelAccessibleLabel() const {
    return active() ? q("入力レベル ") + QString::number(shownPercent(*this)) + q("パーセント") : q("マイク停止中");
}

QString MicrophoneStatusModel::fullMessage() const {
    if (controller_.state() == AppController::State::recording)
        return q("録音中の入力レベルです。新しい確認用録音は開始しません。");
    return controller_.qMicrophoneMessage();
}

QString MicrophoneStatusModel::compactMessage() const { return controller_.qMicrophoneMessage(); }

// The standing hint is left out of the compact form, so a message shows only during a check or
// once the text differs from initialMessage.
bool MicrophoneStatusModel::compactMessageShown() const {
    return controller_.microphoneCheckActive() || controller_.microphoneMessage() != initialMessage;
}

bool MicrophoneStatusModel::checkActive() const { return controller_.microphoneCheckActive(); }

bool MicrophoneStatusModel::startEnabled() const {
    return !controller_.isBusy() && !controller_.shortcutTestActive();
}

QString MicrophoneStatusModel::compactButtonTitle() const {
    return checkActive() ? q("停止") : q("マイクをテスト");
}

// A running check keeps the button enabled even when a busy controller or a shortcut test would
// forbid starting one; otherwise it could not be stopped here.
bool MicrophoneStatusModel::compactButtonEnabled() const { return checkActive() || startEnabled(); }

void MicrophoneStatusModel::appear() { controller_.refreshMicrophoneName(); }

void MicrophoneStatusModel::disappear() { endCheck(); }

void MicrophoneStatusModel::beginCheck() { controller_.beginMicrophoneCheck(); }

void MicrophoneStatusModel::endCheck() { controller_.endMicrophoneCheck(std::string(microphoneCheckEndedMessage)); }

// Stopping is tested first, and the start condition is tested again at the press, since it may
// have changed after the button was drawn.
void MicrophoneStatusModel::pressCompactButton() {
    if (checkActive())
        endCheck();
    else if (startEnabled())
        beginCheck();
}

void MicrophoneStatusModel::refreshName() { controller_.refreshMicrophoneName(); }

}  // namespace Hushwright::UI
