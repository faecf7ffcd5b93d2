#pragma once
// The platform-free vocabulary of the cloud recognisers: provider defaults,
// the cloud error with its Japanese messages, base-URL validation, 16-bit PCM
// and WAV encoding, the Soniox start message and token assembler, and the
// reading of an OpenAI-compatible transcription reply.
//
//   auto base = VoiceCore::CloudRecognition::validatedBaseURL(" https://api.example.com/v1/ ");
//   std::string body = VoiceCore::CloudRecognition::wav(samples, 16000);
//   std::string text = VoiceCore::CloudRecognition::openAIText(status, replyBody);
//
// Pure values and functions; an assembler belongs to one session, which
// serialises access to it. Byte buffers are std::string.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/Models.h"
#include "VoiceCore/RecognitionLanguage.h"

namespace VoiceCore {

// --- CloudProvider (cases and raw values in Models.h) -----------------------

EngineID engine(CloudProvider provider);
std::string_view displayName(CloudProvider provider);
// The model used when the user left the model setting empty.
std::string_view defaultModel(CloudProvider provider);
std::string_view defaultBaseURL(CloudProvider provider);
// The provider's page where a user creates an API key.
std::string_view keyHelpURL(CloudProvider provider);
// Soniox receives the audio while it is recorded.
bool streamsWhileRecording(CloudProvider provider);

// --- CloudError --------------------------------------------------------------

// The error of every cloud request. what() is the Japanese user message.
class CloudError : public std::runtime_error {
public:
    enum class Kind { http, missingKey, invalidEndpoint, malformedResponse, timedOut };

    static CloudError http(long status, std::string message);
    static CloudError missingKey();
    static CloudError invalidEndpoint();
    static CloudError malformedResponse();
    static CloudError timedOut();

    Kind kind() const { return kind_; }
    // http only (0 and empty otherwise).
    long status() const { return status_; }
    const std::string& message() const { return message_; }

    std::string errorDescription() const { return what(); }

    friend bool operator==(const CloudError& a, const CloudError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_ && a.message_ == b.message_;
    }

private:
    CloudError(Kind kind, long status, std::string message);

    Kind kind_;
    long status_;
    std::string message_;
};

std::ostream& operator<<(std::ostream& out, const CloudError& error);

// --- Formats ------------------------------------------------------------------

namespace CloudRecognition {

// The Soniox transports connect here, never to a user-entered URL.
inline constexpr std::string_view sonioxEndpoint = "wss://stt-rt.soniox.com/transcribe-websocket";

// An https URL with a host, split so that callers can add path components.
struct BaseURL {
    std::string scheme;    // always "https"
    std::string authority; // [userinfo@]host[:port], as written
    std::string host;      // never empty
    std::string path;      // "" or beginning with "/"
    std::string query;     // without "?", empty when absent
    std::string fragment;  // without "#", empty when absent
    bool hasQuery = false;
    bool hasFragment = false;

    // The URL as text.
    std::string string() const;
    // The URL with "/" (unless the path already ends in one) and `component`
    // added to its path, before any query.
    std::string appendingPathComponent(std::string_view component) const;

    friend bool operator==(const BaseURL&, const BaseURL&) = default;
};

// Trims blanks and line breaks, then slashes, at both ends; demands scheme
// "https" (exactly) and a non-empty host. Throws CloudError::invalidEndpoint.
BaseURL validatedBaseURL(std::string_view text);

// Little-endian signed 16-bit samples, two bytes per sample; values are
// clamped to -1...1 (a NaN counts as loud) and truncated toward zero.
std::string pcm16(std::span<const float> samples);
// A complete mono 16-bit WAV file: 44-byte header and the pcm16 bytes. The
// samples are converted straight into the result (no intermediate copy).
// A negative rate, or more data than 32-bit sizes hold, throws std::invalid_argument.
std::string wav(std::span<const float> samples, int sampleRate);

// The model name stands unescaped in a multipart text field: true when it
// holds no CR, LF or double quote, which could end the field or its header.
bool isMultipartSafe(std::string_view value);

// Trimmed, non-empty, first occurrence only (case-sensitive), at most 100.
std::vector<std::string> cloudTerms(const std::vector<std::string>& terms);

// The first websocket message (compact JSON, keys sorted). Throws only the
// JSON writer's error (a term that is not valid UTF-8).
std::string sonioxStartRequest(std::string_view model, const RecognitionLanguagePreferences& languages,
                               const std::vector<std::string>& terms);

// Folds the Soniox result messages of one session into text.
struct SonioxAssembler {
    std::string text;        // every final token so far, in arrival order
    std::string provisional; // the non-final tokens of the latest message
    bool finished = false;

    std::string display() const { return text + provisional; }

    // Throws JsonDecodingError for text that is not JSON, CloudError::malformedResponse
    // for a message that is not an object, CloudError::http for a service error;
    // the assembler is unchanged when it throws.
    void receive(std::string_view message);

    friend bool operator==(const SonioxAssembler&, const SonioxAssembler&) = default;
};

// The transcript of an OpenAI-compatible "audio/transcriptions" reply.
// Throws CloudError::malformedResponse or CloudError::http.
std::string openAIText(long status, std::string_view body);

// The "error" → "message" text of a reply body, empty when there is none.
// Shared by every reader of OpenAI-style error replies.
std::string providerErrorMessage(std::string_view body);

} // namespace CloudRecognition
} // namespace VoiceCore
