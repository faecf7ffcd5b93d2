#pragma once
// The menu-bar popover: the state of one opening (MenuPopoverSession), the
// coordinator that opens and closes it, handles its keys and carries out its
// actions against the controller, and the model its QML view reads.
//
//   MenuPopoverCoordinator popover(controller, &window, quit, selection, queue);
//   tray.onActivated = [&] { popover.toggle(); };
//
// Main thread only. Every action, from a row, a button or a key, runs through
// session().execute() → perform(), which closes the popover before it calls
// the controller.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/App/AppController.h"
#include "Hushwright/Input/SelectedWordCapture.h"
#include "Hushwright/UI/MenuPopoverRules.h"
#include "Hushwright/UI/TimedFeedback.h"
#include "Platform/MainQueue.h"
#include "VoiceCore/MicrointeractionState.h"

namespace Hushwright::UI {

class MenuPopoverSession : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MenuPopoverSession)
    QML_UNCREATABLE("owned by the popover coordinator")
    Q_PROPERTY(bool expanded READ expanded NOTIFY changed)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY changed)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
    // The focused action's raw value, empty for none.
    Q_PROPERTY(QString focus READ focusName WRITE setFocusName NOTIFY changed)
    Q_PROPERTY(QString copyFeedback READ copyFeedbackName NOTIFY changed)

public:
    explicit MenuPopoverSession(Platform::MainQueue& queue, QObject* parent = nullptr);

    bool expanded() const { return expanded_; }
    bool isOpen() const { return isOpen_; }
    bool hasSelection() const { return hasSelection_; }
    std::optional<MenuPopoverAction> focus() const { return focus_; }
    VoiceCore::CopyFeedbackPhase copyFeedback() const { return copy_.phase(); }
    QString focusName() const;
    QString copyFeedbackName() const;

    void setOpen(bool open);
    void setHasSelection(bool value);
    void setExpanded(bool value);
    void setFocus(std::optional<MenuPopoverAction> focus);
    void setFocusName(const QString& name);
    void resetCopyFeedback() { copy_.clear(); }

    // Set by the coordinator; false while none is set.
    std::function<bool(MenuPopoverAction)> perform = [](MenuPopoverAction) { return false; };
    void execute(MenuPopoverAction action);
    Q_INVOKABLE void execute(const QString& action);
    void clear();

Q_SIGNALS:
    void changed();

private:
    bool expanded_ = false;
    bool isOpen_ = false;
    bool hasSelection_ = false;
    std::optional<MenuPopoverAction> focus_;
    TimedFeedback<VoiceCore::CopyFeedbackState> copy_;
};

// The popover window as the coordinator drives it. The real one is a
// frameless popup beside the tray icon (PopoverWindow); tests use a fake.
class PopoverPresenter {
public:
    virtual ~PopoverPresenter() = default;
    virtual bool isShown() const = 0;
    // Builds a fresh view for this opening and shows it.
    virtual void present() = 0;
    virtual void close() = 0;
    virtual bool isKeyWindow() const = 0;
    virtual QSizeF contentSize() const = 0;
    // Closes on a click outside or a loss of activation.
    virtual bool transient() const { return true; }
    // Deletes its views now, the open one and those closed meanwhile: they read
    // the coordinator's session, which is going.
    virtual void dropViews() {}
};

// Where the selected word comes from and where it goes.
struct PopoverSelection {
    std::function<std::optional<std::int32_t>()> frontmostPID;
    std::function<std::optional<SelectedWordCapture::Snapshot>(std::optional<std::int32_t>)> snapshot;
    std::function<void(const std::optional<SelectedWordCapture::Snapshot>&, bool popoverOwnsFocus)> beginRegistration;
};

class MenuPopoverCoordinator : public QObject {
    Q_OBJECT

public:
    // `presenter` may be null: no status item, so toggle() does nothing.
    MenuPopoverCoordinator(AppController& controller, PopoverPresenter* presenter, std::function<void()> quit,
                           PopoverSelection selection, Platform::MainQueue& queue, QObject* parent = nullptr);
    ~MenuPopoverCoordinator() override;

    void toggle();
    std::vector<MenuPopoverAction> availableActions() const;
    bool perform(MenuPopoverAction action);
    // A key-down of the popover's window as design key code and flags; true when consumed.
    bool handleKey(std::uint16_t code, std::uint64_t flags);
    // The key filter is installed (between an opening and clear()).
    bool keyboardMonitorInstalled() const { return monitor_; }
    void clear();
    void popoverWillClose() { clear(); }
    QVariantMap diagnosticState() const;

