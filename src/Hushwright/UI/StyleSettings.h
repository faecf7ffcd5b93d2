#pragma once
// The writing-style block of the voice tab: whether recognised text is
// rewritten per target application, the rules (application and style), the
// add menu of running applications, and the rewrite's model. Switching the
// rewrite on waits for the send confirmation; everything else writes the
// controller's settings record at once.
//
//   UI::StyleSettingsModel block(controller, services);    // StyleSettingsView.qml binds it
//   block.setEnabledRequested(true);                        // confirming() until confirmSend()
//
// Main thread only.

#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/UI/SettingsView.h"
#include "Platform/RunningApplications.h"
#include "VoiceCore/StyleRewrite.h"

namespace Hushwright::UI {

// The style a newly added application starts with, by exact identity.
VoiceCore::WritingStyle defaultStyle(std::string_view bundleID);

// The add menu's candidates: regular applications with an identity other than
// ours and without a rule, sorted by name in code-point order of the composed
// (NFC) form; stable, so equal names keep the window manager's order.
std::vector<Platform::ListedApplication> styleCandidates(std::vector<Platform::ListedApplication> running,
                                                         const std::vector<VoiceCore::StyleRule>& rules,
                                                         const std::string& ownIdentity);

class StyleSettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(bool keyPresent READ keyPresent NOTIFY changed)
    Q_PROPERTY(bool rewriteOn READ rewriteOn NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)
    Q_PROPERTY(bool confirming READ confirming NOTIFY confirmingChanged)
    // One map per rule: bundleID, appName, style (index), icon (theme name or "").
    Q_PROPERTY(QVariantList rules READ rules NOTIFY changed)
    Q_PROPERTY(QStringList styleLabels READ styleLabels CONSTANT)
    Q_PROPERTY(QString model READ model WRITE setModel NOTIFY changed)

public:
    StyleSettingsModel(AppController& controller, SettingsServices services, QObject* parent = nullptr);

    bool keyPresent() const;
    bool rewriteOn() const;
    QString subtitle() const;
    bool switchEnabled() const { return keyPresent() && !controller_.isBusy(); }
    bool confirming() const { return confirming_; }
    QVariantList rules() const;
    static QStringList styleLabels();
    QString model() const;
    void setModel(const QString& text);

    // The switch: on asks for the confirmation, off stores false at once.
    Q_INVOKABLE void setEnabledRequested(bool on);
    Q_INVOKABLE void confirmSend();    // "送信して整える"
    Q_INVOKABLE void cancelConfirm();  // "キャンセル"
    // The add menu, built afresh each time it opens: maps of pid and title.
    Q_INVOKABLE QVariantList candidates();
    Q_INVOKABLE void add(int pid);
    Q_INVOKABLE void setStyle(const QString& bundleID, int style);
    Q_INVOKABLE void remove(const QString& bundleID);

    void add(const Platform::ListedApplication& application);

Q_SIGNALS:
    void changed();
    void confirmingChanged();

private:
    std::vector<Platform::ListedApplication> lastCandidates_;
    AppController& controller_;
    SettingsServices services_;
    bool confirming_ = false;
};

}  // namespace Hushwright::UI
