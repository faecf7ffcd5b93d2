#pragma once
// The settings page of the main window: its frame (tab strip, tab requests of
// the controller, the clean-up whenever a tab or the page is left, the scroll
// to the bottom for off-screen captures) and the general, voice-and-language
// and version tabs. The models own the rules; SettingsView.qml binds to them.
//
//   UI::SettingsViewModel page(controller, services, {.initialTab = 3});
//   page.appear();               // permission re-check, then a pending tab
//   page.setTab(1);              // cleanup() of whatever the old tab started
//
// Main thread only. Settings are never changed in place: every control reads
// the controller's record, changes one field of a copy and assigns it back.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/App/AppController.h"
#include "Hushwright/Update/UpdateSettingsView.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"

namespace Platform {
class DesktopOpener;
class RunningApplications;
class KeyboardState;
}  // namespace Platform

namespace Hushwright {
class CloudKeychain;
class ModelCatalog;
class ModelDownloadManager;
}  // namespace Hushwright

namespace Hushwright::UI {

class CloudModelsModel;
class ModelSettingsModel;
class PermissionRecoveryModel;
class PermissionRowsModel;
class MicrophoneStatusModel;
class UpdateSectionModel;
class StyleSettingsModel;
class ShortcutRecorderModel;
class ShortcutDiagnosticsModel;

inline constexpr std::string_view developerModeKey = "pamuli.developerMode";
inline constexpr std::string_view microphoneCheckEndedMessage = "マイク確認を終了しました。音声は保存していません。";
inline constexpr std::array<std::string_view, 5> settingsTabLabels = {"一般", "音声と言語", "モデル", "権限",
                                                                     "バージョン情報"};

// Any index that reaches the page lands in 0...4.
int clampSettingsTab(int tab);

// The page's rules on language preferences: an absent record reads as Japanese
// with English; every write stores a complete pair.
struct LanguageRules {
    using L = VoiceCore::RecognitionLanguage;
    using Prefs = VoiceCore::RecognitionLanguagePreferences;
    static std::string_view displayName(L language);  // "日本語", "English"
    static L primary(const std::optional<Prefs>& stored);
    static std::optional<L> secondary(const std::optional<Prefs>& stored);
    // The additional picker's options after "なし": every language but the primary.
    static std::vector<L> secondaryOptions(const std::optional<Prefs>& stored);
    static Prefs choosingPrimary(const std::optional<Prefs>& stored, L language);
    static Prefs choosingSecondary(const std::optional<Prefs>& stored, std::optional<L> language);
};

// "Soniox" and "OpenAI 互換 API" for the two cloud engines, none otherwise.
std::optional<std::string> cloudProviderName(VoiceCore::EngineID engine);

// Changes fields of a copy of the controller's record and assigns the whole
// record back (the controller's observer saves it).
template <class Edit>
void editSettings(AppController& controller, Edit edit) {
    AppSettings copy = controller.settings();
    edit(copy);
    controller.setSettings(std::move(copy));
}

// What the page needs besides the controller.
struct SettingsServices {
    Platform::MainQueue& mainQueue;
    Platform::UserDefaults* defaults = nullptr;  // "pamuli.developerMode"; none: not kept
    // The OpenAI-compatible key for the style block (never asked for a diagnostic controller).
    std::function<std::optional<std::string>(VoiceCore::CloudProvider)> cloudKey{};
    Platform::DesktopOpener* opener = nullptr;
    Platform::RunningApplications* runningApps = nullptr;
    Platform::KeyboardState* keyboard = nullptr;
    // The update section's own services; none: the version tab shows the version line only.
    UpdateSettingsServices* updateServices = nullptr;
    Platform::Executor* background = nullptr;
    // The application's end after the controller's shutdown (quit for an update).
    std::function<void()> terminate{};
    // The developer section's dedicated input probe; none: the button does nothing.
    std::function<void()> runInputProbe{};
    // The models tab: the catalog (none: one of the page's own), the
    // Whisper download (none: no download to follow) and the cloud keys (none:
    // no key is ever stored, every row reads "APIキー未設定").
    ModelCatalog* catalog = nullptr;
    ModelDownloadManager* downloads = nullptr;
    CloudKeychain* keys = nullptr;
    // The permissions tab's reveal of the running program in the file manager.
    std::function<void(const std::filesystem::path&)> reveal{};
    // The running program (none: /proc/self/exe).
    std::filesystem::path executable{};
    std::string appVersion{};
    std::string appBuild{};
    // This application's own identity, never offered as a style target.
    std::string ownIdentity{};
};

struct SettingsPageOptions {
    std::function<void()> showSetup{};
    int initialTab = 0;
    bool diagnosticBottom = false;
};

// --- General tab -------------------------------------------------------------------------

class GeneralTabModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(int recordingMode READ recordingMode WRITE setRecordingMode NOTIFY changed)
    Q_PROPERTY(bool automaticPaste READ automaticPaste WRITE setAutomaticPaste NOTIFY changed)
    Q_PROPERTY(bool fillerRemoval READ fillerRemoval WRITE setFillerRemoval NOTIFY changed)
    Q_PROPERTY(bool soundFeedback READ soundFeedback WRITE setSoundFeedback NOTIFY changed)
    Q_PROPERTY(bool loginEnabled READ loginEnabled WRITE setLoginEnabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString keyboardHint READ keyboardHint CONSTANT)
    // On Wayland: where the recording key is seen, and the compositor lines
    // ({compositor, file, text}) that bring it to every window.
    Q_PROPERTY(bool onWayland READ onWayland CONSTANT)
    Q_PROPERTY(QString keyRoute READ keyRoute NOTIFY changed)
    Q_PROPERTY(QVariantList bindingLines READ bindingLines NOTIFY changed)
    Q_PROPERTY(QString bindingHint READ bindingHint NOTIFY changed)
    // GNOME without the portal: a custom shortcut of ours runs the toggle.
    Q_PROPERTY(bool gnomeShortcutOffered READ gnomeShortcutOffered CONSTANT)
    Q_PROPERTY(QString gnomeShortcutStatus READ gnomeShortcutStatus NOTIFY changed)
    // A key the desktop's shortcuts portal cannot bind: why, with Ctrl + Alt + Space offered.
    Q_PROPERTY(QString portalKeyNote READ portalKeyNote NOTIFY changed)

public:
    GeneralTabModel(AppController& controller, SettingsServices services, std::function<void()> showSetup,
                    QObject* parent = nullptr);

