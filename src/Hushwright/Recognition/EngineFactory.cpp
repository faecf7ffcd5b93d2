#include "Hushwright/Recognition/SpeechEngine.h"
#include "Hushwright/Recognition/WhisperEngine.h"

namespace Hushwright {

std::shared_ptr<SpeechRecognitionEngine> makeDefaultEngine(VoiceCore::EngineID id, bool useGPU) {
    if (id == VoiceCore::EngineID::whisperTurbo) return std::make_shared<WhisperEngine>(useGPU);
    // The Qwen3-ASR engine plugs in here.
    throw EngineError::loadFailed("no local engine for " + std::string(VoiceCore::rawValue(id)) + " in this build");
}

}  // namespace Hushwright
