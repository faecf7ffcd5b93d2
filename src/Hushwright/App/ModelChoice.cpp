// The controller's choice of recogniser: the Whisper download, a chosen or
// installed local model, a cloud provider and its settings, and the way back
// to a local model when a provider's key is deleted.
#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerSupport.h"

#include <filesystem>
#include <system_error>

#include "VoiceCore/CloudRecognition.h"

namespace Hushwright {

using VoiceCore::EngineID;

using ControllerSupport::alive;
using ControllerSupport::Weak;

namespace {

EngineID engineOf(VoiceCore::CloudProvider provider) {
    return VoiceCore::engine(provider);
}

} // namespace

// The callback may come after the controller is gone, so it holds a weak handle, not `this`. It
// copies the settings on arrival, which keeps changes made during the download. Only the path is
// filled in; the chosen engine is left as it was.
void AppController::downloadWhisper() {
    if (diagnostic_ || isBusy() || !services_.dictation.downloadWhisper)
        return;
    Weak weak = alive_;
    services_.dictation.downloadWhisper([weak](const std::filesystem::path& file) {
        AppController* self = alive(weak);
        if (!self)
            return;
        auto changed = self->settings_;
        changed.modelPaths[std::string(VoiceCore::rawValue(EngineID::whisperTurbo))] = file.string();
        self->setSettings(std::move(changed));
    });
}

void AppController::chooseModel(EngineID engine) {
    if (isBusy() || !services_.dictation.chooseModel)
        return;
    if (auto chosen = services_.dictation.chooseModel(engine))
        selectInstalledModel(engine, chosen->string());
}

// Runs in stages: check the files, unload the current engine, then change the settings. The busy
// mark set here has to be lowered at the end of both the refused and the accepted path, so a new
// early return in between must lower it too, unless the controller is gone.
void AppController::selectInstalledModel(EngineID engine, std::string path) {
    if (isBusy())
        return;
    setMaintenanceBusy(true);
    setModelStatus("モデルファイルを確認しています");
    if (!maintenance_)
        maintenance_ = std::make_unique<Platform::SerialExecutor>("pamuli.modelCheck");
    auto inspect = services_.dictation.inspectModel ? services_.dictation.inspectModel : &ModelCatalog::inspect;
    Weak weak = alive_;
    // The check gets copies and no controller, because it may outlast it.
    Platform::runOn(*maintenance_, queue_, [inspect, engine, path] { return inspect(engine, path); })
        .then([weak, engine, path](const Platform::Outcome<ModelCatalog::Item>& checked) {
            AppController* self = alive(weak);
            if (!self)
                return;
            // A check that failed outright gets a fixed text, an unavailable model its own status.
            // The settings stay untouched either way, so the earlier choice remains in force.
            if (!checked.hasValue() || !checked.value().isAvailable) {
                self->setModelStatus(checked.hasValue() ? checked.value().status : "モデルを確認できませんでした");
                self->setMaintenanceBusy(false);
                return;
            }
            // Looks the controller up again, since it can run later than the check's callback,
            // once the unload is done. The settings are copied only here, so a change made in the
            // meantime is not overwritten.
            auto select = [weak, engine, path] {
                AppController* chosen = alive(weak);
                if (!chosen)
                    return;
                auto changed = chosen->settings_;
                changed.engine = engine;
                changed.modelPaths[std::string(VoiceCore::rawValue(engine))] = path;
                chosen->setSettings(std::move(changed));
                chosen->samplesForRetry_.clear();
                if (chosen->state_ == State::failed)
                    chosen->setState(State::idle);
                chosen->setModelStatus("ファイル構成確認済み · 実際の読み込みは録音時");
                chosen->setMaintenanceBusy(false);
            };
            if (!self->engines_)
                return select();
            // The outcome is not looked at: the new model is selected even when the unload reports
            // a failure.
            self->engines_->unload().then([select](const Platform::Outcome<void>&) { select(); });
        });
}

// Unlike a local model, a provider needs no file check, so the settings change at once and the
// unload follows without being waited for.
void AppController::useCloud(VoiceCore::CloudProvider provider) {
    if (isBusy())
        return;
    auto changed = settings_;
    changed.engine = engineOf(provider);
    setSettings(std::move(changed));
    samplesForRetry_.clear();
    if (state_ == State::failed)
        setState(State::idle);
    setModelStatus(std::string(VoiceCore::displayName(provider)) + " で文字にします（音声を送信）");
    if (engines_)
        engines_->unload().then([](const Platform::Outcome<void>&) {});
}

// The model name shares the map with the local models' file paths, under the provider's own key.
// The address is stored for the compatible provider only, where an empty one clears the setting;
// for the others it is ignored.
void AppController::saveCloudSettings(VoiceCore::CloudProvider provider, std::string model, std::string baseURL) {
    auto changed = settings_;
    changed.modelPaths[std::string(VoiceCore::rawValue(provider))] = std::move(model);
    if (provider == VoiceCore::CloudProvider::openAICompatible)
        changed.cloudBaseURL = baseURL.empty() ? std::nullopt : std::optional<std::string>(std::move(baseURL));
    setSettings(std::move(changed));
}

// Acts only when the provider in use lost its key. The first engine in selection order whose
// stored path still exists takes over; when none does, the engine setting keeps its value.
void AppController::cloudKeyRemoved(VoiceCore::CloudProvider provider) {
    if (settings_.engine != engineOf(provider))
        return;
    auto changed = settings_;
    for (EngineID engine : VoiceCore::engineSelectionOrder()) {
        auto found = changed.modelPaths.find(std::string(VoiceCore::rawValue(engine)));
        std::error_code error;
        // With the error code, a path that cannot be examined counts as missing instead of
        // throwing.
        if (found != changed.modelPaths.end() && !found->second.empty() &&
            std::filesystem::exists(found->second, error)) {
            changed.engine = engine;
            break;
        }
    }
    setSettings(std::move(changed));
    setModelStatus("モデルを選択してください");
}

} // namespace Hushwright
