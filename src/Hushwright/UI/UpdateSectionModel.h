#pragma once
// The update section of the version tab as QML sees it: UpdateSettingsView's
// texts and state as properties (one change signal for all), its actions as
// invokables, and its inputs taken live from the controller.
//
//   UpdateSectionModel section(controller, services, mainQueue, background, quit);
//   // QML: UpdateSection { model: section }    (calls model.appear() / model.disappear())
//
// Thread rule: main thread; the section's background work reports back through
// the main queue, after which `changed` is emitted.

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include "Hushwright/Update/UpdateSettingsView.h"

namespace Hushwright {
class AppController;
}

namespace Hushwright::UI {

class UpdateSectionModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString versionLine READ versionLine NOTIFY changed)
    Q_PROPERTY(QString privacyLine READ privacyLine NOTIFY changed)
    Q_PROPERTY(QString serverLine READ serverLine NOTIFY changed)
    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
    Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY changed)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
    Q_PROPERTY(bool primaryIsPrimary READ primaryIsPrimary NOTIFY changed)
    Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool checkOnLaunch READ checkOnLaunch NOTIFY changed)
    Q_PROPERTY(bool developerMode READ developerMode NOTIFY changed)
    Q_PROPERTY(bool showDetails READ showDetails NOTIFY changed)
    Q_PROPERTY(QString identityLabel READ identityLabel NOTIFY changed)
    Q_PROPERTY(QString runningPath READ runningPath NOTIFY changed)
    Q_PROPERTY(QString folderPath READ folderPath NOTIFY changed)
    Q_PROPERTY(QString chooseLabel READ chooseLabel NOTIFY changed)
    Q_PROPERTY(bool chooseEnabled READ chooseEnabled NOTIFY changed)
    Q_PROPERTY(bool cancelVisible READ cancelVisible NOTIFY changed)
    Q_PROPERTY(QString cancelLabel READ cancelLabel NOTIFY changed)
    Q_PROPERTY(bool cancelEnabled READ cancelEnabled NOTIFY changed)
    Q_PROPERTY(bool hasTicket READ hasTicket NOTIFY changed)
    Q_PROPERTY(bool hasLastTicket READ hasLastTicket NOTIFY changed)
    Q_PROPERTY(bool confirm READ confirm NOTIFY changed)

public:
    // `quitForUpdate` terminates the application once the section started the helper.
    UpdateSectionModel(AppController& controller, UpdateSettingsServices& services, Platform::MainQueue& main,
                       Platform::Executor& background, std::function<void()> quitForUpdate,
                       UpdateSettingsView::PreviewState preview = UpdateSettingsView::PreviewState::idle,
                       QObject* parent = nullptr);
    ~UpdateSectionModel() override;

    // The section in diagnostic preview: fixed inputs (no candidate, no folder,
    // nothing busy, actions that do nothing) showing `preview`; the controller's
    // later changes do not reach it.
    static std::unique_ptr<UpdateSectionModel> diagnosticPreview(AppController& controller,
                                                                 UpdateSettingsServices& services,
                                                                 Platform::MainQueue& main,
                                                                 Platform::Executor& background,
                                                                 UpdateSettingsView::PreviewState preview);

    UpdateSettingsView& view() { return *view_; }

    QString versionLine() const;
    QString privacyLine() const;
    QString serverLine() const;
    QString statusIcon() const;  // "spinner", "checkmark.circle.fill" or "arrow.down.circle.fill"
    QString statusTitle() const;
    QString statusDetail() const;  // empty: no detail line
    QString primaryLabel() const;
    bool primaryIsPrimary() const;
    bool primaryEnabled() const;
    QString message() const;
    bool checkOnLaunch() const;
    bool developerMode() const;
    bool showDetails() const;
    QString identityLabel() const;
    QString runningPath() const;
    QString folderPath() const;
    QString chooseLabel() const;
    bool chooseEnabled() const;
    bool cancelVisible() const;
    QString cancelLabel() const;
    bool cancelEnabled() const;
    bool hasTicket() const;
    bool hasLastTicket() const;
    bool confirm() const;

    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    Q_INVOKABLE void pressPrimary();
    Q_INVOKABLE void confirmApply();
    Q_INVOKABLE void dismissConfirm();
    Q_INVOKABLE void tapVersion();
    void setDeveloperMode(bool on);
    Q_INVOKABLE void setCheckOnLaunch(bool on);
    Q_INVOKABLE void setShowDetails(bool on);
    // What the open panels yield; an empty URL is a cancelled panel.
    Q_INVOKABLE void chooseUpdateFolder(const QUrl& folder);
    Q_INVOKABLE void choose(const QUrl& app);
    Q_INVOKABLE void cancelPreparation();
    Q_INVOKABLE void revealRunningApp();
    Q_INVOKABLE void revealTicket();
    Q_INVOKABLE void revealLastResult();

Q_SIGNALS:
    void changed();

private:
    UpdateSettingsView::Inputs inputsFromController(UpdateSettingsView::PreviewState preview) const;
    void refresh();
    template <class F>
    void act(F&& action);

    class NotifyingQueue;
    AppController& controller_;
    UpdateSettingsServices& services_;
    std::function<void()> quitForUpdate_;
    std::unique_ptr<NotifyingQueue> queue_;
    std::unique_ptr<UpdateSettingsView> view_;
    bool fixedInputs_ = false;
};

} // namespace Hushwright::UI
