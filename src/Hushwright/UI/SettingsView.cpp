/*
 * Backs the settings page: it turns the controller's settings and state into texts, indexes and
 * flags for the tabs, and sends the user's choices back through editSettings or the services. The
 * tab models relay the controller's signals as one changed signal, after which the getters read
 * the controller afresh. SettingsViewModel owns the tab models, the section models and the
 * selected tab. appear() and disappear() bracket the time the page is on screen, and both a tab
 * change and disappear() end in cleanup(), which stops checks still running.
 */
#include "Hushwright/UI/SettingsView.h"

#include <QCoreApplication>
#include <QStringList>
#include <QVariantMap>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Hushwright/App/CrossAppInputProbe.h"
#include "Hushwright/KeySender/InstanceChannel.h"
#include "Hushwright/Recognition/ModelCatalog.h"
#include "Hushwright/UI/CloudSettings.h"
#include "Hushwright/UI/MicrophoneStatus.h"
#include "Hushwright/UI/ModelSettings.h"
#include "Hushwright/UI/PermissionSettings.h"
#include "Hushwright/UI/ShortcutDiagnostics.h"
#include "Hushwright/UI/ShortcutRecorder.h"
#include "Hushwright/UI/StyleSettings.h"
#include "Hushwright/UI/UpdateSectionModel.h"
#include "Platform/DesktopOpener.h"
#include "Platform/Linux/GnomeCustomShortcut.h"

#include <QQmlEngine>

namespace Hushwright::UI {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The controller's signals that can change what a tab shows.
template <class Model>
void followController(AppController& controller, Model* model) {
    // Any of these signals makes the whole tab re-read its values, whichever one changed. A getter
    // that comes to depend on other controller state needs that state's signal added here, or the
    // tab keeps showing the old value. The model is the receiver, so the connections end with it.
    for (auto signal : {&AppController::settingsChanged, &AppController::busyChanged,
                        &AppController::loginEnabledChanged, &AppController::inputProbeBusyChanged,
                        &AppController::inputProbeResultChanged, &AppController::inputDiagnosticChanged,
                        &AppController::feedbackEpochChanged, &AppController::shortcutTestActiveChanged,
                        &AppController::updateCheckingChanged, &AppController::lastUpdateCheckChanged})
        QObject::connect(&controller, signal, model, &Model::changed);
}

// What a compositor binding or the GNOME shortcut runs, before press, release or toggle,
// as its words: the small sender beside the running program (its full path, so that it
// works wherever it is installed), or the program's own switch where the sender is missing.
std::vector<std::string> recordingKeyCommand() {
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    // Without a program path there is no folder to search, so the bare sender name goes out and
    // whatever runs the command has to find it.
    if (program.empty())
        return {std::string(InstanceChannel::senderName)};
    const auto sender = std::filesystem::path(program).parent_path() / InstanceChannel::senderName;
    // The sender must be executable by this user, not merely present; otherwise the program itself
    // is named with its switch. The words stay separate here, and a caller that needs one command
    // line has to quote them.
    if (::access(sender.c_str(), X_OK) == 0)
        return {sender.string()};
    return {program, "--recording-key"};
}

}  // namespace

// Relies on at least one label, since std::clamp needs its upper bound not to be below the lower.
// A tab of -1 becomes 0, and one past the end becomes the last.
int clampSettingsTab(int tab) { return std::clamp(tab, 0, int(settingsTabLabels.size()) - 1); }

// --- Languages -----------------------------------------------------------------------------

std::string_view LanguageRules::displayName(L language) { return language == L::japanese ? "日本語" : "English"; }

// Nothing stored reads as Japanese here and as English in secondary(). choosingPrimary() starts
// from the same pair, so the three have to change together.
LanguageRules::L LanguageRules::primary(const std::optional<Prefs>& stored) {
    return stored ? stored->primary : L::japanese;
}

std::optional<LanguageRules::L> LanguageRules::secondary(const std::optional<Prefs>& stored) {
    // Nothing stored is different from a stored choice of no second language: the first gives
    // English, the second gives an empty result.
    if (!stored) return L::english;
    // A stored secondary equal to the primary means one language.
    if (stored->secondary == stored->primary) return std::nullopt;
    return stored->secondary;
}

