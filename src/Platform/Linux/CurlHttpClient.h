#pragma once
// libcurl backend of Platform::HttpClient. Each perform() uses a fresh easy
// handle (no shared connection, cookie or credential cache) driven by its own
// multi handle so that a stop request wakes the transfer at once.

#include "Platform/HttpClient.h"

namespace Platform::Linux {

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientConfig config = {});
    HttpResponse perform(const HttpRequest& request, std::stop_token stop = {}) override;

private:
    HttpClientConfig config_;
};

} // namespace Platform::Linux
