#pragma once
// One finished recording turned into text by a cloud service: the provider's
// key from the secret store, the default model for an empty one, and the
// request (an OpenAI-compatible multipart upload, or the one-shot Soniox
// exchange) raced against the 60-second limit.
//
//   auto text = co_await CloudTranscriber::transcribe(samples, CloudProvider::openAICompatible, "", "",
//                                                     languages, {}, services, stop);
//
// Errors: VoiceCore::CloudError (missing key, bad endpoint, service errors,
// unreadable reply, timeout), Platform::HttpError / WebSocket errors unchanged,
// Platform::CancellationError when `stop` is requested. Results are delivered
// on services.queue; the blocking exchange runs on services.network.

#include "Hushwright/Recognition/CloudKeychain.h"
#include "Hushwright/Recognition/CloudRequest.h"
#include "Hushwright/Recognition/SonioxTranscriber.h"
#include "Platform/Executor.h"
#include "Platform/Future.h"
#include "Platform/HttpClient.h"
#include "Platform/MainQueue.h"
#include "VoiceCore/Models.h"
#include "VoiceCore/RecognitionLanguage.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace Hushwright {

// The blocking one-shot Soniox exchange: samples, key, model (default already
// in place), languages, terms, stop.
using SonioxOneShot = std::function<std::string(
    const std::vector<float>&, const std::string&, const std::string&,
    const VoiceCore::RecognitionLanguagePreferences&, const std::vector<std::string>&, std::stop_token)>;

// What a cloud request uses besides its arguments. Everything must outlive
// the returned future.
struct CloudServices {
    Platform::MainQueue& queue;  // delivers results; runs the deadlines
    Platform::Executor& network; // runs the blocking exchanges
    Platform::HttpClient& http;
    const CloudKeychain& keys;
    // The OpenAI-compatible provider's default endpoint (used for an empty base URL).
    std::string openAICompatibleBaseURL;
    // The Soniox one-shot exchange; empty means SonioxTranscriber
    // over sonioxConnection.
    SonioxOneShot soniox{};
    SonioxConnection sonioxConnection{};
    CloudLimits limits{};
};

namespace CloudTranscriber {

// Why an OpenAI-compatible request with a model name holding CR, LF or '"' is refused (std::invalid_argument).
inline constexpr const char* unsafeModelNameMessage = "モデル名に改行や二重引用符は使えません";

// `model` empty or blank selects the provider's default; `baseURL` empty
// selects services.openAICompatibleBaseURL (Soniox ignores it); `terms` are
// used by Soniox only.
Platform::Future<std::string> transcribe(std::vector<float> samples, VoiceCore::CloudProvider provider,
                                         std::string model, std::string baseURL,
                                         VoiceCore::RecognitionLanguagePreferences languages,
                                         std::vector<std::string> terms, const CloudServices& services,
                                         std::stop_token stop = {});

// "pamuli-" and a fresh upper-case UUID.
std::string newBoundary();

// The multipart body of an upload: fields "model", "response_format" ("json"),
// "language" when given, then the WAV file part. The WAV bytes are copied once.
std::string multipartBody(std::string_view boundary, std::string_view model,
                          std::optional<std::string_view> language, std::string_view wav);

// The "language" field: the primary language's code when the preferences
// name one language only.
std::optional<std::string> languageField(const VoiceCore::RecognitionLanguagePreferences& languages);

} // namespace CloudTranscriber

} // namespace Hushwright