// The order of this list is what secondaryIndex() and setSecondaryIndex() count by, so both must
// get it from here. With Japanese as primary it holds English alone.
std::vector<LanguageRules::L> LanguageRules::secondaryOptions(const std::optional<Prefs>& stored) {
    std::vector<L> options;
    for (L language : {L::japanese, L::english})
        if (language != primary(stored)) options.push_back(language);
    return options;
}

LanguageRules::Prefs LanguageRules::choosingPrimary(const std::optional<Prefs>& stored, L language) {
    // An unset preference is filled in first, so the first change starts from the languages the
    // page was already showing.
    const Prefs effective = stored ? *stored : Prefs(L::japanese, L::english);
    return effective.changingPrimary(language);
}

LanguageRules::Prefs LanguageRules::choosingSecondary(const std::optional<Prefs>& stored, std::optional<L> language) {
    const L first = primary(stored);
    // Choosing the primary again as the second language means having no second one: with English
    // first, choosing English gives English alone.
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

// The page knows the mode as an index: 1 is toggle and anything else is hold, in both directions.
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
    return q("デスクトップのキーボード設定で、録音キーに割り当てられたショートカットを外してください");
}

bool GeneralTabModel::onWayland() const {
    return Platform::Linux::onWayland(controller_.sessionRoutes().session);
}

QString GeneralTabModel::keyRoute() const {
    return QString::fromStdString(keyRouteText(controller_.sessionRoutes()));
}

QVariantList GeneralTabModel::bindingLines() const {
    const auto& settings = controller_.settings();
    const auto command = recordingKeyCommand();
    QVariantList out;
    // One map per compositor. Its lines are joined by newlines into a single text, and the command
    // is worked out on each call, so a sender that has appeared or gone since the last call is
    // taken into account.
    for (const auto& lines : compositorBindingLines(VoiceCore::rawValue(settings.shortcut), settings.customShortcut, command)) {
        QStringList text;
        for (const auto& line : lines.lines)
            text << QString::fromStdString(line);
        QVariantMap map;
        map["compositor"] = QString::fromStdString(lines.compositor);
        map["file"] = QString::fromStdString(lines.file);
        map["text"] = text.join('\n');
        map["note"] = QString::fromStdString(lines.note);
        out << map;
    }
    return out;
}

QString GeneralTabModel::bindingHint() const {
    // The GNOME offer is checked first because it replaces the lines to copy, so no hint about a
    // configuration file appears beside it.
    if (gnomeShortcutOffered())
        return {};
    // No lines means the current key has no form a compositor could bind, so the hint asks for
    // another key instead of pointing at an empty list.
    if (bindingLines().isEmpty())
        return q("Fn はコンポジターに届かないため割り当てられません。録音キーを右 Alt などに変えてください");
    return q("次の2行を設定ファイルに加えて再読み込みすると、どのウィンドウでも録音キーが使えます");
}

// Offered for GNOME on Wayland as long as the portal has not bound the key; once it has, a second
// binding would be redundant.
bool GeneralTabModel::gnomeShortcutOffered() const {
    const auto& routes = controller_.sessionRoutes();
    return Platform::Linux::onWayland(routes.session) && routes.session.compositor == Platform::Linux::Compositor::gnome &&
           !routes.portalBound;
}

