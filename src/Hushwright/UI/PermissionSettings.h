#pragma once
// The permissions tab: the checklist of the three accesses (microphone =
// a PulseAudio default source answers, accessibility = AT-SPI enabled,
// input = the XInput2 key listener runs) with the bounded check's outcome
// panel, and the recovery section shown while accessibility or the key
// listener is missing. On Linux the accessibility permission is the
// desktop's accessibility switch, which the buttons turn on.
//
//   PermissionRowsModel rows(controller);
//   rows.pressRow(2);              // an input check with a key-listener attempt
//   PermissionRecoveryModel recovery(controller, &opener, reveal, "/opt/Hushwright.app/bin/Hushwright");
//
// Main thread only. Neither model holds permission state: everything is read
// from the controller, whose checks publish it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/App/AppController.h"

namespace Platform {
class DesktopOpener;
}

namespace Hushwright::UI {

// The outcome panel's symbol for each outcome.
std::string_view permissionOutcomeSymbol(PermissionCheckFeedback::Outcome outcome);

class PermissionRowsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(int missing READ missing NOTIFY changed)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY changed)
    Q_PROPERTY(QString summarySymbol READ summarySymbol NOTIFY changed)
    Q_PROPERTY(bool reserved READ reserved NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool panelShown READ panelShown NOTIFY changed)
    Q_PROPERTY(QString outcome READ outcome NOTIFY changed)
    Q_PROPERTY(QString panelSymbol READ panelSymbol NOTIFY changed)
    Q_PROPERTY(QString panelMessage READ panelMessage NOTIFY changed)
    Q_PROPERTY(QString panelCaption READ panelCaption NOTIFY changed)
    // "cancel", "settings" or empty (no button).
    Q_PROPERTY(QString panelButton READ panelButton NOTIFY changed)
    // Which routes this session offers the recording key and the insertion.
    Q_PROPERTY(QString routes READ routes NOTIFY changed)

public:
    explicit PermissionRowsModel(AppController& controller, QObject* parent = nullptr);

    int missing() const;
    QString summaryText() const;
    QString summarySymbol() const;
    bool reserved() const { return controller_.permissionCheckReserved(); }
    QVariantList rows() const;
    bool panelShown() const { return controller_.permissionCheckFeedback().sequence >= 1; }
    QString outcome() const;
    QString panelSymbol() const;
    QString panelMessage() const { return QString::fromStdString(controller_.permissionCheckMessage()); }
    QString panelCaption() const { return QString::fromStdString(controller_.permissionCheckCaption()); }
    QString panelButton() const;
    QString routes() const;

    // "状態を再確認".
    Q_INVOKABLE void recheck();
    // A row's button: 0 microphone (re-check, then the sound settings), 1 accessibility, 2 input.
    Q_INVOKABLE void pressRow(int row);
    // The panel's "キャンセル": the outcome becomes cancelled.
    Q_INVOKABLE void cancelCheck();
    // The panel's "設定を開く".
    Q_INVOKABLE void openCheckSettings();

Q_SIGNALS:
    void changed();

private:
    AppController& controller_;
};

class PermissionRecoveryModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY changed)
    Q_PROPERTY(QString settingsError READ settingsError NOTIFY changed)
    Q_PROPERTY(QString appPath READ appPath CONSTANT)
    Q_PROPERTY(QUrl appURL READ appURL CONSTANT)
    Q_PROPERTY(bool dragAvailable READ dragAvailable CONSTANT)
    Q_PROPERTY(bool reserved READ reserved NOTIFY changed)

public:
    using Reveal = std::function<void(const std::filesystem::path&)>;

    // `executable`: the running program (/proc/self/exe resolved); `reveal`
    // selects it in the file manager.
    PermissionRecoveryModel(AppController& controller, Platform::DesktopOpener* opener, Reveal reveal,
                            std::filesystem::path executable, QObject* parent = nullptr);

    static std::filesystem::path runningExecutable();

    bool shown() const;
    bool expanded() const { return expanded_; }
    void setExpanded(bool open);
    QString settingsError() const { return settingsError_; }
    QString appPath() const { return QString::fromStdString(executable_.string()); }
    QUrl appURL() const { return QUrl::fromLocalFile(appPath()); }
    // A diagnostic controller's row has no drag source.
    bool dragAvailable() const { return !controller_.diagnostic(); }
    // A check occupies the runner: the two check buttons wait.
    bool reserved() const { return controller_.permissionCheckReserved(); }

    // "アクセシビリティをオンにする": the desktop's switch, then an accessibility check.
    Q_INVOKABLE void switchOnAccessibility();
    // "アクセシビリティの設定を開く": the desktop's own accessibility panel.
    Q_INVOKABLE void openAccessibilitySettings();
    // "キー監視を再確認": no desktop grants the key listener, so the check tries to start it.
    Q_INVOKABLE void recheckKeyListener();
    // "現在のHushwrightをファイルマネージャーで表示", and the drag source's keyboard and screen-reader action.
    Q_INVOKABLE void reveal();

Q_SIGNALS:
    void changed();

private:
    AppController& controller_;
    Platform::DesktopOpener* opener_;
    Reveal reveal_;
    std::filesystem::path executable_;
    bool expanded_ = false;
    QString settingsError_;
};

}  // namespace Hushwright::UI
