#pragma once
// The first-run setup sheet: SetupViewModel holds one presentation's state
// (page, direction, rewards, the typed-out text, the permission cards' asked
// set, the demonstration ticks) and runs the sheet's timed tasks on the main
// queue: the 1.2 s permission re-check while the permissions page shows, the
// 28 ms typewriter of the try page and the 0.7 s key-cap demonstration of the
// celebration; each ends with its page. SetupView.qml binds to it.
// SetupSheet shows it as the main window's window-modal child (840 × 610).
//
//   UI::SetupViewModel setup(controller, {.mainQueue = queue}, {.initialStep = 2});
//   setup.appear();                 // the one-shot permission check
//   setup.primary();                // "次へ": go(page + 1)
//   auto view = UI::makeSetupView(setup);   // an off-screen or on-screen QQuickView
//
// Main thread only. A diagnostic controller's sheet is inert: no requests,
// downloads, re-checks or flag written.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QSize>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/App/AppController.h"
#include "Hushwright/UI/Haptics.h"
#include "Hushwright/UI/Onboarding.h"
#include "Hushwright/UI/SettingsView.h"
#include "Platform/MainQueue.h"
#include "Platform/PermissionPrompts.h"
#include "Platform/UserDefaults.h"

class QQuickView;
class QWindow;

namespace Hushwright {
class ModelDownloadManager;
}

