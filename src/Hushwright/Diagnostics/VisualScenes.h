#pragma once
// The views the rendering run hands to the renderer, each built the way its
// window builds it, on the run's controller: the models are made here and
// owned by the scene, the view's QML item reads them.
//
//   Scenes scenes(queue, catalog);
//   render(scenes.mainView(controller, 0), {960, 600}, false, out / "履歴-light.png");
//
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Hushwright/Diagnostics/VisualDiagnostics.h"
#include "Hushwright/Update/UpdateSettingsView.h"
#include "Platform/SerialExecutor.h"
#include "VoiceCore/MicrointeractionState.h"
#include "VoiceCore/ModelDownloadProgress.h"
#include "VoiceCore/RecordingKeyBinding.h"

namespace Hushwright {
class ModelCatalog;
}

namespace Hushwright::VisualDiagnostics {

// The fixture's clock: Wednesday 10 June 2026, 16:30 local time, running on
// with real time from the call, so that every run shows the same days, times
// and week (the history's three records of the day lie before it). The
// fixture controller and the views' own clocks read it.
std::function<VoiceCore::Date()> fixtureClock();

class Scenes {
public:
    Scenes(Platform::MainQueue& queue, ModelCatalog& catalog);
    ~Scenes();

    Scene mainView(AppController& controller, int settingsInitialTab);
    // `styled`: the standard font and colours over the background.
    Scene settingsView(AppController& controller, int initialTab, bool diagnosticBottom);
    // None while the onboarding sheet is not part of this build.
    std::optional<Scene> setupView(AppController& controller, int initialStep, bool diagnosticBottom);
    Scene dictionaryView(AppController& controller, int initialTab);
    Scene dictionaryEditor(const std::string& prefill, const std::string& guidance);
    Scene permissionRows(AppController& controller);
    Scene microphoneStatus(AppController& controller);
    Scene shortcutSheet(AppController& controller, const VoiceCore::ShortcutRegistrationState& state);
    Scene updateSection(AppController& controller, UpdateSettingsView::PreviewState state);
    Scene menuPopover(AppController& controller, bool expanded, bool hasSelection);
    // `reduceMotion` none: the desktop's setting.
    Scene hud(AppController& controller, std::optional<bool> reduceMotion);
    Scene saveLabel(VoiceCore::ActionFeedbackPhase phase);
    Scene copyLabel(VoiceCore::CopyFeedbackPhase phase);
    Scene transferStatus(const VoiceCore::ModelDownloadProgress& progress);

private:
    struct Services;
    Platform::MainQueue& queue_;
    ModelCatalog& catalog_;
    std::unique_ptr<Services> services_;
};

}  // namespace Hushwright::VisualDiagnostics
