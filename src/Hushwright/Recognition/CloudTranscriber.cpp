/*
 * Sends one finished recording to the chosen cloud provider and delivers its text through a
 * future. transcribe() settles the key, the model and the endpoint first, so a missing key or a
 * bad address fails before any exchange starts, and then hands a request closure to
 * raceWithDeadline(). That closure runs the blocking exchange on services.network: upload() for
 * the OpenAI-compatible provider, the one-shot exchange otherwise. The jobs hold the services by
 * reference and share one copy of the samples, so the services must outlive them.
 */
#include "Hushwright/Recognition/CloudTranscriber.h"

#include "VoiceCore/CloudRecognition.h"
#include "VoiceCore/Json.h"

#include <memory>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace Hushwright::CloudTranscriber {

namespace {

using VoiceCore::CloudError;
using VoiceCore::CloudProvider;

// True when the text holds nothing but white space and line breaks (Unicode's
// White_Space, so an ideographic space counts).
bool isBlank(std::string_view text) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        // U8_NEXT yields a negative value for malformed UTF-8. Such text counts as not blank, so
        // it is kept rather than replaced by the default model.
        if (c < 0 || !u_isUWhiteSpace(c))
            return false;
    }
    // Empty text never enters the loop and so counts as blank too.
    return true;
}

constexpr std::string_view crlf = "\r\n";

// Writes one text part. For boundary B, name "model" and value m it is "--B", the
// Content-Disposition line, an empty line and m, each ended by CRLF. Nothing is escaped, so
// callers must pass names and values that cannot break this framing.
void appendField(std::string& body, std::string_view boundary, std::string_view name,
                 std::string_view value) {
    body.append("--").append(boundary).append(crlf);
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"").append(crlf);
    body.append(crlf).append(value).append(crlf);
}

// The blocking upload; runs on the network executor.
std::string upload(const std::vector<float>& samples, const std::string& key, const std::string& model,
                   const VoiceCore::CloudRecognition::BaseURL& base,
                   const VoiceCore::RecognitionLanguagePreferences& languages, Platform::HttpClient& http,
                   const CloudLimits& limits, std::stop_token stop) {
    // The header and the body must carry the same boundary, so it is made once here.
    const std::string boundary = newBoundary();
    const auto language = languageField(languages);
    const std::string body =
        multipartBody(boundary, model, language ? std::optional<std::string_view>(*language) : std::nullopt,
                      VoiceCore::CloudRecognition::wav(samples, 16000));
    const auto request = bearerPost(base.appendingPathComponent("audio/transcriptions"), key,
                                    "multipart/form-data; boundary=" + boundary, body, limits);
    // Declared outside the try so that just the exchange is covered: an HttpError goes through
    // transportFailure(), while errors from reading the reply leave openAIText() as they are.
    Platform::HttpResponse response;
    try {
        response = performCloudRequest(http, request, stop);
    } catch (const Platform::HttpError& error) {
        throw transportFailure(error);
    }
    return VoiceCore::CloudRecognition::openAIText(response.status, response.body);
}

} // namespace

// The body is not searched for the boundary, so the random UUID is what keeps it from turning up
// inside the WAV bytes.
std::string newBoundary() {
    return "pamuli-" + VoiceCore::UUID::random().uuidString();
}

std::optional<std::string> languageField(const VoiceCore::RecognitionLanguagePreferences& languages) {
    // Without one fixed language the field is left out altogether, not sent empty.
    if (languages.isAutomatic())
        return std::nullopt;
    return std::string(VoiceCore::rawValue(languages.primary));
}

std::string multipartBody(std::string_view boundary, std::string_view model,
                          std::optional<std::string_view> language, std::string_view wav) {
    constexpr std::string_view fileHeader =
        "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n";
    std::string body;
    // The boundary occurs at most five times (three fields, the file part, the closing line), so
    // six leave slack, and 512 covers the fixed text. Reserving up front spares a reallocation
    // while the large WAV is appended.
    body.reserve(wav.size() + fileHeader.size() + model.size() + 6 * boundary.size() + 512);
    appendField(body, boundary, "model", model);
    appendField(body, boundary, "response_format", "json");
    if (language)
        appendField(body, boundary, "language", *language);
    // fileHeader already ends with the empty line that closes the part's headers, so the raw WAV
    // bytes follow directly.
    body.append("--").append(boundary).append(crlf).append(fileHeader);
    body.append(wav);
    // The CRLF before the boundary belongs to the delimiter, not to the audio; the two dashes
    // after it mark the end of the body.
    body.append(crlf).append("--").append(boundary).append("--").append(crlf);
    return body;
}

Platform::Future<std::string> transcribe(std::vector<float> samples, CloudProvider provider,
                                         std::string model, std::string baseURL,
                                         VoiceCore::RecognitionLanguagePreferences languages,
                                         std::vector<std::string> terms, const CloudServices& services,
                                         std::stop_token stop) {
    const std::optional<std::string> key = services.keys.key(provider);
    if (!key)
        return Platform::Future<std::string>::failed(std::make_exception_ptr(CloudError::missingKey()));
    // Done before the multipart check below, so a default name passes through the same check as a
    // given one.
    if (isBlank(model))
        model = std::string(VoiceCore::defaultModel(provider));

    // The closure and the job inside it both capture this pointer, so the samples are moved once
    // and not copied with each capture.
    auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
    std::function<Platform::Future<std::string>(std::stop_token)> request;
    if (provider == CloudProvider::openAICompatible) {
        std::optional<VoiceCore::CloudRecognition::BaseURL> base;
        // The validation throws; turning that into a failed future gives the caller one place to
        // look for errors.
        try {
            base = VoiceCore::CloudRecognition::validatedBaseURL(
                baseURL.empty() ? services.openAICompatibleBaseURL : baseURL);
        } catch (...) {
            return Platform::Future<std::string>::failed(std::current_exception());
        }
        // The model name goes into a form field as it stands; a line break or quote would end the field.
        if (!VoiceCore::CloudRecognition::isMultipartSafe(model))
            return Platform::Future<std::string>::failed(std::make_exception_ptr(
                std::invalid_argument(unsafeModelNameMessage)));
        // The text values are captured by value because the job runs after this function has
        // returned. The job obeys s, the token handed in by the race, not `stop` directly.
        request = [&services, shared, key = *key, model, base = *base, languages](std::stop_token s) {
            return Platform::runOn(
                services.network, services.queue, [&services, shared, key, model, base, languages, s] {
                    return upload(*shared, key, model, base, languages, services.http, services.limits, s);
                });
        };
    } else {
        request = [&services, shared, key = *key, model, languages,
                   terms = std::move(terms)](std::stop_token s) {
            return Platform::runOn(
                services.network, services.queue, [&services, shared, key, model, languages, terms, s] {
                    // An empty std::function tests false, which selects the built-in exchange.
                    if (services.soniox)
                        return services.soniox(*shared, key, model, languages, terms, s);
                    return SonioxTranscriber::transcribe(*shared, key, model, languages, terms,
                                                                      s, services.sonioxConnection);
                });
        };
    }
    // If requestLimit passes first, the future fails with the error made by the last argument.
    return raceWithDeadline(services.queue, services.limits.requestLimit, stop, std::move(request),
                            [] { return std::make_exception_ptr(CloudError::timedOut()); });
}

} // namespace Hushwright::CloudTranscriber
