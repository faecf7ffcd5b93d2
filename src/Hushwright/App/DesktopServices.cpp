#include "Hushwright/App/DesktopServices.h"

#include <memory>

namespace Hushwright {

SelectionInsertionEnvironment DesktopServices::insertionEnvironment() {
    auto env = SelectionInsertionEnvironment::system(inputServices, board, input);
    if (!Platform::Linux::onWayland(session))
        return env;
    env.route = [this](const InputTarget& target) {
        InsertionRouteFacts facts;
        // XWayland marks its own active window; a native one leaves it unset.
        const auto x11Front = workspace.connected() ? workspace.frontmostApplication() : std::nullopt;
        facts.targetOnXServer = x11Front && x11Front->pid == target.processID;
        facts.editableText = target.element && target.element->offersEditableText();
        return chooseInsertionRoute(facts);
    };
    env.editableText = [](const InputTarget& target,
                          const std::string& text) -> std::optional<Platform::TextInsertion> {
        if (!target.element)
            return std::nullopt;
        return target.element->insertTextAtCaret(text);
    };
    return env;
}

ServiceFactory DesktopServices::factory(bool whisperGPU) {
    auto makeCapture = [this] {
        return std::make_unique<AudioCapture>(std::make_unique<Platform::Linux::PulseAudioEngine>(pulseServer),
                                              microphoneAccess);
    };
    ServiceFactory made;
    made.makeMicrophoneCheckAudio = makeCapture;
    made.makeShortcutMonitor = [this] { return std::make_unique<ShortcutMonitor>(queue, keySource); };
    made.makeInsertion = [this] { return std::make_unique<SafeInsertion>(queue, insertionEnvironment()); };
    made.makeAudio = makeCapture;
    made.makeEngines = [this, whisperGPU] { return std::make_unique<EngineRouter>(queue, whisperGPU); };
    made.makePreviewEngines = [this, whisperGPU] { return std::make_unique<EngineRouter>(queue, whisperGPU); };
    made.makeRecordingPreview = [this] { return std::make_unique<RecordingPreview>(queue); };
    return made;
}

} // namespace Hushwright
