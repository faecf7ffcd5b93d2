/*
 * Maps feedback phases to the text, symbol and accessibility that QML shows, and drives those
 * phases from property changes and button presses. Both models hand an outcome to a TimedFeedback,
 * whose callback turns into the notify signals; getters then read the phase afresh, so no label
 * text is stored. Property writes before componentComplete only set starting values and begin or
 * clear nothing.
 */
#include "Hushwright/UI/Feedback.h"

#include "Hushwright/UI/QtMainQueue.h"

namespace Hushwright::UI {

using VoiceCore::ActionFeedbackPhase;
using VoiceCore::CopyFeedbackPhase;

FeedbackLabelContent feedbackLabelContent(ActionFeedbackPhase phase, const QString& successText,
                                          const QString& failureText) {
    switch (phase) {
    case ActionFeedbackPhase::succeeded:
        return {successText, QStringLiteral("checkmark.circle"), QStringLiteral("secondary"), 1, true};
    case ActionFeedbackPhase::failed:
        return {failureText, QStringLiteral("exclamationmark.circle"), QStringLiteral("red"), 1, true};
    case ActionFeedbackPhase::idle: break;
    }
    // Idle is fully transparent and left out of accessibility, though it still names a symbol.
    return {QString(), QStringLiteral("exclamationmark.circle"), QStringLiteral("secondary"), 0, false};
}

ActionFeedbackModel::ActionFeedbackModel(QObject* parent) : ActionFeedbackModel(viewQueue(), parent) {}

ActionFeedbackModel::ActionFeedbackModel(Platform::MainQueue& queue, QObject* parent)
    : QObject(parent), feedback_(queue, actionFeedbackHold, [this] { Q_EMIT phaseChanged(); }) {}

ActionFeedbackModel::~ActionFeedbackModel() = default;

// The change of sequence is what starts feedback, and the outcome recorded is the accepted value
// held at that moment.
void ActionFeedbackModel::setSequence(int sequence) {
    if (sequence_ == sequence) return;
    sequence_ = sequence;
    Q_EMIT sequenceChanged();
    if (complete_) feedback_.record(accepted_);
}

// Starts nothing by itself: two accepted saves in a row leave this true both times, and the
// sequence alone tells them apart.
void ActionFeedbackModel::setAccepted(bool accepted) {
    if (accepted_ == accepted) return;
    accepted_ = accepted;
    Q_EMIT acceptedChanged();
}

QString ActionFeedbackModel::phaseName() const {
    switch (phase()) {
    case ActionFeedbackPhase::succeeded: return QStringLiteral("succeeded");
    case ActionFeedbackPhase::failed: return QStringLiteral("failed");
    case ActionFeedbackPhase::idle: break;
    }
    return QStringLiteral("idle");
}

void ActionFeedbackModel::disappear() { feedback_.clear(); }

CopyLabelContent copyLabelContent(CopyFeedbackPhase phase, const QString& title) {
    switch (phase) {
    case CopyFeedbackPhase::copied:
        return {QStringLiteral("コピー済み"), QStringLiteral("checkmark"), QStringLiteral("クリップボードにコピーしました")};
    case CopyFeedbackPhase::failed:
        return {QStringLiteral("コピー失敗"), QStringLiteral("exclamationmark.circle"),
                QStringLiteral("コピーできませんでした")};
    case CopyFeedbackPhase::idle: break;
    }
    return {title, QStringLiteral("doc.on.doc"), title};
}

CopyFeedbackModel::CopyFeedbackModel(QObject* parent) : CopyFeedbackModel(viewQueue(), parent) {}

CopyFeedbackModel::CopyFeedbackModel(Platform::MainQueue& queue, QObject* parent)
    : QObject(parent), feedback_(queue, copyFeedbackHold, [this] { phaseMoved(wasCopied_); }) {}

CopyFeedbackModel::~CopyFeedbackModel() = default;

// Counts bounces at the edges of the copied phase: idle to copied makes 1, back to idle makes 2,
// and idle to failed leaves it at 2. wasCopied_ is updated before the signals go out, so a
// listener that moves the phase again is compared with the new state.
void CopyFeedbackModel::phaseMoved(bool wasCopied) {
    const bool copied = phase() == CopyFeedbackPhase::copied;
    wasCopied_ = copied;
    Q_EMIT contentChanged();
    if (copied != wasCopied) {
        ++bounce_;
        Q_EMIT bounceChanged();
    }
}

void CopyFeedbackModel::setTitle(const QString& title) {
    if (title_ == title) return;
    title_ = title;
    Q_EMIT contentChanged();
}

// Once the component is complete, a new id drops the feedback shown for the old one; the same id
// leaves it running.
void CopyFeedbackModel::setContextID(const QString& id) {
    if (contextID_ == id) return;
    contextID_ = id;
    Q_EMIT contextIDChanged();
    if (complete_) feedback_.clear();
}

void CopyFeedbackModel::setResetID(const QString& id) {
    if (resetID_ == id) return;
    resetID_ = id;
    Q_EMIT resetIDChanged();
    if (complete_) feedback_.clear();
}

QString CopyFeedbackModel::phaseName() const {
    switch (phase()) {
    case CopyFeedbackPhase::copied: return QStringLiteral("copied");
    case CopyFeedbackPhase::failed: return QStringLiteral("failed");
    case CopyFeedbackPhase::idle: break;
    }
    return QStringLiteral("idle");
}

void CopyFeedbackModel::press(bool success) { feedback_.record(success); }

void CopyFeedbackModel::disappear() { feedback_.clear(); }

QStringList CopyFeedbackModel::allTexts() const {
    return {copyLabelContent(CopyFeedbackPhase::idle, title_).text, copyLabelContent(CopyFeedbackPhase::copied, title_).text,
            copyLabelContent(CopyFeedbackPhase::failed, title_).text};
}

}  // namespace Hushwright::UI
