#pragma once
// Whether the microphone hears anything: MicrophoneStatusModel derives what the
// microphone card shows (full and compact form) from the controller, and
// starts or stops its ten-second check.
//
//   UI::MicrophoneStatusModel card(controller);               // MicrophoneStatusView.qml binds it
//
// Main thread only.

#include <string_view>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>


namespace Hushwright {
class AppController;
}  // namespace Hushwright

namespace Hushwright::UI {

// A level of 0...1 as a whole percentage, truncated; a level that is not a finite number reads 0.
int levelPercent(float level);

class MicrophoneStatusModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(double level READ level NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString fullLevelText READ fullLevelText NOTIFY changed)
    Q_PROPERTY(QString compactLevelText READ compactLevelText NOTIFY changed)
    Q_PROPERTY(QString levelAccessibleLabel READ levelAccessibleLabel NOTIFY changed)
    Q_PROPERTY(QString fullMessage READ fullMessage NOTIFY changed)
    Q_PROPERTY(QString compactMessage READ compactMessage NOTIFY changed)
    Q_PROPERTY(bool compactMessageShown READ compactMessageShown NOTIFY changed)
    Q_PROPERTY(bool checkActive READ checkActive NOTIFY changed)
    Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY changed)
    Q_PROPERTY(QString compactButtonTitle READ compactButtonTitle NOTIFY changed)
    Q_PROPERTY(bool compactButtonEnabled READ compactButtonEnabled NOTIFY changed)

public:
    static constexpr std::string_view initialMessage = "確認中だけマイクを使います。音声は保存しません。";

    explicit MicrophoneStatusModel(AppController& controller, QObject* parent = nullptr);

    bool active() const;
    double level() const;
    QString name() const;
    QString statusLine() const;
    QString fullLevelText() const;     // reduced motion, full form
    QString compactLevelText() const;  // reduced motion, compact form
    QString levelAccessibleLabel() const;
    QString fullMessage() const;
    QString compactMessage() const;
    bool compactMessageShown() const;
    bool checkActive() const;
    bool startEnabled() const;
    QString compactButtonTitle() const;
    bool compactButtonEnabled() const;

    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    Q_INVOKABLE void beginCheck();
    Q_INVOKABLE void endCheck();
    // The compact form's one button: stop a running check, else start one.
    Q_INVOKABLE void pressCompactButton();
    Q_INVOKABLE void refreshName();

Q_SIGNALS:
    void changed();

private:
    AppController& controller_;
};

}  // namespace Hushwright::UI