    int recordingMode() const;  // 0 hold, 1 toggle
    void setRecordingMode(int mode);
    bool automaticPaste() const { return controller_.settings().automaticPaste; }
    void setAutomaticPaste(bool on);
    bool fillerRemoval() const { return controller_.settings().effectiveFillerRemoval(); }
    void setFillerRemoval(bool on);
    bool soundFeedback() const { return controller_.settings().effectiveSoundFeedback(); }
    void setSoundFeedback(bool on);
    bool loginEnabled() const { return controller_.loginEnabled(); }
    void setLoginEnabled(bool on) { controller_.setLaunchAtLogin(on); }
    bool busy() const { return controller_.isBusy(); }
    static QString keyboardHint();
    bool onWayland() const;
    QString keyRoute() const;
    QVariantList bindingLines() const;
    QString bindingHint() const;
    bool gnomeShortcutOffered() const;
    QString gnomeShortcutStatus() const { return gnomeShortcutStatus_; }
    // "GNOME のショートカットに追加": the user's own press is the consent.
    Q_INVOKABLE void addGnomeShortcut();
    QString portalKeyNote() const;
    // "Ctrl + Alt + Space にする": the recording key becomes Ctrl + Alt + Space.
    Q_INVOKABLE void useControlAltSpace();

    // "キーボード設定": the desktop's keyboard settings; nothing for a diagnostic controller.
    Q_INVOKABLE void openKeyboardSettings();
    // "開く" of the help section.
    Q_INVOKABLE void showSetup();

Q_SIGNALS:
    void changed();

private:
    AppController& controller_;
    SettingsServices services_;
    std::function<void()> showSetup_;
    QString gnomeShortcutStatus_;
};

// --- Voice and language tab ----------------------------------------------------------------

class VoiceTabModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(QStringList primaryOptions READ primaryOptions CONSTANT)
    Q_PROPERTY(int primaryIndex READ primaryIndex WRITE setPrimaryIndex NOTIFY changed)
    // "なし" first, then every language but the primary.
    Q_PROPERTY(QStringList secondaryOptions READ secondaryOptions NOTIFY changed)
    Q_PROPERTY(int secondaryIndex READ secondaryIndex WRITE setSecondaryIndex NOTIFY changed)
    Q_PROPERTY(bool recordingPreview READ recordingPreview WRITE setRecordingPreview NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    explicit VoiceTabModel(AppController& controller, QObject* parent = nullptr);

    QStringList primaryOptions() const;
    int primaryIndex() const;
    void setPrimaryIndex(int index);
    QStringList secondaryOptions() const;
    int secondaryIndex() const;
    void setSecondaryIndex(int index);
    bool recordingPreview() const { return controller_.settings().effectiveRecordingPreview(); }
    void setRecordingPreview(bool on);
    bool busy() const { return controller_.isBusy(); }

Q_SIGNALS:
    void changed();

private:
    AppController& controller_;
};