namespace Hushwright::UI {

inline constexpr auto setupRecheckInterval = std::chrono::milliseconds(1200);
inline constexpr auto typewriterStep = std::chrono::milliseconds(28);
inline constexpr auto keyCapDemoTick = std::chrono::milliseconds(700);

// What the sheet needs besides the controller.
struct SetupServices {
    Platform::MainQueue& mainQueue;
    // The shared Whisper download; none: no download to follow.
    ModelDownloadManager* downloads = nullptr;
    // Where "pamuli.SetupCompleted.v4" goes; none: the controller's defaults.
    Platform::UserDefaults* defaults = nullptr;
    // None: no haptics (the desktop has none).
    HapticFeedback* haptics = nullptr;
    // None: the desktop's (which never prompts).
    Platform::PermissionPrompts* prompts = nullptr;
    // One automatic permission check; none: the controller's.
    std::function<void(bool attemptTap)> recheck{};
    // Closes the sheet; none: the controller's `setupPresented` becomes false.
    std::function<void()> dismiss{};
    // The embedded model chooser's services; none: the main queue and `downloads` only.
    std::optional<SettingsServices> chooser{};
};

struct SetupOptions {
    int initialStep = 0;
    bool diagnosticBottom = false;
};

class SetupViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window or the rendering harness")
    Q_PROPERTY(int page READ page NOTIFY pageChanged)
    Q_PROPERTY(bool forward READ forward NOTIFY pageChanged)
    Q_PROPERTY(int cheer READ cheer NOTIFY cheerChanged)
    Q_PROPERTY(QString heard READ heard NOTIFY heardChanged)
    Q_PROPERTY(int typed READ typed NOTIFY typedChanged)
    Q_PROPERTY(QString typedText READ typedText NOTIFY typedChanged)
    Q_PROPERTY(bool appeared READ appeared NOTIFY motionChanged)
    Q_PROPERTY(bool bob READ bob NOTIFY motionChanged)
    Q_PROPERTY(int demo READ demo NOTIFY demoChanged)
    Q_PROPERTY(bool showOtherModels READ showOtherModels WRITE setShowOtherModels NOTIFY showOtherModelsChanged)
    Q_PROPERTY(bool diagnosticBottom READ diagnosticBottom CONSTANT)
    Q_PROPERTY(bool diagnostic READ diagnostic CONSTANT)
    Q_PROPERTY(bool reduced READ reduced NOTIFY reducedChanged)
    Q_PROPERTY(QStringList titles READ titles CONSTANT)
    Q_PROPERTY(bool canAdvance READ canAdvance NOTIFY changed)
    Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
    Q_PROPERTY(bool pulseActive READ pulseActive NOTIFY changed)
    Q_PROPERTY(QString shortcutLabel READ shortcutLabel NOTIFY changed)
    // Permissions page.
    Q_PROPERTY(QVariantList permissions READ permissionRows NOTIFY changed)
    Q_PROPERTY(int grantedCount READ grantedCount NOTIFY changed)
    Q_PROPERTY(int permissionCount READ permissionCount NOTIFY changed)
    Q_PROPERTY(QString permissionsTitle READ permissionsTitle NOTIFY changed)
    Q_PROPERTY(QString justGranted READ justGranted NOTIFY changed)
    Q_PROPERTY(bool guidanceShown READ guidanceShown NOTIFY changed)
    Q_PROPERTY(QString permissionMessage READ permissionMessage NOTIFY changed)
    // Model page.
    Q_PROPERTY(bool modelReady READ modelReady NOTIFY changed)
    Q_PROPERTY(bool recognizerProblem READ recognizerProblem NOTIFY changed)
    Q_PROPERTY(QVariantMap modelCard READ modelCardMap NOTIFY changed)
    Q_PROPERTY(QString readyEngine READ readyEngine NOTIFY changed)
    Q_PROPERTY(Hushwright::UI::SettingsViewModel* chooser READ chooser CONSTANT)
    // Try page.
    Q_PROPERTY(bool recording READ recording NOTIFY changed)
    Q_PROPERTY(bool processing READ processing NOTIFY changed)
    Q_PROPERTY(QString tryStatus READ tryStatus NOTIFY changed)
    Q_PROPERTY(QString liveText READ liveText NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(double level READ level NOTIFY levelChanged)

public:
    SetupViewModel(AppController& controller, SetupServices services, SetupOptions options = {},
                   QObject* parent = nullptr);
    ~SetupViewModel() override;

    int page() const { return page_; }
    bool forward() const { return forward_; }
    int cheer() const { return cheer_; }
    QString heard() const { return heard_.text(); }
    int typed() const { return typed_; }
    QString typedText() const { return heard_.prefix(typed_); }
    bool appeared() const { return appeared_; }
    bool bob() const { return bob_; }
    int demo() const { return demo_; }
    bool showOtherModels() const { return showOtherModels_; }
    void setShowOtherModels(bool open);
    bool diagnosticBottom() const { return diagnosticBottom_; }
    bool diagnostic() const { return controller_.diagnostic(); }
    bool reduced() const;
    static QStringList titles();
    const std::set<std::string>& asked() const { return asked_; }
    const std::optional<std::string>& justGrantedId() const { return justGranted_; }
    QString justGranted() const { return justGranted_ ? QString::fromStdString(*justGranted_) : QString(); }

    std::vector<SetupPermission> permissions() const;
    SetupFooterInputs footer() const;
    bool canAdvance() const { return setupCanAdvance(footer()); }
    QString primaryTitle() const { return QString::fromStdString(setupPrimaryTitle(footer())); }
    bool pulseActive() const { return setupPulseActive(footer()); }
    QString shortcutLabel() const { return QString::fromStdString(controller_.shortcutLabel()); }
    QVariantList permissionRows() const;
    int grantedCount() const { return UI::grantedCount(permissions()); }
    int permissionCount() const { return int(permissions().size()); }
    QString permissionsTitle() const { return QString::fromStdString(setupPermissionsTitle(permissions().size())); }
    bool guidanceShown() const;
    QString permissionMessage() const { return controller_.qPermissionMessage(); }
    ModelCard card() const;
    bool modelReady() const { return card().ready; }
    bool recognizerProblem() const { return controller_.recognizerProblem().has_value(); }
    QVariantMap modelCardMap() const;
    QString readyEngine() const { return QString::fromStdString(readyEngineLine(controller_.settings().engine)); }
    SettingsViewModel* chooser() const { return chooser_.get(); }
    bool recording() const { return tryRecording(controller_.state()); }
    bool processing() const { return tryProcessing(controller_.state()); }
    QString tryStatus() const;
    QString liveText() const { return recording() ? controller_.qLiveText() : QString(); }
    QString failureText() const;
    double level() const { return controller_.qLevel(); }
    // A re-check loop is scheduled (the permissions page's task).
    bool recheckScheduled() const { return recheck_.pending(); }
    bool typing() const { return typewriter_.pending(); }

    // The sheet came on screen: the one-shot permission check and the first page's tasks.
    Q_INVOKABLE void appear();
    // Every page change goes through here.
    Q_INVOKABLE void go(int page);
    // The footer: primary ("次へ", or finishing on page 4), back, postpone.
    Q_INVOKABLE void primary();
    Q_INVOKABLE void back();
    Q_INVOKABLE void postpone() { finish(); }
    // The exit command, and any other closing of the sheet: nothing is written.
    Q_INVOKABLE void escape();
    // A permission card's button, by its place in `permissions` (microphone, [input monitoring,] accessibility).
    Q_INVOKABLE void pressPermission(int row);
    // The model page's card button: download, retry or cancel.
    Q_INVOKABLE void pressModelButton();
    // Shared by the pages: cheer + 1 and the haptic.
    void reward();
    // The sheet was dismissed (finished or escaped); its tasks are over.
    bool dismissed() const { return dismissed_; }

Q_SIGNALS:
    void pageChanged();
    void cheerChanged();
    void heardChanged();
    void typedChanged();
    void motionChanged();
    void demoChanged();
    void showOtherModelsChanged();
    void reducedChanged();
    void changed();
    void levelChanged();

private:
    void finish();
    void close();
    void enterPage();
    void stopPageTasks();
    void recheckLoop();
    void startTypewriter();
    void typeStep(int i, int n);
    void completeTypewriter();
    void demoTick();
    void controllerChanged();
    void lastTextChanged();
    void downloadsChanged();

    AppController& controller_;
    SetupServices services_;
    NoHapticFeedback noHaptics_;
    Platform::DesktopPermissionPrompts desktopPrompts_;
    int page_;
    bool forward_ = true;
    int cheer_ = 0;
    TypewriterText heard_;
    int typed_ = 0;
    bool appeared_ = false;
    bool bob_ = false;
    std::set<std::string> asked_;
    std::optional<std::string> justGranted_;
    bool showOtherModels_ = false;
    int demo_ = 0;
    bool diagnosticBottom_;
    bool appearedOnce_ = false;
    bool dismissed_ = false;
    std::vector<SetupPermission> lastRows_;
    std::optional<std::string> lastCompleted_;
    std::uint64_t downloadObserver_ = 0;
    Platform::DelayedJob recheck_;
    Platform::DelayedJob typewriter_;
    Platform::DelayedJob demoJob_;
    Platform::DelayedJob bobJob_;
    std::unique_ptr<SettingsViewModel> chooser_;
    std::shared_ptr<SetupViewModel*> alive_;
};

// The sheet's view for a model: SetupView.qml in a QQuickView of 840 × 610,
// not yet shown. The rendering harness grabs it off screen.
// The sheet's window: as drawn (840 x 610 points), or smaller as a whole where
// the screen's free area `available` has less room.
QSize setupWindowSize(QSize available);
std::unique_ptr<QQuickView> makeSetupView(SetupViewModel& model);

// The sheet over the main window while the controller's `setupPresented`
// holds: a fresh model per presentation, window-modal and transient for
// `parent`, centred on it. Escape and the window's close button leave
// without writing the flag.
class SetupSheet : public QObject {
    Q_OBJECT

public:
    // `services` is copied into every presentation's model.
    SetupSheet(AppController& controller, SetupServices services, QObject* parent = nullptr);
    ~SetupSheet() override;

    // Follows `setupPresented` over `parent` (which outlives the sheet).
    void attach(QWindow* parent);
    SetupViewModel* model() const { return model_.get(); }
    QQuickView* window() const { return view_.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync();
    void present();
    void hide();

    AppController& controller_;
    SetupServices services_;
    QPointer<QWindow> parent_;
    std::unique_ptr<SetupViewModel> model_;
    std::unique_ptr<QQuickView> view_;
};

}  // namespace Hushwright::UI
