#include "VoiceCore/Models.h"

#include <algorithm>

namespace VoiceCore {

std::string_view displayName(EngineID engine) {
    switch (engine) {
    case EngineID::qwen06: return "Qwen3-ASR 0.6B";
    case EngineID::qwen17: return "Qwen3-ASR 1.7B";
    case EngineID::whisperTurbo: return "Whisper large-v3-turbo";
    case EngineID::soniox: return "Soniox";
    case EngineID::openAICompatible: return "OpenAI 互換 API";
    case EngineID::gemini: return "Gemini（提供終了）";
    }
    return {};
}

bool isQwen(EngineID engine) {
    return engine == EngineID::qwen06 || engine == EngineID::qwen17;
}

bool isCloud(EngineID engine) {
    return cloudProvider(engine).has_value();
}

std::optional<CloudProvider> cloudProvider(EngineID engine) {
    switch (engine) {
    case EngineID::soniox: return CloudProvider::soniox;
    case EngineID::openAICompatible: return CloudProvider::openAICompatible;
    default: return std::nullopt;
    }
}

bool isRetired(EngineID engine) {
    return engine == EngineID::gemini;
}

const std::vector<EngineID>& engineSelectionOrder() {
    static const std::vector<EngineID> order{EngineID::whisperTurbo, EngineID::qwen06, EngineID::qwen17};
    return order;
}

std::string_view displayName(MemoryPolicy policy) {
    switch (policy) {
    case MemoryPolicy::auto3min: return "3分後に解放";
    case MemoryPolicy::keepLoaded: return "モデルを保持";
    case MemoryPolicy::everySession: return "毎回解放";
    }
    return {};
}

std::optional<Date> cleanupDeadline(MemoryPolicy policy, Date lastUse, bool sessionActive) {
    if (sessionActive) return std::nullopt;
    switch (policy) {
    case MemoryPolicy::keepLoaded: return std::nullopt;
    case MemoryPolicy::auto3min: return lastUse.addingSeconds(180);
    case MemoryPolicy::everySession: return lastUse;
    }
    return std::nullopt;
}

bool shouldUnload(MemoryPolicy policy, Date lastUse, Date now, bool sessionActive) {
    const auto deadline = cleanupDeadline(policy, lastUse, sessionActive);
    return deadline && now >= *deadline;
}

std::optional<double> cleanupDelay(MemoryPolicy policy, Date lastUse, Date now, bool sessionActive) {
    const auto deadline = cleanupDeadline(policy, lastUse, sessionActive);
    if (!deadline) return std::nullopt;
    return std::max(0.0, deadline->secondsSince(now));
}

std::string_view displayName(RecordingMode mode) {
    switch (mode) {
    case RecordingMode::hold: return "押している間録音";
    case RecordingMode::toggle: return "押して録音・停止";
    }
    return {};
}

}  // namespace VoiceCore
