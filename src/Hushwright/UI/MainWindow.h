#pragma once
// The main window: one Qt Quick window of 960 × 600 (at least 720 × 600)
// made at the first open and hidden, never destroyed, on close; the setup
// sheet (SetupView.h) opens over it while the controller asks for it. Its content,
// MainView.qml, reads MainViewModel: the sidebar's page, the page models
// (built afresh at every page change), the status bar and the draft editor.
// The settings page gets `settings` (the application passes its desktop
// services, see SystemSettingsServices); without them it runs on the view
// queue with no desktop services.
//
//   MainWindow window(controller, actions, settingsServices);
//   window.open();                  // the shell's openWindow(page)
//   window.showDraft(draft);        // a selected word to register
//
// Main thread only.

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/App/AppController.h"
#include "Hushwright/Input/SelectedWordCapture.h"
#include "Hushwright/UI/DictionaryPage.h"
#include "Hushwright/UI/HistoryPage.h"
#include "Hushwright/UI/PageActions.h"
#include "Hushwright/UI/SettingsView.h"
#include "Hushwright/UI/SetupView.h"

class QQuickView;

namespace Hushwright::UI {

// Shown below the page: a failure, a clipboard to put back, or a finished
// dictation that was not typed in.
bool statusBarShown(AppController::State state, bool hasClipboardBackup, bool lastInputRequested);

class MainViewModel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MainViewModel)
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(QString page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(HistoryPageModel* history READ history NOTIFY pageChanged)
    Q_PROPERTY(DictionaryPageModel* dictionary READ dictionary NOTIFY pageChanged)
    Q_PROPERTY(Hushwright::UI::SettingsViewModel* settings READ settings NOTIFY pageChanged)
    Q_PROPERTY(QString storageError READ storageError NOTIFY changed)
    Q_PROPERTY(bool statusBarShown READ statusBarShown NOTIFY changed)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
    Q_PROPERTY(bool restoreShown READ restoreShown NOTIFY changed)
    Q_PROPERTY(QString lastText READ lastText NOTIFY changed)
    Q_PROPERTY(QString feedbackEpoch READ feedbackEpoch NOTIFY changed)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(EntryEditorModel* draftEditor READ draftEditor NOTIFY draftChanged)
    Q_PROPERTY(int openSheets READ openSheets NOTIFY sheetsChanged)

public:
    MainViewModel(AppController& controller, PageActions actions,
                  std::optional<SettingsServices> settings = std::nullopt, QObject* parent = nullptr);
    ~MainViewModel() override;

    QString page() const;
    void setPage(const QString& raw);
    HistoryPageModel* history() const { return history_.get(); }
    DictionaryPageModel* dictionary() const { return dictionary_.get(); }
    SettingsViewModel* settings() const { return settings_.get(); }
    QString storageError() const;
    bool statusBarShown() const;
    QString statusMessage() const { return controller_.qStatusMessage(); }
    bool retryShown() const;
    bool restoreShown() const { return controller_.hasClipboardBackup(); }
    QString lastText() const { return controller_.qLastText(); }
    QString feedbackEpoch() const { return QString::fromStdString(controller_.feedbackEpoch().uuidString()); }
    QString versionText() const;
    EntryEditorModel* draftEditor() const { return draft_.get(); }
    int openSheets() const { return openSheets_; }
    // A sheet of the window or of the settings page (the recording-key sheet included) is open.
    bool sheetPresented() const;
    // The window was shown or hidden: the settings page comes on screen or leaves it.
    void windowShown(bool shown);

    // The tab the settings page opens on when it is built (0 without a call).
    void setSettingsInitialTab(int tab);

    // The editor for a selected word: its word fills the notation, its message guides.
    void showDraft(const DictionaryDraft& draft);

    Q_INVOKABLE void retry();
    Q_INVOKABLE void restoreClipboard() { controller_.restoreClipboard(); }
    Q_INVOKABLE bool copyLast() { return controller_.copyLast(); }
    Q_INVOKABLE void openVersion();
    Q_INVOKABLE bool saveDraft();
    Q_INVOKABLE void closeDraft();
    // Sheets and alerts report their opening and closing, for the Escape rule.
    Q_INVOKABLE void sheetOpened();
    Q_INVOKABLE void sheetClosed();
    AppController& controller() { return controller_; }
    const SettingsServices& settingsServices() const { return settingsServices_; }

Q_SIGNALS:
    void pageChanged();
    void changed();
    void draftChanged();
    void sheetsChanged();

private:
    void rebuildPage();
    SettingsViewModel* makeSettingsPage();

    AppController& controller_;
    PageActions actions_;
    SettingsServices settingsServices_;
    std::optional<AppController::Page> builtPage_;
    std::unique_ptr<HistoryPageModel, void (*)(HistoryPageModel*)> history_;
    std::unique_ptr<DictionaryPageModel, void (*)(DictionaryPageModel*)> dictionary_;
    std::unique_ptr<SettingsViewModel, void (*)(SettingsViewModel*)> settings_;
    std::unique_ptr<EntryEditorModel, void (*)(EntryEditorModel*)> draft_;
    int openSheets_ = 0;
    int settingsInitialTab_ = 0;
};

class MainWindow : public QObject {
    Q_OBJECT

public:
    MainWindow(AppController& controller, PageActions actions,
               std::optional<SettingsServices> settings = std::nullopt, QObject* parent = nullptr);
    ~MainWindow() override;

    // Creates the window on first use (centred), shows and raises it.
    void open();
    void showDraft(const DictionaryDraft& draft);
    QQuickView* window() const { return view_.get(); }
    MainViewModel& model() { return *model_; }
    // The setup sheet over this window while the controller's `setupPresented` holds.
    SetupSheet& setupSheet() { return *sheet_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void create();

    AppController& controller_;
    std::unique_ptr<MainViewModel> model_;
    std::unique_ptr<QQuickView> view_;
    // Goes before the window it sits on.
    std::unique_ptr<SetupSheet> sheet_;
};

}  // namespace Hushwright::UI
