/*
 * Opens the Soniox websocket and turns its failures into the errors that callers report.
 * Connection settings left empty fall back to the built-in endpoint and socket factory. A failure
 * is classified in a fixed order: cancellation first, then the service's close code, then the kind
 * of transport error. The result is handed back as an exception pointer, so the caller decides
 * when to throw it, and it can also be flattened into a short text for the timing record.
 */
#include "Hushwright/Recognition/SonioxWire.h"

#include "Platform/Cancellation.h"
#include "VoiceCore/CloudRecognition.h"

namespace Hushwright::SonioxWire {

std::shared_ptr<Platform::WebSocket> open(const std::string& key, const SonioxConnection& connection) {
    Platform::WebSocketRequest request;
    request.url = connection.endpoint.empty() ? std::string(VoiceCore::CloudRecognition::sonioxEndpoint)
                                              : connection.endpoint;
    request.headers = {{"Authorization", "Bearer " + key}};
    request.caBundlePath = connection.caBundlePath;
    request.limits = connection.limits;
    const auto& factory = connection.factory ? connection.factory : Platform::defaultWebSocketFactory();
    return factory(std::move(request));
}

std::exception_ptr receiveFailure(const Platform::WebSocketError& error, const Platform::WebSocket& socket) {
    using Kind = Platform::WebSocketErrorKind;
    if (error.kind() == Kind::cancelled) return std::make_exception_ptr(Platform::CancellationError{});
    // The service's close code says more than whatever the transport saw after it (often a TLS stream cut
    // without close_notify), so it is looked at first.
    if (const auto code = socket.closeCode()) {
        // A normal close before "finished" is a connection that ended early, not a service error.
        if (*code == normalClosure || *code == goingAway)
            return std::make_exception_ptr(Platform::WebSocketError(
                Kind::connectionLost, "通信が途中で切断されました (" + std::to_string(*code) + ")"));
        // A close code takes the place of the HTTP status: 1011 becomes http with status 1011 and
        // an empty message. Codes below 400 go on to the switch, as does a socket without a close
        // code.
        if (*code >= 400) return std::make_exception_ptr(VoiceCore::CloudError::http(*code, ""));
    }
    switch (error.kind()) {
    case Kind::protocolViolation:
    case Kind::messageTooLarge: return std::make_exception_ptr(VoiceCore::CloudError::malformedResponse());
    default: break;
    }
    return std::make_exception_ptr(error);
}

std::string describe(const std::exception_ptr& error) {
    using VoiceCore::CloudError;
    try {
        // Rethrowing is how the stored exception gets its type back. `error` must not be null,
        // since rethrowing a null pointer is undefined.
        std::rethrow_exception(error);
    } catch (const CloudError& e) {
        switch (e.kind()) {
        case CloudError::Kind::http:
            // Status 401 with the message "denied" gives "http(401): denied"; without a message it
            // gives "http(401)".
            return "http(" + std::to_string(e.status()) + (e.message().empty() ? ")" : "): " + e.message());
        case CloudError::Kind::missingKey: return "missingKey";
        case CloudError::Kind::invalidEndpoint: return "invalidEndpoint";
        case CloudError::Kind::malformedResponse: return "malformedResponse";
        case CloudError::Kind::timedOut: return "timedOut";
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    // Reached by exceptions that are not derived from std::exception and by a CloudError kind the
    // switch does not list.
    return "unknown error";
}

}  // namespace Hushwright::SonioxWire
