/*
 * Builds the engine errors and their user-facing Japanese texts. The factories fix which payload
 * goes with which kind and leave the other one empty or zero, so comparing two errors field by
 * field is meaningful. The text is composed once, at construction, and kept by the runtime_error
 * base.
 */
#include "Hushwright/Recognition/SpeechRecognitionEngine.h"

namespace Hushwright {

// The base is initialised before the members, so describe() reads `message` before it is moved
// into message_.
EngineError::EngineError(Kind kind, std::string message, std::int32_t code)
    : std::runtime_error(describe(kind, message, code)), kind_(kind), message_(std::move(message)), code_(code) {}

std::string EngineError::describe(Kind kind, const std::string& message, std::int32_t code) {
    switch (kind) {
        case Kind::loadFailed:
            return "モデルを読み込めませんでした: " + message;
        case Kind::inferenceFailed:
            // Code -3 appears as "（-3）" in the text.
            return "音声認識に失敗しました（" + std::to_string(code) + "）。再試行できます";
        case Kind::missingModel:
            return "ローカルモデルが読み込まれていません";
        case Kind::emptyTranscript:
            return "音声を文字にできませんでした。もう一度話してください";
        case Kind::incompatibleModel:
            return "選択したモデルとファイルの種類が一致しません。Qwen0.6Bは8bit、1.7Bは4bitの対応モデルを選んでください";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

EngineError EngineError::loadFailed(std::string message) { return EngineError(Kind::loadFailed, std::move(message), 0); }
EngineError EngineError::inferenceFailed(std::int32_t code) { return EngineError(Kind::inferenceFailed, {}, code); }
EngineError EngineError::missingModel() { return EngineError(Kind::missingModel, {}, 0); }
EngineError EngineError::emptyTranscript() { return EngineError(Kind::emptyTranscript, {}, 0); }
EngineError EngineError::incompatibleModel() { return EngineError(Kind::incompatibleModel, {}, 0); }

}  // namespace Hushwright
