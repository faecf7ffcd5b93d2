/*
 * Builds the recogniser for an engine id: whisperTurbo gets a WhisperEngine with the GPU choice,
 * and any other id gets a QwenEngine, which is not told about useGPU.
 */
#include "Hushwright/Recognition/Qwen3ASREngine.h"
#include "Hushwright/Recognition/SpeechEngine.h"
#include "Hushwright/Recognition/WhisperEngine.h"

namespace Hushwright {

std::shared_ptr<SpeechRecognitionEngine> makeDefaultEngine(VoiceCore::EngineID id, bool useGPU) {
    if (id == VoiceCore::EngineID::whisperTurbo) return std::make_shared<WhisperEngine>(useGPU);
    return std::make_shared<QwenEngine>();
}

}  // namespace Hushwright
