#include "Hushwright/App/DesktopServices.h"

#include <memory>

namespace Hushwright {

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
