#pragma once
// What the cloud requests (transcription upload, style rewrite) share: their
// limits, the isolated HTTP exchange they make, and the race of a request
// against a deadline on the main queue.
//
//   auto text = co_await raceWithDeadline(queue, 60s, stop, [&](std::stop_token s) { return upload(s); },
//                                         [] { return std::make_exception_ptr(CloudError::timedOut()); });
//
// Results are delivered on the main queue.

#include "Platform/Future.h"
#include "Platform/HttpClient.h"
#include "Platform/MainQueue.h"
#include "VoiceCore/CloudRecognition.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>

namespace Hushwright {

struct CloudLimits {
    // The race of a whole transcription request (it ends with CloudError::timedOut).
    Platform::Duration requestLimit = std::chrono::seconds(60);
    // The race of a style rewrite.
    Platform::Duration rewriteDeadline = std::chrono::seconds(8);
    // The request's own timeout: the whole exchange, and the longest wait for a
    // connection or the next byte, so that a slow service is ended by the
    // request's limit and not sooner by a client default.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    // Replies are small JSON documents; reading stops here.
    std::uint64_t maxReplyBytes = 4u << 20;
};

// A POST that carries a bearer key: no redirect to another origin (so the key
// never leaves it), the request and session timeouts, and the reply cap.
Platform::HttpRequest bearerPost(std::string url, const std::string& key, std::string contentType,
                                 std::string_view body, const CloudLimits& limits);

// Performs a request made by bearerPost. A success reply cut at the cap is
// not the whole document: CloudError::malformedResponse.
Platform::HttpResponse performCloudRequest(Platform::HttpClient& http, const Platform::HttpRequest& request,
                                           std::stop_token stop);
// What the user is told of a failed exchange (refused, unreachable, unknown
// host, TLS, timeout, reset): the network failure's Japanese text
// (CloudError::timedOut), or invalidEndpoint for a request the client would
// not send. The transport's own English cause goes to the log only.
VoiceCore::CloudError transportFailure(const Platform::HttpError& error);

// Starts `request` with a stop token of its own and races it against `limit`
// on `queue`. The first to finish decides: the request's text or error, or,
// at the deadline, deadlineError(), delivered at once whether or not the
// request has started; the request is then stopped and its late outcome
// ignored. A stop request on `stop` reaches the request (which then ends
// with CancellationError).
// The request's future must deliver on `queue`.
Platform::Future<std::string>
raceWithDeadline(Platform::MainQueue& queue, Platform::Duration limit, std::stop_token stop,
                 std::function<Platform::Future<std::string>(std::stop_token)> request,
                 std::function<std::exception_ptr()> deadlineError);

} // namespace Hushwright
