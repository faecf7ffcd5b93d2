#pragma once
// What the dictation road of the controller uses besides its runtime
// services: where insertion targets are read, the cloud clients, the live
// session, the timing log, the clipboard and the model helpers. Every member
// may be left empty; the road then takes the plain fallback named beside it.
//
//   DictationServices road{.input = &inputServices, .cloud = &cloudServices};
//   ControllerServices services{.mainQueue = queue, .dictation = road, ...};
//
// Thread rule: the controller calls every member on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Hushwright/Input/InputTarget.h"
#include "Hushwright/Recognition/CloudTranscriber.h"
#include "Hushwright/Recognition/ModelCatalog.h"
#include "Hushwright/Recognition/SonioxLiveSession.h"
#include "VoiceCore/Models.h"
#include "VoiceCore/RecognitionLanguage.h"

namespace Hushwright {

struct DictationServices {
    // Target captures; without them no target is ever captured (copy only).
    const InputServices* input = nullptr;
    // One-shot cloud requests and the style rewrite; without them both fail
    // as a missing key would.
    const CloudServices* cloud = nullptr;
    // Opens the live Soniox session of a recording (throws when it cannot).
    std::function<std::shared_ptr<SonioxLiveSession>(const std::string& key, const std::string& model,
                                                     const VoiceCore::RecognitionLanguagePreferences& languages,
                                                     const std::vector<std::string>& terms)>
        openLiveSession{};
    // Appends one live session's line to the cloud timing log.
    std::function<void(const SonioxTiming&, bool fallback)> recordCloudTiming{};
    // Writes plain text to the clipboard; false when that failed.
    std::function<bool(const std::string&)> copyText{};
    // The desktop's default input device's name.
    std::function<std::optional<std::string>()> defaultInputName{};
    // A modal chooser of a model file (or folder for Qwen3-ASR); nothing when cancelled.
    std::function<std::optional<std::filesystem::path>(VoiceCore::EngineID)> chooseModel{};
    // The check of one installed model; ModelCatalog::inspect when empty. Runs off the main thread.
    std::function<ModelCatalog::Item(VoiceCore::EngineID, const std::string&)> inspectModel{};
    // Starts the shared Whisper download; `ready` receives the verified file on the main thread.
    std::function<void(std::function<void(const std::filesystem::path&)> ready)> downloadWhisper{};
    // The on-device judgement of one learned correction; false on any doubt. Absent: never approved.
    std::function<Platform::Future<bool>(const std::string& reading, const std::string& replacement,
                                         std::stop_token stop)>
        assessCorrection{};
    // Where a finished dictation's record goes instead of the store (the
    // recording-key fixture's receipt); it throws as a failed store write does.
    std::function<void(const VoiceCore::TranscriptRecord&)> saveRecord{};
    // For a controller that makes no checks of its own before a recording (a
    // diagnostic one): why a recording may not start now, or nothing when it
    // may. Absent: a diagnostic controller never records, and a normal one
    // checks the key monitor, the microphone permission, the history store
    // and the recogniser itself.
    std::function<std::optional<std::string>()> diagnosticReadiness{};
    // Why the target captured at a recording's start may not take its text
    // (the failed recording's status), or nothing when it may. Absent: every
    // target may, as far as the guarded insertion lets it.
    std::function<std::optional<std::string>(const std::optional<InputTarget>&)> refuseTarget{};
    // This process's identifier; getpid() when 0.
    std::int32_t processID = 0;
};

}  // namespace Hushwright
