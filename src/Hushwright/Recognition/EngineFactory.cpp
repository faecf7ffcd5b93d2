#include "Hushwright/Recognition/SpeechEngine.h"

namespace Hushwright {

std::shared_ptr<SpeechRecognitionEngine> makeDefaultEngine(VoiceCore::EngineID id, bool useGPU) {
    (void)useGPU;
    throw EngineError::loadFailed("no local engine for " + std::string(VoiceCore::rawValue(id)) + " in this build");
}

}  // namespace Hushwright
