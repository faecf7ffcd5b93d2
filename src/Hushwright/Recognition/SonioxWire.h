#pragma once
// What the one-shot exchange and the live session share of the Soniox connection. Internal to the recognition services.

#include <exception>
#include <memory>
#include <string>

#include "Hushwright/Recognition/SonioxTranscriber.h"
#include "Platform/WebSocket.h"

namespace Hushwright::SonioxWire {

inline constexpr std::uint16_t goingAway = 1001;
inline constexpr std::size_t sliceBytes = 32000;  // one second of 16 kHz 16-bit audio

// Opens the websocket with the bearer key. Throws Platform::WebSocketError for a bad endpoint or trust store.
std::shared_ptr<Platform::WebSocket> open(const std::string& key, const SonioxConnection& connection);

// The error a failed send or receive is reported as: cancellation as Platform::CancellationError; an unreadable reply
// (bad frame, non-UTF-8 text, over-long message, connection cut mid-message) as CloudError::malformedResponse;
// a close by the service with code 400 or more as CloudError::http with that code; anything else unchanged.
std::exception_ptr receiveFailure(const Platform::WebSocketError& error, const Platform::WebSocket& socket);

// Diagnostic text of a failure for the timing record: the case name of a CloudError (with status and message
// for http), otherwise the error's own description.
std::string describe(const std::exception_ptr& error);

}  // namespace Hushwright::SonioxWire
