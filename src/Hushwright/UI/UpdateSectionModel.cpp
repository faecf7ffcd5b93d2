/*
 * Connects an UpdateSettingsView to QML by turning everything that may alter the view into one
 * `changed` signal. Controller signals lead to refresh(), which rebuilds the view's inputs; user
 * actions run through act(); background work comes back through NotifyingQueue, which tells the
 * model after each job. The property getters keep no copy and ask the view, its inputs or the
 * services at each read, so QML sees the new state as soon as `changed` arrives. The queue must
 * exist and be attached before the view is built on it, and be detached before the model goes.
 */
#include "Hushwright/UI/UpdateSectionModel.h"

#include "Hushwright/App/AppController.h"
#include "Hushwright/UI/DesignTokens.h"

namespace Hushwright::UI {

namespace fs = std::filesystem;

// The section's main queue: every job it runs may have changed the section's
// state, so `changed` follows each one while the model lives.
class UpdateSectionModel::NotifyingQueue final : public Platform::MainQueue {
public:
    explicit NotifyingQueue(Platform::MainQueue& inner) : inner_(inner) {}
    void post(Platform::Job job) override { inner_.post(wrap(std::move(job))); }
    // Only the job is wrapped; the handle returned is the inner queue's own, so the caller holds
    // the real delayed job.
    Platform::DelayedJob postAfter(Platform::Duration delay, Platform::Job job) override {
        return inner_.postAfter(delay, wrap(std::move(job)));
    }
    Platform::TimePoint now() const override { return inner_.now(); }
    // Main thread: the model is gone; jobs still run, nobody is told.
    void detach() { model_ = nullptr; }
    void attach(UpdateSectionModel* model) { model_ = model; }

private:
    // `model_` is read after the job has run, not when it is posted. A job that destroys the model
    // therefore ends with a null pointer here and no signal, and a job posted before detach() but
    // run after it stays silent too. The closure holds `this`, so the queue has to outlive
    // whatever was posted through it.
    Platform::Job wrap(Platform::Job job) {
        return [this, job = std::move(job)] {
            job();
            if (model_)
                Q_EMIT model_->changed();
        };
    }
    // Must stay valid as long as background work may post, which can be longer than the model
    // lives.
    Platform::MainQueue& inner_;
    // Null before attach() and after detach().
    UpdateSectionModel* model_ = nullptr;  // main thread only
};

namespace {

// Reads the bytes as UTF-8, which texts such as the Japanese provider name below depend on.
QString q(const std::string& text) { return QString::fromStdString(text); }

std::optional<fs::path> localPath(const QUrl& url) {
    if (url.isEmpty() || !url.isLocalFile())
        return std::nullopt;
    return fs::path(url.toLocalFile().toStdString());
}

} // namespace

UpdateSectionModel::UpdateSectionModel(AppController& controller, UpdateSettingsServices& services,
                                       Platform::MainQueue& main, Platform::Executor& background,
                                       std::function<void()> quitForUpdate, UpdateSettingsView::PreviewState preview,
                                       QObject* parent)
    : QObject(parent), controller_(controller), services_(services), quitForUpdate_(std::move(quitForUpdate)),
      queue_(std::make_unique<NotifyingQueue>(main)) {
    // Attached before the view exists, so that jobs the view posts from its very first moment are
    // followed by `changed`.
    queue_->attach(this);
    view_ = std::make_unique<UpdateSettingsView>(inputsFromController(preview), services, *queue_, background);
    // Each of these signals causes a complete rebuild of the inputs, so several in a row emit
    // `changed` several times. A controller value newly used in inputsFromController() needs its
    // signal in this list, or the section shows it late.
    for (auto signal : {&AppController::availableUpdateChanged, &AppController::preparedUpdateChanged,
                        &AppController::updateCheckingChanged, &AppController::lastUpdateCheckChanged,
                        &AppController::updateCheckFailureChanged,
                        &AppController::busyChanged, &AppController::shortcutTestActiveChanged,
                        &AppController::settingsChanged})
        connect(&controller_, signal, this, &UpdateSectionModel::refresh);
}

UpdateSectionModel::~UpdateSectionModel() {
    // Has to happen in the destructor body: the members, the view among them, are destroyed
    // afterwards, and a job running later would otherwise emit through a dead model.
    queue_->detach();
    // The section's background work may still post to its queue after this: it stays.
    (void)queue_.release();
}

// Takes a snapshot of the controller's values and pairs it with callbacks for the section's
// actions. Values age until the next refresh(); the callbacks act on the controller as it is when
// they are called.
UpdateSettingsView::Inputs UpdateSectionModel::inputsFromController(UpdateSettingsView::PreviewState preview) const {
    UpdateSettingsView::Inputs in;
    // Other engines leave the provider name unset.
    const auto engine = controller_.settings().engine;
    if (engine == VoiceCore::EngineID::soniox)
        in.cloudProviderName = "Soniox";
    else if (engine == VoiceCore::EngineID::openAICompatible)
        in.cloudProviderName = "OpenAI 互換 API";
    if (controller_.preparedUpdate())
        in.preparedLabel = controller_.preparedUpdate()->label;
    // The callbacks capture this pointer and not the model, so they do not depend on the model's
    // lifetime; the controller has to outlive them.
    AppController* controller = &controller_;
    in.applyPrepared = [controller] { controller->applyPreparedUpdate(); };
    // A running shortcut test counts as busy, although the controller reports it separately.
    in.isBusy = controller_.isBusy() || controller_.shortcutTestActive();
    in.diagnostic = controller_.diagnostic();
    in.candidate = controller_.availableUpdate();
    in.folderPath = controller_.updateFolder().string();
    in.chooseFolder = [controller](std::optional<fs::path> folder) { controller->setUpdateFolder(std::move(folder)); };
    in.rescan = [controller] { controller->checkForUpdate(); };
    in.checking = controller_.updateChecking();
    if (controller_.lastUpdateCheck())
        in.lastChecked = controller_.lastUpdateCheck()->toTimePoint();
    in.previewState = preview;
    // The controller shuts down before the application is told to quit. `quit` is a copy and may
    // be empty, as in the diagnostic preview.
    in.quitForUpdate = [controller, quit = quitForUpdate_] {
        controller->shutdown();
        if (quit)
            quit();
    };
    // An installed copy reads its bundle; a build-tree run has none and shows the version it was built as.
    auto* updates = controller_.updateServices();
    in.appVersion = updates ? updates->version() : "—";
    in.appBuild = updates ? updates->build() : "—";
    in.checkFailure = controller_.updateCheckFailure();
    in.checkFailureDetail = controller_.updateCheckFailureDetail();
    // The dash marks an unknown value, whether there are no update services or they returned the
    // dash themselves. Version and build fall back separately: a known version "1.2" with build
    // "—" keeps "1.2" and takes only the build number compiled in.
    if (in.appVersion == "—") in.appVersion = appShortVersion().toStdString();
    if (in.appBuild == "—") in.appBuild = appBuildVersion().toStdString();
    return in;
}

std::unique_ptr<UpdateSectionModel> UpdateSectionModel::diagnosticPreview(AppController& controller,
                                                                       UpdateSettingsServices& services,
                                                                       Platform::MainQueue& main,
                                                                       Platform::Executor& background,
                                                                       UpdateSettingsView::PreviewState preview) {
    auto model = std::make_unique<UpdateSectionModel>(controller, services, main, background, nullptr, preview);
    // The constructor has already connected the controller's signals; this flag is what makes
    // refresh() ignore them.
    model->fixedInputs_ = true;
    UpdateSettingsView::Inputs in;
    in.diagnostic = true;
    in.previewState = preview;
    // Version and build are taken from the inputs the constructor made, so they must be read
    // before setInputs() replaces those.
    in.appVersion = model->view_->inputs().appVersion;
    in.appBuild = model->view_->inputs().appBuild;
    model->view_->setInputs(std::move(in));
    return model;
}

void UpdateSectionModel::refresh() {
    if (fixedInputs_) return;
    // The preview state is carried over from the present inputs because the controller does not
    // know it; without this a refresh would lose it.
    auto in = inputsFromController(view_->inputs().previewState);
    view_->setInputs(std::move(in));
    Q_EMIT changed();
}

// Runs one user action and then emits `changed`, whether or not the action altered anything. Work
// the action leaves to the background is announced later by the queue. The template can be defined
// here because it is private and used only in this source file.
template <class F>
void UpdateSectionModel::act(F&& action) {
    action();
    Q_EMIT changed();
}

QString UpdateSectionModel::versionLine() const { return q(view_->versionLine()); }
QString UpdateSectionModel::privacyLine() const { return q(view_->privacyLine()); }
QString UpdateSectionModel::serverLine() const { return q(view_->serverLine()); }

QString UpdateSectionModel::statusIcon() const {
    switch (view_->statusIcon()) {
    case UpdateSettingsView::Icon::spinner: return "spinner";
    case UpdateSettingsView::Icon::upToDate: return "checkmark.circle.fill";
    case UpdateSettingsView::Icon::update: return "arrow.down.circle.fill";
    case UpdateSettingsView::Icon::warning: return "exclamationmark.triangle.fill";
    case UpdateSettingsView::Icon::unchecked: return "info.circle";
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new icon is not handled above.
    return {};
}

QString UpdateSectionModel::statusTitle() const { return q(view_->statusTitle()); }
QString UpdateSectionModel::statusDetail() const { return q(view_->statusDetail().value_or("")); }
QString UpdateSectionModel::primaryLabel() const { return q(view_->primaryAction().label); }
bool UpdateSectionModel::primaryIsPrimary() const { return view_->primaryAction().primary; }
bool UpdateSectionModel::primaryEnabled() const { return view_->primaryAction().enabled; }
QString UpdateSectionModel::message() const { return q(view_->messageLine()); }
bool UpdateSectionModel::checkOnLaunch() const { return view_->state().checkOnLaunch; }
bool UpdateSectionModel::developerMode() const { return view_->state().developerMode; }
bool UpdateSectionModel::showDetails() const { return view_->state().showDetails; }
QString UpdateSectionModel::identityLabel() const { return q(view_->state().identityLabel); }

QString UpdateSectionModel::runningPath() const {
    if (view_->inputs().diagnostic)
        return "/home/user/.local/opt/Hushwright.app";
    // Asked of the services and not of the view; no bundle gives an empty string.
    const auto bundle = services_.runningBundle();
    return bundle ? q(bundle->string()) : QString();
}

QString UpdateSectionModel::folderPath() const { return q(view_->inputs().folderPath); }
QString UpdateSectionModel::chooseLabel() const { return q(view_->chooseButtonLabel()); }
bool UpdateSectionModel::chooseEnabled() const { return view_->chooseEnabled(); }
// The button is visible exactly when the view offers a label for it, so cancelLabel() is empty
// only while it is hidden or the label itself is empty.
bool UpdateSectionModel::cancelVisible() const { return view_->cancelButtonLabel().has_value(); }
QString UpdateSectionModel::cancelLabel() const { return q(view_->cancelButtonLabel().value_or("")); }
bool UpdateSectionModel::cancelEnabled() const { return view_->cancelEnabled(); }
bool UpdateSectionModel::hasTicket() const { return view_->state().ticket.has_value(); }
bool UpdateSectionModel::hasLastTicket() const { return !view_->state().lastTicketPath.empty(); }
bool UpdateSectionModel::confirm() const { return view_->state().confirm; }

void UpdateSectionModel::appear() { act([&] { view_->appear(); }); }
void UpdateSectionModel::disappear() { act([&] { view_->disappear(); }); }
void UpdateSectionModel::pressPrimary() { act([&] { view_->pressPrimary(); }); }
void UpdateSectionModel::confirmApply() { act([&] { view_->confirmApply(); }); }
void UpdateSectionModel::dismissConfirm() { act([&] { view_->dismissConfirm(); }); }
void UpdateSectionModel::tapVersion() { act([&] { view_->tapVersion(); }); }
// Not invokable, unlike the two setters that follow, so QML can read the mode but not set it
// through this method.
void UpdateSectionModel::setDeveloperMode(bool on) { act([&] { view_->setDeveloperMode(on); }); }
void UpdateSectionModel::setCheckOnLaunch(bool on) { act([&] { view_->setCheckOnLaunch(on); }); }
void UpdateSectionModel::setShowDetails(bool on) { act([&] { view_->setShowDetails(on); }); }
void UpdateSectionModel::chooseUpdateFolder(const QUrl& folder) {
    // A cancelled panel still reaches the view, as an empty optional, and `changed` follows as
    // usual.
    act([&] { view_->chooseUpdateFolder(localPath(folder)); });
}
void UpdateSectionModel::choose(const QUrl& app) { act([&] { view_->choose(localPath(app)); }); }
void UpdateSectionModel::cancelPreparation() { act([&] { view_->cancelPreparation(); }); }
void UpdateSectionModel::revealRunningApp() { act([&] { view_->revealRunningApp(); }); }
void UpdateSectionModel::revealTicket() { act([&] { view_->revealTicket(); }); }
void UpdateSectionModel::revealLastResult() { act([&] { view_->revealLastResult(); }); }

} // namespace Hushwright::UI