void GeneralTabModel::addGnomeShortcut() {
    namespace GCS = Platform::Linux::GnomeCustomShortcut;
    // A diagnostic page must leave the desktop's real keyboard settings alone, so it stops before
    // anything is computed or reported.
    if (controller_.diagnostic())
        return;
    const auto& settings = controller_.settings();
    const auto binding = gnomeBinding(VoiceCore::rawValue(settings.shortcut), settings.customShortcut);
    // The key has no GNOME form: nothing is installed, and the status line tells the user which
    // kind of key to choose.
    if (!binding) {
        gnomeShortcutStatus_ = q("右 Alt と Fn は GNOME のショートカットにできません。録音キーを Ctrl + Alt + Space などに変えてください");
    } else {
        auto words = recordingKeyCommand();
        // GNOME runs a custom shortcut's command on the press and reports no release, so
        // hold-to-record cannot work this way and each press has to toggle.
        words.emplace_back("toggle");
        // GNOME splits the command as the shell does.
        const std::string command = shellCommand(words);
        switch (GCS::install({"Hushwright 録音の開始・停止", command, *binding})) {
        case GCS::Outcome::installed:
            // The controller is told only after a successful install; the other two outcomes
            // change nothing but the status text.
            controller_.setDesktopToggleShortcut(true);
            gnomeShortcutStatus_ = q("GNOME のショートカットに追加しました。キーを押すたびに録音を開始・停止します");
            break;
        case GCS::Outcome::noSchema:
            gnomeShortcutStatus_ = q("GNOME のキーボード設定が見つからないため追加できませんでした");
            break;
        case GCS::Outcome::failed:
            gnomeShortcutStatus_ = q("GNOME のショートカットに追加できませんでした");
            break;
        }
    }
    // The status text is this model's own state and no controller signal covers it, so the change
    // is announced here for success and failure alike.
    Q_EMIT changed();
}

QString GeneralTabModel::portalKeyNote() const {
    const auto& settings = controller_.settings();
    // The qualified name is needed because the member function of the same name hides the free one
    // inside this class.
    const auto note = Hushwright::portalKeyNote(controller_.sessionRoutes(), VoiceCore::rawValue(settings.shortcut),
                                                settings.customShortcut);
    return note ? QString::fromStdString(*note) : QString();
}

void GeneralTabModel::useControlAltSpace() {
    editSettings(controller_, [](AppSettings& s) { s.shortcut = RecordingKey::controlOptionSpace; });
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
    // Positions matter: primaryIndex() and setPrimaryIndex() take 0 as Japanese and 1 as English,
    // so reordering this list means changing them too.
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
    // The entry for no second language takes position 0, which puts every language one place after
    // its position in secondaryOptions() of LanguageRules.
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
    // With Japanese first and English second, the options are English alone, found at 0, so the
    // index is 1. A language that is not among the options shows as none.
    return found == options.end() ? 0 : int(found - options.begin()) + 1;
}

void VoiceTabModel::setSecondaryIndex(int index) {
    const auto options = LanguageRules::secondaryOptions(controller_.settings().languagePreferences);
    // The upper bound is inclusive because of the leading entry for none: with one option, 0 and 1
    // are valid and 2 is ignored.
    if (index < 0 || index > int(options.size())) return;
    std::optional<LanguageRules::L> chosen;
    // Index 0 leaves chosen empty, which stores no second language; the others shift back by one.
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
    // The update section needs both its services and a background queue. Without either, section_
    // stays null, and each method that uses it has to allow for that.
    if (services_.updateServices && services_.background) {
        section_ = std::make_unique<UpdateSectionModel>(controller_, *services_.updateServices, services_.mainQueue,
                                                        *services_.background, services_.terminate);
        // The unique_ptr is the owner. A QML engine may otherwise adopt an object without a parent
        // that is handed to it, and delete it a second time.
        QQmlEngine::setObjectOwnership(section_.get(), QQmlEngine::CppOwnership);
        // The section's taps may have turned developer mode on.
        connect(section_.get(), &UpdateSectionModel::changed, this, &AboutTabModel::developerModeMayHaveChanged);
    }
}

// Defaulted here because the unique_ptr can only destroy a complete UpdateSectionModel, whose
// header is included above.
AboutTabModel::~AboutTabModel() = default;

QString AboutTabModel::versionLine() const {
    return q("バージョン " + services_.appVersion + "（ビルド " + services_.appBuild + "）");
}

QString AboutTabModel::tapHint() const { return section_ ? q(section_->view().state().tapHint) : QString(); }

bool AboutTabModel::sectionDeveloperMode() const { return section_ && section_->view().state().developerMode; }

