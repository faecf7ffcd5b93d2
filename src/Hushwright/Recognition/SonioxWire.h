#pragma once
// What the one-shot exchange and the live session share of the Soniox connection. Internal to the recognition services.

#include <exception>
#include <memory>
#include <string>

#include "Hushwright/Recognition/SonioxTranscriber.h"
#include "Platform/WebSocket.h"

namespace Hushwright::SonioxWire {

inline constexpr std::uint16_t normalClosure = 1000;
inline constexpr std::uint16_t goingAway = 1001;
inline constexpr std::size_t sliceBytes = 32000;  // one second of 16 kHz 16-bit audio

// Opens the websocket with the bearer key. Throws Platform::WebSocketError for a bad endpoint or trust store.
std::shared_ptr<Platform::WebSocket> open(const std::string& key, const SonioxConnection& connection);

// The error a failed send or receive is reported as: cancellation as Platform::CancellationError; a close frame
// from the service with code 1000 or 1001 (before "finished") as a lost connection, with any other code of 400 or
// more as CloudError::http with that code, whatever the transport reported after the frame; an unreadable reply
// (bad frame, non-UTF-8 text, over-long message) as CloudError::malformedResponse; anything else, such as a
// connection lost without a close frame, unchanged (a network failure).
std::exception_ptr receiveFailure(const Platform::WebSocketError& error, const Platform::WebSocket& socket);

// Diagnostic text of a failure for the timing record: the case name of a CloudError (with status and message
// for http), otherwise the error's own description.
std::string describe(const std::exception_ptr& error);

}  // namespace Hushwright::SonioxWire
