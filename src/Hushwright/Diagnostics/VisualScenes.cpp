#include "Hushwright/Diagnostics/VisualScenes.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "Hushwright/Recognition/ModelCatalog.h"
#include "Hushwright/UI/ControllerIndicator.h"
#include "Hushwright/UI/DictionaryPage.h"
#include "Hushwright/UI/Feedback.h"
#include "Hushwright/UI/Haptics.h"
#include "Hushwright/UI/HudViewModel.h"
#include "Hushwright/UI/MainWindow.h"
#include "Hushwright/UI/MenuPopover.h"
#include "Hushwright/UI/MicrophoneStatus.h"
#include "Hushwright/UI/ModelSettings.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/PermissionSettings.h"
#include "Hushwright/UI/SettingsView.h"
#include "Hushwright/UI/SetupView.h"
#include "Hushwright/UI/ShortcutRecorder.h"
#include "Hushwright/UI/UpdateSectionModel.h"

namespace Hushwright::VisualDiagnostics {

// Each call makes a clock with its own start. If one is made 3 seconds after another, then 5
// seconds after the first call the first reads 16:30:05 and the second 16:30:02.
std::function<VoiceCore::Date()> fixtureClock() {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so 126 and 5 mean June 2026. The seconds
    // stay 0 from the braces above.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 5;
    local.tm_mday = 10;
    local.tm_hour = 16;
    local.tm_min = 30;
    local.tm_isdst = -1;  // the zone decides whether that day is in summer time
    const double start = double(std::mktime(&local));
    // Elapsed time comes from the steady clock, so a change to the system time during a run can't
    // make the fixture's time jump or run backwards.
    const auto began = std::chrono::steady_clock::now();
    return [start, began] {
        const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return VoiceCore::Date::fromUnixSeconds(start + ran);
    };
}

namespace {

// The update section's services for pictures: nothing is read from or written
// to the user defaults, nothing is fetched, staged or revealed.
class PictureUpdateServices final : public UpdateSettingsServices {
public:
    std::string currentIdentity() override { return "開発実行（アプリフォルダの識別情報なし）"; }
    // The calls that would have to deliver a result or start something throw with one shared
    // message, since there is no honest value to return.
    AppUpdateFetcher::Fetched fetchArchive(const AppUpdateFetcher::Manifest&, const std::function<void(double)>&,
                                           std::stop_token) override {
        throw std::runtime_error(unavailable);
    }
    std::filesystem::path prepare(const std::filesystem::path&, bool, std::stop_token) override {
        throw std::runtime_error(unavailable);
    }
    // Discarding, removing and revealing return quietly instead of throwing, so a model may call
    // them at any time and no path is touched.
    void discardPrepared(const std::filesystem::path&) override {}
    void launchHelper(const std::filesystem::path&) override { throw std::runtime_error(unavailable); }
    LocalAppUpdate::Ticket readTicket(const std::filesystem::path&) override { throw std::runtime_error(unavailable); }
    void removeFolder(const std::filesystem::path&) override {}
    void reveal(const std::filesystem::path&) override {}
    std::optional<std::filesystem::path> runningBundle() override { return std::nullopt; }
    // Reads answer that nothing is stored, and writes are dropped, so a value written here still
    // reads back as none and one picture can't influence the next through settings.
    std::optional<bool> readBool(std::string_view) override { return std::nullopt; }
    void writeBool(std::string_view, bool) override {}
    std::optional<std::string> readString(std::string_view) override { return std::nullopt; }
    void writeString(std::string_view, std::string_view) override {}

private:
    static constexpr const char* unavailable = "診断用表示ではアップデートを扱いません";
};

// Gives the scene ownership of an object that the QML doesn't read directly. The raw pointer is
// taken before the move empties the unique_ptr. It stays valid when the Scene is returned by
// value, because the object itself stays where it is on the heap, but only while the scene owns
// it.
template <class T>
T* keep(Scene& scene, std::unique_ptr<T> object) {
    T* raw = object.get();
    scene.owned.push_back(std::shared_ptr<T>(std::move(object)));
    return raw;
}

// Owns the object like keep and also lists it for the QML. The order of show calls decides the
// names: the first object is frame.m0, so a second show placed before it would make the QML text
// read the wrong model.
template <class T>
T* show(Scene& scene, std::unique_ptr<T> object) {
    T* raw = keep(scene, std::move(object));
    scene.objects.push_back(raw);
    return raw;
}

UI::PageActions placeholderActions() {
    UI::PageActions actions;
    // The rendered editors store nothing.
    actions.saveEntry = [](const VoiceCore::DictionaryEntry&) { return false; };
    return actions;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Members are destroyed in reverse order, so the executor goes first, while the update services
// that its work may use still exist.
struct Scenes::Services {
    PictureUpdateServices updates;
    UI::NoHapticFeedback haptics;
    Platform::SerialExecutor background{"pamuli.render"};
};

Scenes::Scenes(Platform::MainQueue& queue, ModelCatalog& catalog)
    : queue_(queue), catalog_(catalog), services_(std::make_unique<Services>()) {}

// Defined here, where Services is a complete type; the unique_ptr in the header could not delete
// it otherwise.
Scenes::~Scenes() = default;

namespace {

// Stores addresses, not copies, so the catalog, the update services and the executor must live as
// long as any model given the result.
UI::SettingsServices settingsServices(Platform::MainQueue& queue, ModelCatalog& catalog,
                                      UpdateSettingsServices& updates, Platform::Executor& background) {
    UI::SettingsServices s{.mainQueue = queue};
    s.catalog = &catalog;
    s.updateServices = &updates;
    s.background = &background;
    return s;
}

}  // namespace

Scene Scenes::mainView(AppController& controller, int settingsInitialTab) {
    Scene scene;
    auto* model = show(scene, std::make_unique<UI::MainViewModel>(
                                  controller, placeholderActions(),
                                  settingsServices(queue_, catalog_, services_->updates, services_->background)));
    // The tab is set after construction here, whereas settingsView passes it in the page options.
    model->setSettingsInitialTab(settingsInitialTab);
    // Today is the fixture's day: its records never lie in the future.
    if (UI::HistoryPageModel* history = model->history()) history->setClock(fixtureClock(), "", "");
    scene.qml = "MainView { anchors.fill: parent; main: frame.m0 }";
    return scene;
}

Scene Scenes::settingsView(AppController& controller, int initialTab, bool diagnosticBottom) {
    Scene scene;
    show(scene, std::make_unique<UI::SettingsViewModel>(
                    controller, settingsServices(queue_, catalog_, services_->updates, services_->background),
                    UI::SettingsPageOptions{.initialTab = initialTab, .diagnosticBottom = diagnosticBottom}));
    scene.qml = "SettingsView { anchors.fill: parent; model: frame.m0 }";
    scene.background = true;
    return scene;
}

std::optional<Scene> Scenes::setupView(AppController& controller, int initialStep, bool diagnosticBottom) {
    Scene scene;
    // The dismiss callback is an empty lambda, not an unset function, so calling it is harmless
    // and closes nothing.
    UI::SetupServices services{
        .mainQueue = queue_,
        .haptics = &services_->haptics,
        .dismiss = [] {},
        .chooser = settingsServices(queue_, catalog_, services_->updates, services_->background)};
    auto* setup = show(scene, std::make_unique<UI::SetupViewModel>(
                                  controller, std::move(services),
                                  UI::SetupOptions{.initialStep = initialStep, .diagnosticBottom = diagnosticBottom}));
    // As the sheet does when it opens: the page enters (the welcome page's
    // headline, steps and chips rise in); a diagnostic controller checks nothing.
    setup->appear();
    scene.qml = "SetupView { anchors.fill: parent; setup: frame.m0 }";
    return scene;
}

Scene Scenes::dictionaryView(AppController& controller, int initialTab) {
    Scene scene;
    show(scene, std::make_unique<UI::DictionaryPageModel>(controller, placeholderActions(), initialTab));
    scene.qml = "DictionaryView { anchors.fill: parent; page: frame.m0 }";
    scene.background = true;
    return scene;
}

// Needs no controller. The editor gets no existing entry, only the prefill and guidance texts, and
// its save callback always returns false without storing anything.
Scene Scenes::dictionaryEditor(const std::string& prefill, const std::string& guidance) {
    Scene scene;
    show(scene, std::make_unique<UI::EntryEditorModel>(std::nullopt, q(prefill), q(guidance),
                                                       [](const VoiceCore::DictionaryEntry&) { return false; }));
    scene.qml = "DictionaryEditor { anchors.fill: parent; editor: frame.m0 }";
    return scene;
}

namespace {

// A view of one model, 24 points in from every edge, over the background.
template <class Model>
Scene paddedOverBackground(std::unique_ptr<Model> model, const char* qml) {
    Scene scene;
    show(scene, std::move(model));
    scene.qml = qml;
    scene.padding = 24;
    scene.background = true;
    return scene;
}

}  // namespace

Scene Scenes::permissionRows(AppController& controller) {
    return paddedOverBackground(std::make_unique<UI::PermissionRowsModel>(controller),
                                "PermissionRowsView { anchors.fill: parent; model: frame.m0 }");
}

Scene Scenes::microphoneStatus(AppController& controller) {
    return paddedOverBackground(std::make_unique<UI::MicrophoneStatusModel>(controller),
                                "MicrophoneStatusView { anchors.fill: parent; model: frame.m0; compact: false }");
}

Scene Scenes::shortcutSheet(AppController& controller, const VoiceCore::ShortcutRegistrationState& state) {
    Scene scene;
    auto* recorder = show(scene, std::make_unique<UI::ShortcutRecorderModel>(
                                     controller,
                                     settingsServices(queue_, catalog_, services_->updates, services_->background)));
    // The registration state to picture comes from the caller and is put in after the recorder has
    // been built.
    recorder->openWithDiagnosticState(state);
    scene.qml = "ShortcutRegistrationSheet { recorder: frame.m0 }";
    scene.background = true;
    return scene;
}

Scene Scenes::updateSection(AppController& controller, UpdateSettingsView::PreviewState state) {
    Scene scene;
    // A factory builds the model already in the wanted preview state, so no further call is needed
    // before the scene is returned.
    show(scene, UI::UpdateSectionModel::diagnosticPreview(controller, services_->updates, queue_,
                                                          services_->background, state));
    scene.qml = "UpdateSection { anchors.centerIn: parent; width: parent.width; model: frame.m0 }";
    scene.padding = 24;
    scene.background = true;
    return scene;
}

Scene Scenes::menuPopover(AppController& controller, bool expanded, bool hasSelection) {
    Scene scene;
    // The coordinator is kept, not shown: the popover model refers to it, so the scene must own
    // it, yet frame.m0 has to be the popover model. With show here, the model would become
    // frame.m1.
    auto* coordinator = keep(scene, std::make_unique<UI::MenuPopoverCoordinator>(controller, nullptr, [] {},
                                                                                 UI::PopoverSelection{}, queue_));
    // The session is set before the popover model is built on it, so the model finds these values
    // from the start.
    coordinator->session().setExpanded(expanded);
    coordinator->session().setHasSelection(hasSelection);
    show(scene, std::make_unique<UI::MenuPopoverModel>(*coordinator, fixtureClock()));
    scene.qml = "MenuPopoverView { anchors.fill: parent; model: frame.m0 }";
    return scene;
}

Scene Scenes::hud(AppController& controller, std::optional<bool> reduceMotion) {
    Scene scene;
    // Kept rather than shown for the same reason as the popover's coordinator: the HUD model works
    // on this indicator, but the QML reads only the model.
    auto* indicator = keep(scene, std::make_unique<UI::ControllerIndicator>(queue_, &services_->haptics));
    // Bound to the controller before the HUD model is made, so the model starts from an indicator
    // that already has its source.
    indicator->bind(controller);
    auto* model = show(scene, std::make_unique<UI::HudViewModel>(*indicator, queue_, services_->haptics, reduceMotion));
    // Handed over in every case; it is the value that matters when reduceMotion is none.
    model->setSystemReduceMotion(UI::PamuliDesign::instance().reduceMotion());
    scene.qml = "HUDView { anchors.fill: parent; model: frame.m0 }";
    return scene;
}

Scene Scenes::saveLabel(VoiceCore::ActionFeedbackPhase phase) {
    // Indexed by the numeric value of the phase, so the order must match the enum and a new phase
    // needs a name here, or the lookup reads past the end. A value of 1 gives phase: "succeeded"
    // in the QML.
    static constexpr const char* names[] = {"idle", "succeeded", "failed"};
    Scene scene;
    // This scene has no model: the phase is written straight into the QML text in place of %1.
    scene.qml = QStringLiteral("PamuliFeedbackLabel { anchors.centerIn: parent; phase: \"%1\"; "
                               "successText: \"保存しました\"; failureText: \"保存できませんでした\" }")
                    .arg(QString::fromLatin1(names[int(phase)]));
    scene.padding = 20;
    scene.background = true;
    return scene;
}

Scene Scenes::copyLabel(VoiceCore::CopyFeedbackPhase phase) {
    Scene scene;
    auto* feedback = show(scene, std::make_unique<UI::CopyFeedbackModel>(queue_));
    feedback->setTitle(QStringLiteral("コピー"));
    // Idle leaves the label unpressed. Otherwise a press is played with its outcome: true for
    // copied, false for any other phase.
    if (phase != VoiceCore::CopyFeedbackPhase::idle) feedback->press(phase == VoiceCore::CopyFeedbackPhase::copied);
    scene.qml = "CopyFeedbackLabel { anchors.centerIn: parent; feedback: frame.m0 }";
    scene.padding = 20;
    scene.background = true;
    return scene;
}

Scene Scenes::transferStatus(const VoiceCore::ModelDownloadProgress& progress) {
    Scene scene;
    // The progress is passed as a plain value instead of a model, so the QML reads it as frame.v0
    // and it doesn't change after this call.
    scene.values.push_back(UI::transferStatusMap(progress));
    scene.qml = "ModelTransferStatus { anchors.centerIn: parent; width: parent.width; status: frame.v0 }";
    scene.padding = 20;
    scene.background = true;
    // The only scene here that asks for reduced motion itself.
    scene.reducedMotion = true;
    return scene;
}

}  // namespace Hushwright::VisualDiagnostics
