#pragma once
// Timed feedback of saves (1.5 s) and copies (1.2 s), published to QML. The
// models schedule their expiry on viewQueue(); a value present when the view
// is built is not a change.
//
//   ActionFeedback { sequence: controller.dictionarySaveSequence; accepted: controller.dictionarySaveAccepted }
//   CopyFeedback { id: copy; title: "コピー"; contextID: text }   onClicked: copy.press(controller.copyLast())

#include <memory>

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/UI/TimedFeedback.h"

namespace Hushwright::UI {

inline constexpr std::chrono::milliseconds actionFeedbackHold{1500};
inline constexpr std::chrono::milliseconds copyFeedbackHold{1200};

// What the save label shows for a phase.
struct FeedbackLabelContent {
    QString text;
    QString symbol;
    QString colorRole;  // "secondary" or "red"
    double opacity = 0;
    bool accessible = false;
};
FeedbackLabelContent feedbackLabelContent(VoiceCore::ActionFeedbackPhase phase, const QString& successText,
                                          const QString& failureText);

class ActionFeedbackModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_NAMED_ELEMENT(ActionFeedback)
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(int sequence READ sequence WRITE setSequence NOTIFY sequenceChanged)
    Q_PROPERTY(bool accepted READ accepted WRITE setAccepted NOTIFY acceptedChanged)
    // "idle", "succeeded" or "failed".
    Q_PROPERTY(QString phase READ phaseName NOTIFY phaseChanged)

public:
    explicit ActionFeedbackModel(QObject* parent = nullptr);
    ActionFeedbackModel(Platform::MainQueue& queue, QObject* parent = nullptr);
    ~ActionFeedbackModel() override;

    int sequence() const { return sequence_; }
    void setSequence(int sequence);
    bool accepted() const { return accepted_; }
    void setAccepted(bool accepted);
    VoiceCore::ActionFeedbackPhase phase() const { return feedback_.phase(); }
    QString phaseName() const;

    // The view went away: back to idle at once, no pending expiry.
    Q_INVOKABLE void disappear();

    void classBegin() override {}
    void componentComplete() override { complete_ = true; }

Q_SIGNALS:
    void sequenceChanged();
    void acceptedChanged();
    void phaseChanged();

private:
    int sequence_ = 0;
    bool accepted_ = false;
    bool complete_ = false;
    TimedFeedback<VoiceCore::ActionFeedbackState> feedback_;
};

// What a copy label shows for a phase.
struct CopyLabelContent {
    QString text;
    QString symbol;
    QString accessibleLabel;
};
CopyLabelContent copyLabelContent(VoiceCore::CopyFeedbackPhase phase, const QString& title);

class CopyFeedbackModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_NAMED_ELEMENT(CopyFeedback)
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY contentChanged)
    Q_PROPERTY(QString contextID READ contextID WRITE setContextID NOTIFY contextIDChanged)
    Q_PROPERTY(QString resetID READ resetID WRITE setResetID NOTIFY resetIDChanged)
    Q_PROPERTY(QString phase READ phaseName NOTIFY contentChanged)
    Q_PROPERTY(QString text READ text NOTIFY contentChanged)
    Q_PROPERTY(QString symbol READ symbol NOTIFY contentChanged)
    Q_PROPERTY(QString accessibleLabel READ accessibleLabel NOTIFY contentChanged)
    // Raised on entering and on leaving the copied phase: the icon bounces.
    Q_PROPERTY(int bounce READ bounce NOTIFY bounceChanged)
    Q_PROPERTY(QStringList allTexts READ allTexts NOTIFY contentChanged)

public:
    explicit CopyFeedbackModel(QObject* parent = nullptr);
    CopyFeedbackModel(Platform::MainQueue& queue, QObject* parent = nullptr);
    ~CopyFeedbackModel() override;

    QString title() const { return title_; }
    void setTitle(const QString& title);
    QString contextID() const { return contextID_; }
    void setContextID(const QString& id);
    QString resetID() const { return resetID_; }
    void setResetID(const QString& id);

    VoiceCore::CopyFeedbackPhase phase() const { return feedback_.phase(); }
    QString phaseName() const;
    QString text() const { return copyLabelContent(phase(), title_).text; }
    QString symbol() const { return copyLabelContent(phase(), title_).symbol; }
    QString accessibleLabel() const { return copyLabelContent(phase(), title_).accessibleLabel; }
    int bounce() const { return bounce_; }

    // The button was pressed and its action returned `success`.
    Q_INVOKABLE void press(bool success);
    Q_INVOKABLE void disappear();
    // The three labels the button reserves room for: idle, copied, failed.
    QStringList allTexts() const;

    void classBegin() override {}
    void componentComplete() override { complete_ = true; }

Q_SIGNALS:
    void contextIDChanged();
    void resetIDChanged();
    void contentChanged();
    void bounceChanged();

private:
    void phaseMoved(bool wasCopied);

    QString title_;
    QString contextID_;
    QString resetID_;
    bool complete_ = false;
    bool wasCopied_ = false;
    int bounce_ = 0;
    TimedFeedback<VoiceCore::CopyFeedbackState> feedback_;
};

}  // namespace Hushwright::UI