QString AboutTabModel::probeTitle() const {
    return controller_.inputProbeBusy() ? q("確認中") : q("専用の空欄で入力を確認");
}

void AboutTabModel::tapVersion() {
    if (section_) section_->tapVersion();
}

bool AboutTabModel::copyDebugReport() {
    // False covers both an empty report, where the clipboard is left untouched, and a copy that
    // the controller could not make.
    const std::string report = controller_.debugReport();
    if (report.empty()) return false;
    return controller_.copy(report);
}

void AboutTabModel::runProbe() {
    if (!probeEnabled() || !services_.runInputProbe) return;
    services_.runInputProbe();
}

void AboutTabModel::developerModeSet(bool on) {
    if (section_) section_->setDeveloperMode(on);
}

void AboutTabModel::disappear() {
    // Stops a download or staging the section started: nothing is left half-made behind the page.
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
    // services_ was copied rather than moved from because the models below are built from it too.
    // showSetup can be moved, as nothing after this reads it.
    general_ = std::make_unique<GeneralTabModel>(controller_, services_, std::move(options.showSetup));
    voice_ = std::make_unique<VoiceTabModel>(controller_);
    about_ = std::make_unique<AboutTabModel>(controller_, services_);
    microphone_ = std::make_unique<MicrophoneStatusModel>(controller_);
    style_ = std::make_unique<StyleSettingsModel>(controller_, services_);
    recorder_ = std::make_unique<ShortcutRecorderModel>(controller_, services_);
    diagnostics_ = std::make_unique<ShortcutDiagnosticsModel>(controller_);
    // Without the application's catalog the page keeps one of its own, on its own queue.
    if (!services_.catalog) ownCatalog_ = std::make_unique<ModelCatalog>(services_.mainQueue);
    ModelCatalog& catalog = services_.catalog ? *services_.catalog : *ownCatalog_;
    models_ = std::make_unique<ModelSettingsModel>(controller_, catalog, services_.downloads, services_.mainQueue);
    cloud_ = std::make_unique<CloudModelsModel>(controller_, services_.keys, services_.opener);
    permissionRows_ = std::make_unique<PermissionRowsModel>(controller_);
    recovery_ = std::make_unique<PermissionRecoveryModel>(
        controller_, services_.opener, services_.reveal,
        services_.executable.empty() ? PermissionRecoveryModel::runningExecutable() : services_.executable);
    // These models belong to the unique_ptrs here, so the QML engine must not claim them, for the
    // same reason as the update section.
    for (QObject* model : std::initializer_list<QObject*>{models_.get(), cloud_.get(), permissionRows_.get(),
                                                          recovery_.get()})
        QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    // Has to follow the creation of about_, which developerMode() may ask. Taking the value before
    // the connections below means that a later refresh signals real changes only.
    shownDeveloperMode_ = developerMode();
    connect(recorder_.get(), &ShortcutRecorderModel::presentingChanged, this, &SettingsViewModel::sheetsChanged);
    connect(about_.get(), &AboutTabModel::developerModeMayHaveChanged, this, &SettingsViewModel::refreshDeveloperMode);
}

// The delayed scroll captures this, so it must not stay queued once the object is gone.
SettingsViewModel::~SettingsViewModel() { bottomScroll_.cancel(); }

void SettingsViewModel::setTab(int tab) {
    // Clamped before the comparison, so a request for tab -3 while tab 0 is shown counts as no
    // change and does not interrupt running checks.
    tab = clampSettingsTab(tab);
    if (tab == tab_) return;
    tab_ = tab;
    Q_EMIT tabChanged();
    // Checks started on the tab being left would otherwise go on behind the new one. tab_ is
    // already updated when this runs.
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
    // Stored defaults win when there are any, and an absent key counts as off. Without them the
    // update section's state decides, and without a section the flag kept in this object does.
    if (services_.defaults) return services_.defaults->boolean(developerModeKey).value_or(false);
    return about_->section() ? about_->sectionDeveloperMode() : unstoredDeveloperMode_;
}

