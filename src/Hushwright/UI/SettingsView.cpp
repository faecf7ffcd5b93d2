#include "Hushwright/UI/SettingsView.h"

#include <algorithm>

#include "Hushwright/App/CrossAppInputProbe.h"
#include "Hushwright/UI/MicrophoneStatus.h"
#include "Hushwright/UI/ShortcutDiagnostics.h"
#include "Hushwright/UI/ShortcutRecorder.h"
#include "Hushwright/UI/StyleSettings.h"
#include "Platform/DesktopOpener.h"

namespace Hushwright::UI {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The controller's signals that can change what a tab shows.
template <class Model>
void followController(AppController& controller, Model* model) {
    for (auto signal : {&AppController::settingsChanged, &AppController::busyChanged,
                        &AppController::loginEnabledChanged, &AppController::inputProbeBusyChanged,
                        &AppController::inputProbeResultChanged, &AppController::inputDiagnosticChanged,
                        &AppController::feedbackEpochChanged, &AppController::shortcutTestActiveChanged,
                        &AppController::updateCheckingChanged, &AppController::lastUpdateCheckChanged})
        QObject::connect(&controller, signal, model, &Model::changed);
}

}  // namespace

int clampSettingsTab(int tab) { return std::clamp(tab, 0, int(settingsTabLabels.size()) - 1); }

// --- Languages -----------------------------------------------------------------------------

std::string_view LanguageRules::displayName(L language) { return language == L::japanese ? "日本語" : "English"; }

LanguageRules::L LanguageRules::primary(const std::optional<Prefs>& stored) {
    return stored ? stored->primary : L::japanese;
}

std::optional<LanguageRules::L> LanguageRules::secondary(const std::optional<Prefs>& stored) {
    if (!stored) return L::english;
    // A stored secondary equal to the primary means one language.
    if (stored->secondary == stored->primary) return std::nullopt;
    return stored->secondary;
}

std::vector<LanguageRules::L> LanguageRules::secondaryOptions(const std::optional<Prefs>& stored) {
    std::vector<L> options;
    for (L language : {L::japanese, L::english})
        if (language != primary(stored)) options.push_back(language);
    return options;
}

LanguageRules::Prefs LanguageRules::choosingPrimary(const std::optional<Prefs>& stored, L language) {
    const Prefs effective = stored ? *stored : Prefs(L::japanese, L::english);
    return effective.changingPrimary(language);
}

LanguageRules::Prefs LanguageRules::choosingSecondary(const std::optional<Prefs>& stored, std::optional<L> language) {
    const L first = primary(stored);
    return Prefs(first, language == first ? std::nullopt : language);
}

std::optional<std::string> cloudProviderName(VoiceCore::EngineID engine) {
    switch (engine) {
    case VoiceCore::EngineID::soniox: return "Soniox";
    case VoiceCore::EngineID::openAICompatible: return "OpenAI 互換 API";
    default: return std::nullopt;
    }
}

// --- General tab -----------------------------------------------------------------------------

GeneralTabModel::GeneralTabModel(AppController& controller, SettingsServices services,
                                 std::function<void()> showSetup, QObject* parent)
    : QObject(parent), controller_(controller), services_(std::move(services)), showSetup_(std::move(showSetup)) {
    followController(controller_, this);
}

int GeneralTabModel::recordingMode() const {
    return controller_.settings().recordingMode == VoiceCore::RecordingMode::toggle ? 1 : 0;
}

void GeneralTabModel::setRecordingMode(int mode) {
    editSettings(controller_, [&](AppSettings& s) {
        s.recordingMode = mode == 1 ? VoiceCore::RecordingMode::toggle : VoiceCore::RecordingMode::hold;
    });
}

void GeneralTabModel::setAutomaticPaste(bool on) {
    editSettings(controller_, [&](AppSettings& s) { s.automaticPaste = on; });
}

void GeneralTabModel::setFillerRemoval(bool on) {
    editSettings(controller_, [&](AppSettings& s) { s.fillerRemovalEnabled = on; });
}

void GeneralTabModel::setSoundFeedback(bool on) {
    editSettings(controller_, [&](AppSettings& s) { s.soundFeedbackEnabled = on; });
}

QString GeneralTabModel::keyboardHint() {
    return q("デスクトップのキーボード設定で「🌐キーを押して」を「何もしない」に");
}

void GeneralTabModel::openKeyboardSettings() {
    if (controller_.diagnostic() || !services_.opener) return;
    // The button reports nothing either way.
    (void)services_.opener->openKeyboardSettings();
}

void GeneralTabModel::showSetup() {
    if (showSetup_) showSetup_();
}

// --- Voice tab -------------------------------------------------------------------------------

VoiceTabModel::VoiceTabModel(AppController& controller, QObject* parent) : QObject(parent), controller_(controller) {
    followController(controller_, this);
}

QStringList VoiceTabModel::primaryOptions() const {
    return {q(LanguageRules::displayName(LanguageRules::L::japanese)),
            q(LanguageRules::displayName(LanguageRules::L::english))};
}

