/*
 * Builds a chat-completions request from a text and a style and yields the parsed reply as a
 * future. Key, base URL, body and request are prepared in the caller's thread, and the HTTP
 * exchange then runs through services.network inside raceWithDeadline. Whatever is thrown during
 * preparation is caught and turned into a failed future, so a caller handles errors in one place.
 */
#include "Hushwright/Recognition/TextStyler.h"

#include "VoiceCore/CloudRecognition.h"

#include <memory>

namespace Hushwright::TextStyler {

using VoiceCore::CloudError;

Platform::Future<std::string> rewrite(std::string text, VoiceCore::WritingStyle style, std::string model,
                                      std::string baseURL, const CloudServices& services,
                                      std::stop_token stop) {
    try {
        // The key first: without one nothing else matters, not even a bad URL.
        const std::optional<std::string> key = services.keys.key(VoiceCore::CloudProvider::openAICompatible);
        if (!key)
            throw CloudError::missingKey();
        const auto base = VoiceCore::CloudRecognition::validatedBaseURL(
            baseURL.empty() ? services.openAICompatibleBaseURL : baseURL);
        auto body = std::make_shared<const std::string>(VoiceCore::StyleRewrite::request(text, style, model));
        auto request = bearerPost(base.appendingPathComponent("chat/completions"), *key, "application/json",
                                  *body, services.limits);

        // The closures hold services by reference, so it must outlive the work started here. They
        // hold body by shared pointer, which keeps the string alive until the exchange has run,
        // even after rewrite has returned.
        return raceWithDeadline(
            services.queue, services.limits.rewriteDeadline, stop,
            [&services, body, request = std::move(request)](std::stop_token s) {
                return Platform::runOn(services.network, services.queue, [&services, body, request, s] {
                    const Platform::HttpResponse response = performCloudRequest(services.http, request, s);
                    return VoiceCore::StyleRewrite::text(response.status, response.body);
                });
            },
            [] { return std::make_exception_ptr(CloudError::timedOut()); });
    } catch (...) {
        return Platform::Future<std::string>::failed(std::current_exception());
    }
}

} // namespace Hushwright::TextStyler
