#pragma once
// The one-shot Soniox exchange: a finished recording sent over the real-time websocket, its final text returned.
//
//   std::stop_source stop;   // CloudTranscriber races this against its 60-second limit
//   auto text = SonioxTranscriber::transcribe(samples, key, "stt-rt-v5", languages, terms, stop.get_token());
//
// Blocking: call it from a worker thread, never from the main queue. A stop request closes the socket at once
// and makes the call throw Platform::CancellationError. Failures are VoiceCore::CloudError (service errors,
// unreadable replies) or Platform::WebSocketError (connection failures); neither ever carries the key.

#include <stop_token>
#include <string>
#include <vector>

#include "Platform/WebSocket.h"
#include "VoiceCore/RecognitionLanguage.h"

namespace Hushwright {

// Where and how the Soniox clients connect. The defaults are the production values; tests point `endpoint`
// and `caBundlePath` at a loopback server, shorten the limits or inject a fake socket.
struct SonioxConnection {
    std::string endpoint;              // empty: VoiceCore::CloudRecognition::sonioxEndpoint
    std::string caBundlePath;          // empty: the system's trust store
    Platform::WebSocketLimits limits;  // idle limit 30 s as the platform's request timeout
    Platform::WebSocketFactory factory;  // empty: Platform::openWebSocket
};

namespace SonioxTranscriber {

// `model` must already hold the provider's default in place of an empty text.
std::string transcribe(const std::vector<float>& samples, const std::string& key, const std::string& model,
                       const VoiceCore::RecognitionLanguagePreferences& languages,
                       const std::vector<std::string>& terms, std::stop_token stop = {},
                       const SonioxConnection& connection = {});

}  // namespace SonioxTranscriber

}  // namespace Hushwright