int VoiceTabModel::primaryIndex() const {
    return LanguageRules::primary(controller_.settings().languagePreferences) == LanguageRules::L::japanese ? 0 : 1;
}

void VoiceTabModel::setPrimaryIndex(int index) {
    if (index < 0 || index > 1) return;
    editSettings(controller_, [&](AppSettings& s) {
        s.languagePreferences = LanguageRules::choosingPrimary(
            s.languagePreferences, index == 0 ? LanguageRules::L::japanese : LanguageRules::L::english);
    });
}

QStringList VoiceTabModel::secondaryOptions() const {
    QStringList options{q("なし")};
    for (auto language : LanguageRules::secondaryOptions(controller_.settings().languagePreferences))
        options << q(LanguageRules::displayName(language));
    return options;
}

int VoiceTabModel::secondaryIndex() const {
    const auto& stored = controller_.settings().languagePreferences;
    const auto current = LanguageRules::secondary(stored);
    if (!current) return 0;
    const auto options = LanguageRules::secondaryOptions(stored);
    const auto found = std::find(options.begin(), options.end(), *current);
    return found == options.end() ? 0 : int(found - options.begin()) + 1;
}

void VoiceTabModel::setSecondaryIndex(int index) {
    const auto options = LanguageRules::secondaryOptions(controller_.settings().languagePreferences);
    if (index < 0 || index > int(options.size())) return;
    std::optional<LanguageRules::L> chosen;
    if (index > 0) chosen = options[std::size_t(index - 1)];
    editSettings(controller_, [&](AppSettings& s) {
        s.languagePreferences = LanguageRules::choosingSecondary(s.languagePreferences, chosen);
    });
}

void VoiceTabModel::setRecordingPreview(bool on) {
    editSettings(controller_, [&](AppSettings& s) { s.recordingPreviewEnabled = on; });
}

// --- Version tab -----------------------------------------------------------------------------

AboutTabModel::AboutTabModel(AppController& controller, SettingsServices services, QObject* parent)
    : QObject(parent), controller_(controller), services_(std::move(services)) {
    followController(controller_, this);
    if (services_.updateServices && services_.background)
        section_ = std::make_unique<UpdateSettingsView>(updateInputs(), *services_.updateServices,
                                                        services_.mainQueue, *services_.background);
    connect(&controller_, &AppController::settingsChanged, this, [this] {
        if (section_) section_->setInputs(updateInputs());
    });
}

AboutTabModel::~AboutTabModel() { hintRefresh_.cancel(); }

UpdateSettingsView::Inputs AboutTabModel::updateInputs() {
    AppController& c = controller_;
    UpdateSettingsView::Inputs in;
    in.cloudProviderName = cloudProviderName(c.settings().engine);
    // The controller stages no update in the background yet: nothing is prepared.
    in.preparedLabel = std::nullopt;
    in.applyPrepared = [] {};
    in.isBusy = c.isBusy() || c.shortcutTestActive();
    in.diagnostic = c.diagnostic();
    in.candidate = std::nullopt;
    in.folderPath = updateFolder();
    in.chooseFolder = [this](std::optional<std::filesystem::path> folder) { setUpdateFolder(folder); };
    in.rescan = [&c] { c.checkForUpdate(); };
    in.checking = c.updateChecking();
    if (c.lastUpdateCheck()) in.lastChecked = c.lastUpdateCheck()->toTimePoint();
    in.previewState = UpdateSettingsView::PreviewState::idle;
    in.quitForUpdate = [&c, terminate = services_.terminate] {
        c.shutdown();
        if (terminate) terminate();
    };
    in.appVersion = services_.appVersion;
    in.appBuild = services_.appBuild;
    return in;
}

std::string AboutTabModel::updateFolder() const {
    if (services_.defaults)
        if (auto stored = services_.defaults->string(updateFolderKey); stored && !stored->empty()) return *stored;
    if (services_.updateServices)
        if (auto bundle = services_.updateServices->runningBundle()) return bundle->parent_path().string();
    return {};
}

void AboutTabModel::setUpdateFolder(const std::optional<std::filesystem::path>& folder) {
    if (controller_.diagnostic()) return;
    if (services_.defaults) (void)services_.defaults->setString(updateFolderKey, folder ? folder->string() : "");
    controller_.checkForUpdate();
    if (section_) section_->setInputs(updateInputs());
    Q_EMIT changed();
}

QString AboutTabModel::versionLine() const {
    return q("バージョン " + services_.appVersion + "（ビルド " + services_.appBuild + "）");
}

QString AboutTabModel::tapHint() const { return section_ ? q(section_->state().tapHint) : QString(); }

QString AboutTabModel::probeTitle() const {
    return controller_.inputProbeBusy() ? q("確認中") : q("専用の空欄で入力を確認");
}

void AboutTabModel::tapVersion() {
    if (!section_) return;
    section_->tapVersion();
    Q_EMIT changed();
    Q_EMIT developerModeMayHaveChanged();
    // The hint clears itself on the main queue.
    hintRefresh_.cancel();
    hintRefresh_ = services_.mainQueue.postAfter(std::chrono::milliseconds(2600), [this] { Q_EMIT changed(); });
}