// --- Version tab ---------------------------------------------------------------------------

class AboutTabModel : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("Hushwright/UI/UpdateSectionModel.h")
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(Hushwright::UI::UpdateSectionModel* section READ section CONSTANT)
    Q_PROPERTY(QString debugReport READ debugReport NOTIFY changed)
    Q_PROPERTY(QString probeTitle READ probeTitle NOTIFY changed)
    Q_PROPERTY(bool probeEnabled READ probeEnabled NOTIFY changed)
    Q_PROPERTY(QString probeResult READ probeResult NOTIFY changed)
    Q_PROPERTY(QString inputDiagnosticJSON READ inputDiagnosticJSON NOTIFY changed)
    Q_PROPERTY(QString feedbackEpoch READ feedbackEpoch NOTIFY changed)

public:
    AboutTabModel(AppController& controller, SettingsServices services, QObject* parent = nullptr);
    ~AboutTabModel() override;

    // The update section, when the page was given its services; it takes its
    // thirteen inputs from the controller afresh at every change.
    UpdateSectionModel* section() const { return section_.get(); }

    // The version line shown when there is no update section.
    QString versionLine() const;
    QString tapHint() const;
    bool sectionDeveloperMode() const;
    QString debugReport() const { return QString::fromStdString(controller_.debugReport()); }
    QString probeTitle() const;
    bool probeEnabled() const { return !controller_.isBusy() && !controller_.diagnostic(); }
    QString probeResult() const { return controller_.qInputProbeResult(); }
    QString inputDiagnosticJSON() const { return QString::fromStdString(controller_.inputDiagnosticJSON()); }
    QString feedbackEpoch() const { return QString::fromStdString(controller_.feedbackEpoch().uuidString()); }

    // The version line's hidden gesture: seven taps turn developer mode on.
    Q_INVOKABLE void tapVersion();
    // "デバッグ情報をコピー": false for an empty report or a refused write.
    Q_INVOKABLE bool copyDebugReport();
    // The dedicated input probe, through SettingsServices::runInputProbe; nothing while disabled.
    Q_INVOKABLE void runProbe();
    // "隠す" or the page's own change: the section follows at once.
    void developerModeSet(bool on);
    void disappear();

Q_SIGNALS:
    void changed();
    void developerModeMayHaveChanged();

private:
    AppController& controller_;
    SettingsServices services_;
    std::unique_ptr<UpdateSectionModel> section_;
};

// --- The page ------------------------------------------------------------------------------

class SettingsViewModel : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("Hushwright/UI/MicrophoneStatus.h")
    Q_MOC_INCLUDE("Hushwright/UI/StyleSettings.h")
    Q_MOC_INCLUDE("Hushwright/UI/ShortcutRecorder.h")
    Q_MOC_INCLUDE("Hushwright/UI/ShortcutDiagnostics.h")
    Q_MOC_INCLUDE("Hushwright/UI/ModelSettings.h")
    Q_MOC_INCLUDE("Hushwright/UI/CloudSettings.h")
    Q_MOC_INCLUDE("Hushwright/UI/PermissionSettings.h")
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window or the rendering harness")
    Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(QStringList tabLabels READ tabLabels CONSTANT)
    Q_PROPERTY(bool generalDetails READ generalDetails WRITE setGeneralDetails NOTIFY generalDetailsChanged)
    Q_PROPERTY(bool permissionDetails READ permissionDetails WRITE setPermissionDetails NOTIFY permissionDetailsChanged)
    Q_PROPERTY(bool developerMode READ developerMode WRITE setDeveloperMode NOTIFY developerModeChanged)
    Q_PROPERTY(bool diagnosticBottom READ diagnosticBottom CONSTANT)
    Q_PROPERTY(Hushwright::AppController* controller READ controller CONSTANT)
    Q_PROPERTY(Hushwright::UI::GeneralTabModel* general READ general CONSTANT)
    Q_PROPERTY(Hushwright::UI::VoiceTabModel* voice READ voice CONSTANT)
    Q_PROPERTY(Hushwright::UI::AboutTabModel* about READ about CONSTANT)
    Q_PROPERTY(Hushwright::UI::MicrophoneStatusModel* microphone READ microphone CONSTANT)
    Q_PROPERTY(Hushwright::UI::StyleSettingsModel* style READ style CONSTANT)
    Q_PROPERTY(Hushwright::UI::ShortcutRecorderModel* recorder READ recorder CONSTANT)
    Q_PROPERTY(Hushwright::UI::ShortcutDiagnosticsModel* diagnostics READ diagnostics CONSTANT)
    Q_PROPERTY(Hushwright::UI::ModelSettingsModel* models READ models CONSTANT)
    Q_PROPERTY(Hushwright::UI::CloudModelsModel* cloud READ cloud CONSTANT)
    Q_PROPERTY(Hushwright::UI::PermissionRowsModel* permissionRows READ permissionRows CONSTANT)
    Q_PROPERTY(Hushwright::UI::PermissionRecoveryModel* recovery READ recovery CONSTANT)

