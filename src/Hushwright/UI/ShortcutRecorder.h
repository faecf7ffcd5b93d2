#pragma once
// The recording-key row of the general tab and its registration sheet. While
// the sheet is open the key monitor is paused, every key event of the window
// goes through the capture state machine (swallowed until the candidate is
// ready, except Tab), and "保存" writes the choice into the settings record.
//
//   UI::ShortcutRecorderModel recorder(controller, services);
//   recorder.open();                        // sheet shown, monitor paused, held keys read
//   bool swallowed = recorder.handleKey(event);
//   recorder.save();                        // closes on an accepted save
//
// Main thread only. The window's key events reach handleKey() through
// keyFilter() (an event filter the sheet installs on its window while open).

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/UI/KeyEventTable.h"
#include "Hushwright/UI/SettingsView.h"
#include "VoiceCore/RecordingKeyBinding.h"

namespace Hushwright::UI {

// The row's label of the stored key: "Fn / 🌐", "右 Option", "Control + Option + Space",
// the binding's label, or "未設定" for a custom key without one.
std::string recordingKeyLabel(const AppSettings& settings);
// The sheet's candidate display.
std::string candidateText(const VoiceCore::ShortcutRegistrationState& state);

class ShortcutRecorderModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(bool rowEnabled READ rowEnabled NOTIFY changed)
    Q_PROPERTY(bool presenting READ presenting NOTIFY presentingChanged)
    Q_PROPERTY(QString candidate READ candidate NOTIFY registrationChanged)
    Q_PROPERTY(QString message READ message NOTIFY registrationChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY registrationChanged)
    Q_PROPERTY(bool allReleased READ allReleased NOTIFY registrationChanged)
    Q_PROPERTY(bool saveFailed READ saveFailed NOTIFY registrationChanged)
    Q_PROPERTY(QString note READ note CONSTANT)

public:
    using State = VoiceCore::ShortcutRegistrationState;

    ShortcutRecorderModel(AppController& controller, SettingsServices services, QObject* parent = nullptr);
    ~ShortcutRecorderModel() override;

    QString label() const;
    bool rowEnabled() const { return !controller_.isBusy() && !controller_.shortcutTestActive(); }
    bool presenting() const { return presenting_; }
    QString candidate() const;
    QString message() const;
    bool ready() const { return registration_.canSave(); }
    bool allReleased() const { return registration_.allReleased(); }
    bool saveFailed() const { return saveFailed_; }
    static QString note();
    const State& registration() const { return registration_; }

    // The row's button: presents the sheet and starts it.
    Q_INVOKABLE void open();
    // A preset state for a diagnostic controller (the rendering harness).
    void openWithDiagnosticState(const State& state);
    // One key event of the sheet's window; true when it is swallowed.
    bool handleKey(const DesignKeyEvent& event);
    Q_INVOKABLE void restart();
    Q_INVOKABLE void selectFn();
    // "右 Altに戻す": the key a fresh installation records with.
    Q_INVOKABLE void selectDefaultKey();
    Q_INVOKABLE void save();
    // "キャンセル", Escape, the application resigning: closes without saving.
    Q_INVOKABLE void dismiss();
    // While the sheet is open, the filter of `window`'s key events.
    Q_INVOKABLE void attachWindow(QObject* window);

Q_SIGNALS:
    void changed();
    void presentingChanged();
    void registrationChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void start();
    void stop();
    void setRegistration(State state);
    void applicationStateChanged(Qt::ApplicationState state);

    AppController& controller_;
    SettingsServices services_;
    State registration_;
    bool presenting_ = false;
    bool saveFailed_ = false;
    bool started_ = false;
    QPointer<QObject> window_;
    QMetaObject::Connection deactivation_;
    Platform::DelayedJob closeTask_;
};

}  // namespace Hushwright::UI