bool AboutTabModel::copyDebugReport() {
    const std::string report = controller_.debugReport();
    if (report.empty()) return false;
    return controller_.copy(report);
}

void AboutTabModel::runProbe() {
    // The probe itself belongs to the diagnostic modes; nothing runs it for a test-mode controller.
    if (!probeEnabled()) return;
}

void AboutTabModel::appear() {
    if (section_) {
        section_->setInputs(updateInputs());
        section_->appear();
    }
}

void AboutTabModel::disappear() {
    if (section_) section_->disappear();
}

// --- The page --------------------------------------------------------------------------------

SettingsViewModel::SettingsViewModel(AppController& controller, SettingsServices services,
                                     SettingsPageOptions options, QObject* parent)
    : QObject(parent),
      controller_(controller),
      services_(services),
      tab_(clampSettingsTab(options.initialTab)),
      diagnosticBottom_(options.diagnosticBottom && controller.diagnostic()) {
    general_ = std::make_unique<GeneralTabModel>(controller_, services_, std::move(options.showSetup));
    voice_ = std::make_unique<VoiceTabModel>(controller_);
    about_ = std::make_unique<AboutTabModel>(controller_, services_);
    microphone_ = std::make_unique<MicrophoneStatusModel>(controller_);
    style_ = std::make_unique<StyleSettingsModel>(controller_, services_);
    recorder_ = std::make_unique<ShortcutRecorderModel>(controller_, services_);
    diagnostics_ = std::make_unique<ShortcutDiagnosticsModel>(controller_);
    developerModeCache_ = developerMode();
    connect(about_.get(), &AboutTabModel::developerModeMayHaveChanged, this, [this] {
        if (developerMode() != developerModeCache_) {
            developerModeCache_ = developerMode();
            Q_EMIT developerModeChanged();
        }
    });
}

SettingsViewModel::~SettingsViewModel() { bottomScroll_.cancel(); }

void SettingsViewModel::setTab(int tab) {
    tab = clampSettingsTab(tab);
    if (tab == tab_) return;
    tab_ = tab;
    Q_EMIT tabChanged();
    cleanup();
}

QStringList SettingsViewModel::tabLabels() const {
    QStringList labels;
    for (auto label : settingsTabLabels) labels << q(label);
    return labels;
}

void SettingsViewModel::setGeneralDetails(bool open) {
    if (open == generalDetails_) return;
    generalDetails_ = open;
    Q_EMIT generalDetailsChanged();
}

void SettingsViewModel::setPermissionDetails(bool open) {
    if (open == permissionDetails_) return;
    permissionDetails_ = open;
    Q_EMIT permissionDetailsChanged();
}

bool SettingsViewModel::developerMode() const {
    if (services_.defaults) return services_.defaults->boolean(developerModeKey).value_or(false);
    return developerModeCache_;
}

void SettingsViewModel::setDeveloperMode(bool on) {
    if (services_.defaults) (void)services_.defaults->setBoolean(developerModeKey, on);
    if (developerModeCache_ == on && developerMode() == on) return;
    developerModeCache_ = on;
    Q_EMIT developerModeChanged();
}

void SettingsViewModel::selectRequested(int tab) {
    controller_.setPendingSettingsTab(std::nullopt);
    setTab(tab);
}

void SettingsViewModel::appear() {
    if (visible_) return;
    visible_ = true;
    // The re-check first, then the pending tab.
    controller_.enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, false, {});
    if (auto pending = controller_.pendingSettingsTab()) selectRequested(*pending);
    // Later requests only: the value current now is not a request.
    tabRequests_ = connect(&controller_, &AppController::settingsTabRequestChanged, this,
                           [this] { selectRequested(controller_.settingsTabRequest()); });
    microphone_->appear();
    about_->appear();
    bottomScroll_.cancel();
    if (diagnosticBottom_)
        bottomScroll_ = services_.mainQueue.postAfter(bottomScrollDelay, [this] {
            if (visible_) Q_EMIT scrollToBottom();
        });
}

void SettingsViewModel::disappear() {
    if (!visible_) return;
    visible_ = false;
    disconnect(tabRequests_);
    bottomScroll_.cancel();
    bottomScroll_ = {};
    recorder_->dismiss();
    diagnostics_->disappear();
    microphone_->disappear();
    about_->disappear();
    cleanup();
}

void SettingsViewModel::cleanup() {
    // 1 and 2: the queued follow-up and check, then the running one, which returns to idle.
    controller_.cancelPermissionChecks(true);
    controller_.endMicrophoneCheck(std::string(microphoneCheckEndedMessage));
    if (controller_.shortcutTestActive()) controller_.endShortcutTest();
    controller_.cancelInputProbeTask();
    if (auto& probeCleanup = CrossAppInputProbe::currentCleanup()) probeCleanup();
}

}  // namespace Hushwright::UI