    MenuPopoverSession& session() { return *session_; }
    AppController& controller() { return controller_; }
    bool hasSnapshot() const { return selection_.has_value(); }
    // The presenter's close followed by clear().
    void closePopover();

private:
    AppController& controller_;
    PopoverPresenter* presenter_;
    std::unique_ptr<MenuPopoverSession> session_;
    std::optional<SelectedWordCapture::Snapshot> selection_;
    bool monitor_ = false;
    std::function<void()> quit_;
    PopoverSelection selectionSource_;
    std::shared_ptr<MenuPopoverCoordinator*> alive_;
};

// What MenuPopoverView.qml reads: the controller's state through the
// popover rules, and the session's focus. One per opening.
class MenuPopoverModel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MenuPopoverModel)
    QML_UNCREATABLE("made by the popover window")
    Q_PROPERTY(QString headerLabel READ headerLabel NOTIFY changed)
    Q_PROPERTY(bool dotWarning READ dotWarning NOTIFY changed)
    Q_PROPERTY(bool dotPulses READ dotPulses NOTIFY changed)
    // "hidden", "busy", "recovery", "permission" or "ready".
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
    Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY changed)
    Q_PROPERTY(QString hudText READ hudText NOTIFY changed)
    Q_PROPERTY(QString shortcutLabel READ shortcutLabel NOTIFY changed)
    Q_PROPERTY(bool showsStats READ showsStats NOTIFY changed)
    Q_PROPERTY(QString statsCharacters READ statsCharacters NOTIFY changed)
    Q_PROPERTY(QString statsSecondLine READ statsSecondLine NOTIFY changed)
    Q_PROPERTY(QVariantList statsBars READ statsBars NOTIFY changed)
    Q_PROPERTY(bool hasPrimary READ hasPrimary NOTIFY changed)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
    Q_PROPERTY(QString primaryAction READ primaryAction NOTIFY changed)
    Q_PROPERTY(bool primaryIsPrimary READ primaryIsPrimary NOTIFY changed)
    // Maps of title, icon, shortcut, action, objectName.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool hasUpdateNotice READ hasUpdateNotice NOTIFY changed)
    Q_PROPERTY(bool updatePrepared READ updatePrepared NOTIFY changed)
    Q_PROPERTY(QString updateText READ updateText NOTIFY changed)
    Q_PROPERTY(QString updateButton READ updateButton NOTIFY changed)
    Q_PROPERTY(QString updateAccessibleName READ updateAccessibleName NOTIFY changed)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(QString versionHelp READ versionHelp CONSTANT)
    Q_PROPERTY(MenuPopoverSession* session READ session CONSTANT)

public:
    MenuPopoverModel(MenuPopoverCoordinator& coordinator, std::function<VoiceCore::Date()> now = {},
                     QObject* parent = nullptr);

    PopoverFacts facts() const;
    QString headerLabel() const;
    bool dotWarning() const;
    bool dotPulses() const;
    QString status() const;
    QString statusTitle() const;
    QString statusDetail() const;
    QString hudText() const;
    QString shortcutLabel() const;
    VoiceCore::DictationStats stats() const;
    bool showsStats() const;
    QString statsCharacters() const;
    QString statsSecondLine() const;
    QVariantList statsBars() const;
    bool hasPrimary() const;
    QString primaryLabel() const;
    QString primaryAction() const;
    bool primaryIsPrimary() const;
    QVariantList rows() const;
    std::optional<UpdateNotice> updateNotice() const;
    bool hasUpdateNotice() const { return updateNotice().has_value(); }
    bool updatePrepared() const;
    QString updateText() const;
    QString updateButton() const;
    QString updateAccessibleName() const;
    QString versionText() const;
    QString versionHelp() const;
    MenuPopoverSession* session() const { return &coordinator_.session(); }

    Q_INVOKABLE void execute(const QString& action) { coordinator_.session().execute(action); }
    // The notice's button: a staged update restarts into it (the one action that
    // does not go through the session); a found one opens the version tab.
    Q_INVOKABLE void activateUpdateNotice();
    // Bar heights before and after the card has grown.
    Q_INVOKABLE QVariantList bars(bool grown, bool reduced) const;

Q_SIGNALS:
    void changed();

private:
    void controllerChanged();

    MenuPopoverCoordinator& coordinator_;
    std::function<VoiceCore::Date()> now_;
    std::vector<MenuPopoverAction> lastActions_;
    std::string lastRecentText_;
    AppController::State lastState_;
};

}  // namespace Hushwright::UI
