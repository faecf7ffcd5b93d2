/*
 * Sends a finished recording over one websocket and blocks until the service has returned the
 * whole text. The order on the wire is fixed: the start message, the audio in binary slices, then
 * an empty text message that ends the audio. After that the receive loop folds replies into the
 * assembler until it reports the end. A stop request cancels the socket from outside, so a failed
 * send or receive is checked against the stop token before it is reported as a connection error.
 */
#include "Hushwright/Recognition/SonioxTranscriber.h"

#include <algorithm>
#include <optional>

#include "Hushwright/Recognition/SonioxWire.h"
#include "Platform/Cancellation.h"
#include "VoiceCore/CloudRecognition.h"

namespace Hushwright::SonioxTranscriber {
namespace {

using Platform::WebSocketMessage;

// Closes the socket with 1001 on every way out, before anything is thrown.
struct Closer {
    Platform::WebSocket& socket;
    ~Closer() { socket.close(SonioxWire::goingAway); }
};

}  // namespace

std::string transcribe(const std::vector<float>& samples, const std::string& key, const std::string& model,
                       const VoiceCore::RecognitionLanguagePreferences& languages,
                       const std::vector<std::string>& terms, std::stop_token stop,
                       const SonioxConnection& connection) {
    Platform::throwIfStopRequested(stop);
    // Built before connecting: a message that cannot be built needs no connection.
    const auto start = VoiceCore::CloudRecognition::sonioxStartRequest(model, languages, terms);
    auto socket = SonioxWire::open(key, connection);
    Closer closer{*socket};
    // Runs on the thread that requests the stop, or right here if that has already happened.
    // Declared after the socket, so it is destroyed first, and its destructor waits for a callback
    // still running elsewhere: the reference to `socket` cannot dangle.
    std::stop_callback onStop(stop, [&socket] { socket->cancel(); });
    VoiceCore::CloudRecognition::SonioxAssembler assembler;

    try {
        socket->send(WebSocketMessage::text(start));
        const auto pcm = VoiceCore::CloudRecognition::pcm16(samples);
        // 80,000 bytes go out as 32,000, 32,000 and 16,000. An empty recording sends no slice, but
        // the end message still follows.
        for (std::size_t offset = 0; offset < pcm.size(); offset += SonioxWire::sliceBytes) {
            Platform::throwIfStopRequested(stop);
            socket->send(WebSocketMessage::binary(pcm.substr(offset, SonioxWire::sliceBytes)));
        }
        socket->send(WebSocketMessage::text(""));
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (...) {
        if (stop.stop_requested()) Platform::throwCancellation();
        // A service that refused the key usually says why just before it closes.
        const auto sendFailure = std::current_exception();
        // A receive that fails as well leaves this empty, and the send failure is the one
        // reported.
        std::optional<WebSocketMessage> reply;
        try {
            reply = socket->receive();
        } catch (...) {
        }
        // If folding the reply throws, that exception leaves from here in place of the send
        // failure.
        if (reply && reply->kind == WebSocketMessage::Kind::text) assembler.receive(reply->data);
        // Rethrown to sort it by type: a WebSocketError is translated, anything else passes out
        // unchanged.
        try {
            std::rethrow_exception(sendFailure);
        } catch (const Platform::WebSocketError& e) {
            std::rethrow_exception(SonioxWire::receiveFailure(e, *socket));
        }
    }

    for (;;) {
        Platform::throwIfStopRequested(stop);
        WebSocketMessage message;
        try {
            message = socket->receive();
        } catch (const Platform::WebSocketError& e) {
            if (stop.stop_requested()) Platform::throwCancellation();
            std::rethrow_exception(SonioxWire::receiveFailure(e, *socket));
        }
        assembler.receive(message.data);
        // The loop ends here or by an exception; there is no other way out.
        if (assembler.finished) return assembler.text;
    }
}

}  // namespace Hushwright::SonioxTranscriber