public:
    static constexpr Platform::Duration bottomScrollDelay = std::chrono::milliseconds(100);

    SettingsViewModel(AppController& controller, SettingsServices services, SettingsPageOptions options = {},
                      QObject* parent = nullptr);
    ~SettingsViewModel() override;

    int tab() const { return tab_; }
    // Clamps; a change runs cleanup().
    void setTab(int tab);
    QStringList tabLabels() const;
    bool generalDetails() const { return generalDetails_; }
    void setGeneralDetails(bool open);
    bool permissionDetails() const { return permissionDetails_; }
    void setPermissionDetails(bool open);
    bool developerMode() const;
    void setDeveloperMode(bool on);
    bool diagnosticBottom() const { return diagnosticBottom_; }
    AppController* controller() const { return &controller_; }
    GeneralTabModel* general() const { return general_.get(); }
    VoiceTabModel* voice() const { return voice_.get(); }
    AboutTabModel* about() const { return about_.get(); }
    MicrophoneStatusModel* microphone() const { return microphone_.get(); }
    StyleSettingsModel* style() const { return style_.get(); }
    ShortcutRecorderModel* recorder() const { return recorder_.get(); }
    ShortcutDiagnosticsModel* diagnostics() const { return diagnostics_.get(); }
    ModelSettingsModel* models() const { return models_.get(); }
    CloudModelsModel* cloud() const { return cloud_.get(); }
    PermissionRowsModel* permissionRows() const { return permissionRows_.get(); }
    PermissionRecoveryModel* recovery() const { return recovery_.get(); }

    // The page came on screen / left it.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    // Ends everything the page may have started.
    void cleanup();
    bool visible() const { return visible_; }
    // The page's sheets report their opening and closing (the window's Escape rule).
    Q_INVOKABLE void sheetOpened();
    Q_INVOKABLE void sheetClosed();
    bool sheetPresented() const;

Q_SIGNALS:
    void tabChanged();
    void generalDetailsChanged();
    void permissionDetailsChanged();
    void developerModeChanged();
    // Scroll the anchor "settings-bottom" into view, bottom-aligned, without animation.
    void scrollToBottom();
    void sheetsChanged();

private:
    void selectRequested(int tab);
    void refreshDeveloperMode();

    AppController& controller_;
    SettingsServices services_;
    int tab_;
    bool generalDetails_ = false;
    bool permissionDetails_ = false;
    bool diagnosticBottom_;
    bool visible_ = false;
    bool unstoredDeveloperMode_ = false;  // no defaults to keep it in
    bool shownDeveloperMode_ = false;
    int openSheets_ = 0;
    Platform::DelayedJob bottomScroll_;
    QMetaObject::Connection tabRequests_;
    std::unique_ptr<GeneralTabModel> general_;
    std::unique_ptr<VoiceTabModel> voice_;
    std::unique_ptr<AboutTabModel> about_;
    std::unique_ptr<MicrophoneStatusModel> microphone_;
    std::unique_ptr<StyleSettingsModel> style_;
    std::unique_ptr<ShortcutRecorderModel> recorder_;
    std::unique_ptr<ShortcutDiagnosticsModel> diagnostics_;
    std::unique_ptr<ModelCatalog> ownCatalog_;
    std::unique_ptr<ModelSettingsModel> models_;
    std::unique_ptr<CloudModelsModel> cloud_;
    std::unique_ptr<PermissionRowsModel> permissionRows_;
    std::unique_ptr<PermissionRecoveryModel> recovery_;
};

}  // namespace Hushwright::UI