void SettingsViewModel::setDeveloperMode(bool on) {
    if (services_.defaults) (void)services_.defaults->setBoolean(developerModeKey, on);
    // Kept even when the value was stored, so the last fallback of developerMode() agrees with the
    // most recent choice.
    unstoredDeveloperMode_ = on;
    // The update section keeps its own view of the key: it sees the change at once.
    about_->developerModeSet(on);
    refreshDeveloperMode();
}

void SettingsViewModel::refreshDeveloperMode() {
    const bool now = developerMode();
    // Several paths lead here for one change, from setDeveloperMode() and from the update section.
    // Comparing with the value last announced keeps them from signalling it twice.
    if (now == shownDeveloperMode_) return;
    shownDeveloperMode_ = now;
    Q_EMIT developerModeChanged();
}

void SettingsViewModel::sheetOpened() {
    // A count rather than a flag, because sheets can overlap: with two open, closing one still
    // leaves the page covered.
    ++openSheets_;
    Q_EMIT sheetsChanged();
}

void SettingsViewModel::sheetClosed() {
    // A close without a matching open is ignored, which keeps the count from going below zero and
    // hiding a later sheet.
    if (openSheets_ == 0) return;
    --openSheets_;
    Q_EMIT sheetsChanged();
}

// The shortcut recorder tracks its own presentation and is not part of the count, so both have to
// be asked.
bool SettingsViewModel::sheetPresented() const { return openSheets_ > 0 || recorder_->presenting(); }

void SettingsViewModel::selectRequested(int tab) {
    // Cleared before the switch, so the same request is not carried out again at the next
    // appear().
    controller_.setPendingSettingsTab(std::nullopt);
    setTab(tab);
}

void SettingsViewModel::appear() {
    // Repeated calls are ignored; a second pass would connect tabRequests_ again and lose the
    // handle to the first connection.
    if (visible_) return;
    visible_ = true;
    // The re-check first, then the pending tab.
    controller_.enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, false, {});
    if (auto pending = controller_.pendingSettingsTab()) selectRequested(*pending);
    // Later requests only: the value current now is not a request.
    tabRequests_ = connect(&controller_, &AppController::settingsTabRequestChanged, this,
                           [this] { selectRequested(controller_.settingsTabRequest()); });
    microphone_->appear();
    // Drops a scroll left over from an earlier appearance, so at most one is pending.
    bottomScroll_.cancel();
    if (diagnosticBottom_)
        bottomScroll_ = services_.mainQueue.postAfter(bottomScrollDelay, [this] {
            // Checked again when the delay is over, as the page may have gone away in the
            // meantime.
            if (visible_) Q_EMIT scrollToBottom();
        });
}

void SettingsViewModel::disappear() {
    // Undoes appear() and, like it, acts only on a real change, so a page that was not shown does
    // not cancel anyone's checks.
    if (!visible_) return;
    visible_ = false;
    // appear() connects anew each time. A connection left in place would switch tabs on a hidden
    // page and then handle each request twice.
    disconnect(tabRequests_);
    bottomScroll_.cancel();
    bottomScroll_ = {};
    recorder_->dismiss();
    diagnostics_->disappear();
    models_->disappear();
    cloud_->closeSheet();
    microphone_->disappear();
    about_->disappear();
    // Runs last, after the models have closed their own sheets and stopped their own work, and
    // ends what is held by the controller.
    cleanup();
}

void SettingsViewModel::cleanup() {
    // 1 and 2: the queued follow-up and check, then the running one, which returns to idle.
    controller_.cancelPermissionChecks(true);
    controller_.endMicrophoneCheck(std::string(microphoneCheckEndedMessage));
    // Ended only when one is active, since cleanup() also runs on ordinary tab changes with no
    // test under way.
    if (controller_.shortcutTestActive()) controller_.endShortcutTest();
    controller_.cancelInputProbeTask();
    // The probe's task is cancelled first and its cleanup follows. The callable may be empty, so
    // it is tested before the call.
    if (auto& probeCleanup = CrossAppInputProbe::currentCleanup()) probeCleanup();
}

}  // namespace Hushwright::UI
