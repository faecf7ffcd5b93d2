/*
 * Builds authorized POST requests, performs them, and maps transport errors to the errors shown to
 * the user. It also races an asynchronous request against a delayed job, with both sides settling
 * one shared promise.
 */
#include "Hushwright/Recognition/CloudRequest.h"

#include "VoiceCore/CloudRecognition.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <optional>

namespace Hushwright {

Platform::HttpRequest bearerPost(std::string url, const std::string& key, std::string contentType,
                                 std::string_view body, const CloudLimits& limits) {
    Platform::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", std::move(contentType)}};
    request.body = body;
    request.totalTimeout = limits.requestTimeout;
    request.idleTimeout = limits.requestTimeout;
    request.connectTimeout = limits.requestTimeout;
    request.redirects = Platform::RedirectPolicy::sameOrigin;
    request.maxResponseBytes = limits.maxReplyBytes;
    return request;
}

Platform::HttpResponse performCloudRequest(Platform::HttpClient& http, const Platform::HttpRequest& request,
                                           std::stop_token stop) {
    Platform::HttpResponse response = http.perform(request, stop);
    // Only a cut 2xx reply is an error here. A cut reply with another status, such as 500, is
    // returned, so the caller can still act on the status.
    if (response.truncated && response.status >= 200 && response.status < 300)
        throw VoiceCore::CloudError::malformedResponse();
    return response;
}

VoiceCore::CloudError transportFailure(const Platform::HttpError& error) {
    std::cerr << "Hushwright: クラウドへの通信に失敗しました: " << error.what() << "\n" << std::flush;
    if (error.kind() == Platform::HttpError::Kind::invalidRequest)
        return VoiceCore::CloudError::invalidEndpoint();
    return VoiceCore::CloudError::timedOut();
}

Platform::Future<std::string>
raceWithDeadline(Platform::MainQueue& queue, Platform::Duration limit, std::stop_token stop,
                 std::function<Platform::Future<std::string>(std::stop_token)> request,
                 std::function<std::exception_ptr()> deadlineError) {
    // Shared by the deadline job and the request's continuation, so it outlives this function
    // until both are done with it.
    struct Race {
        std::stop_source requestStop;
        // A stop_callback can be neither moved nor assigned, so it is built in place once the race
        // exists. If the caller's stop was requested already, the callback runs during
        // construction and the request starts with a stopped token.
        std::optional<std::stop_callback<std::function<void()>>> forwardStop;
        Platform::DelayedJob deadline;
        Platform::Promise<std::string> result;
    };
    auto race = std::make_shared<Race>();
    // The callback holds the stop source, not the race, so nothing keeps itself alive.
    race->forwardStop.emplace(
        stop, std::function<void()>([source = race->requestStop]() mutable { source.request_stop(); }));
    // The deadline settles the race by itself: a request still queued behind other network jobs has not even
    // started, so waiting for it to end would stretch the deadline. The late request is stopped and ends unheard.
    race->deadline = queue.postAfter(limit, [race, deadlineError = std::move(deadlineError)] {
        race->requestStop.request_stop();
        race->result.reject(deadlineError());
    });

    Platform::Future<std::string> running;
    try {
        running = request(race->requestStop.get_token());
    } catch (...) {
        // An exception thrown while starting becomes a failed future, so it takes the same path as
        // a later failure and the deadline is cancelled too.
        running = Platform::Future<std::string>::failed(std::current_exception());
    }
    // With a limit of 8 s, an outcome at 5 s cancels the deadline and settles the result. One at 9
    // s still runs this code after the deadline has rejected, so the race relies on a second
    // settlement of the promise having no effect.
    running.then([race](const Platform::Outcome<std::string>& outcome) {
        race->deadline.cancel();
        // Unregisters from the caller's token, so a later stop there no longer reaches a request
        // that has ended.
        race->forwardStop.reset();
        if (outcome.hasValue()) {
            race->result.resolve(outcome.value());
        } else {
            race->result.reject(outcome.error());
        }
    });
    return race->result.future();
}

} // namespace Hushwright
