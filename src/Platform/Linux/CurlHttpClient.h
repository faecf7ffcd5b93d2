#pragma once
// libcurl backend of Platform::HttpClient. Each perform() uses a fresh easy
// handle (no cookie or credential cache) driven by a multi handle of its own
// so that a stop request wakes the transfer at once. Those multi handles are
// pooled: their connection caches keep connections alive between requests, so
// repeated requests to one origin skip the TCP and TLS handshakes.
// Thread rule: perform() may be called from any thread, concurrently.

#include "Platform/HttpClient.h"

#include <mutex>
#include <vector>

namespace Platform::Linux {

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientConfig config = {});
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;
    HttpResponse perform(const HttpRequest& request, std::stop_token stop = {}) override;

private:
    static constexpr std::size_t maximumIdle = 4;
    void* takeConnections(); // a CURLM*, kept opaque so that callers need no curl header
    void returnConnections(void* multi);

    HttpClientConfig config_;
    std::mutex mutex_;
    std::vector<void*> idle_;
};

} // namespace Platform::Linux
