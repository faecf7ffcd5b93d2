#pragma once
// The recording-key reaction test card: offered while the key tap is not
// running (or a test runs), it starts and ends the controller's 30-second
// test and lists the facts behind the permission verdict.
//
//   UI::ShortcutDiagnosticsModel card(controller);      // ShortcutDiagnosticsView.qml binds it
//   card.pressTest();                                    // beginShortcutTest() or endShortcutTest()
//
// Main thread only.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace Hushwright {
class AppController;
}

namespace Hushwright::UI {

class ShortcutDiagnosticsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(bool testBlockShown READ testBlockShown NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(bool testActive READ testActive NOTIFY changed)
    Q_PROPERTY(QString testTitle READ testTitle NOTIFY changed)
    Q_PROPERTY(bool testEnabled READ testEnabled NOTIFY changed)
    Q_PROPERTY(bool recheckEnabled READ recheckEnabled NOTIFY changed)
    // Lines 1 to 6 of "詳しい判定"; the process identity is apart (selectable).
    Q_PROPERTY(QStringList detailLines READ detailLines NOTIFY changed)
    Q_PROPERTY(QString processIdentity READ processIdentity NOTIFY changed)

public:
    explicit ShortcutDiagnosticsModel(AppController& controller, QObject* parent = nullptr);

    bool testBlockShown() const;
    QString statusLine() const;
    bool testActive() const;
    QString testTitle() const;
    bool testEnabled() const;
    bool recheckEnabled() const;
    QStringList detailLines() const;
    QString processIdentity() const;

    Q_INVOKABLE void pressTest();
    Q_INVOKABLE void recheck();
    // The card left the screen: no test outlives it.
    Q_INVOKABLE void disappear();

Q_SIGNALS:
    void changed();

private:
    AppController& controller_;
};

}  // namespace Hushwright::UI
