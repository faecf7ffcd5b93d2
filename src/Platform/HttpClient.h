#pragma once
// Blocking HTTPS client. One call is one isolated exchange: no cookies,
// credentials, cache entries or connections are kept between calls.
//
//   auto http = Platform::makeHttpClient();
//   Platform::HttpRequest req{.method = "POST", .url = "https://host/v1/x", .body = bytes};
//   Platform::HttpResponse res = http->perform(req, stopToken);   // throws HttpError
//
// Thread rule: a client may be shared; perform() may run on several threads at once.
// Cancellation: requesting stop on the token ends the call promptly with
// Platform::CancellationError; it is checked while connecting, sending and
// receiving. Every other failure is an HttpError.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform {

// What to do with a 3xx answer that names a Location.
enum class RedirectPolicy {
    none,       // hand the 3xx response back to the caller
    sameOrigin, // follow within the same scheme, host and port; refuse anything else
    httpsOnly,  // follow to any https URL (dropping credentials when the origin changes)
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpProgress {
    long status = 0;                              // of the response whose body is counted
    std::uint64_t bytesReceived = 0;              // body bytes of the final response so far
    std::optional<std::uint64_t> expectedBytes{}; // from Content-Length, when known
};

struct HttpRequest {
    std::string method = "GET";
    std::string url{}; // https only, unless allowPlainHttp
    std::vector<HttpHeader> headers{};
    // Request body, sent as is. Not owned: it must stay alive for the call.
    std::string_view body{};

    // Whole exchange, including redirects; zero means no limit.
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(60)};
    // Longest time without a byte moving in either direction; zero means no limit.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};

    RedirectPolicy redirects = RedirectPolicy::sameOrigin;
    int maxRedirects = 10;

    // Reading stops after this many body bytes; the response is then marked truncated.
    std::uint64_t maxResponseBytes = 16u << 20;

    // When set, the body of a 2xx final response is written to this file instead of
    // being kept in memory (created, or appended to when appendToFile is true). Any
    // other answer is an error page: at most errorBodyBytes of it are kept in memory,
    // then reading stops (truncated).
    std::optional<std::filesystem::path> bodyFile{};
    bool appendToFile = false;

    // Called from the calling thread as body bytes arrive.
    std::function<void(const HttpProgress&)> onProgress{};

    // Also carry http URLs (a configured model host may be plain http). A redirect never
    // goes from https down to http.
    bool allowPlainHttp = false;
};

// What is kept of a non-2xx body when the caller asked for the body in a file.
inline constexpr std::uint64_t errorBodyBytes = 64u << 10;

struct HttpResponse {
    long status = 0;
    std::string url;                 // after redirects
    std::vector<HttpHeader> headers; // of the final response, names in lower case
    std::string body;                // empty when streamed to bodyFile
    std::uint64_t bodyBytes = 0;     // body bytes kept (in memory or in the file)
    bool truncated = false;          // maxResponseBytes was reached and reading stopped

    // Value of the first header with this name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpError : public std::runtime_error {
public:
    enum class Kind {
        invalidRequest,   // malformed URL, scheme other than https (or http when allowed)
        timedOut,         // total, idle or connect timeout
        connectionFailed, // resolve/connect failure, connection closed mid-message
        tls,              // handshake or certificate verification failure
        redirectRefused,  // a redirect the policy does not allow
        file,             // bodyFile could not be opened or written
        protocol,         // anything else the transport reports
    };
    HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpResponse perform(const HttpRequest& request, std::stop_token stop = {}) = 0;
};

struct HttpClientConfig {
    // Trust these CA certificates (PEM) instead of the system store. Verification
    // of peer and host name is always on; there is no way to turn it off.
    std::optional<std::filesystem::path> caBundle{};
};

// The Linux backend (libcurl).
std::unique_ptr<HttpClient> makeHttpClient(HttpClientConfig config = {});

// scheme://host:port of an absolute URL (lower-cased, the default port filled in);
// empty when the URL cannot be parsed.
std::string httpOrigin(std::string_view url);

// ASCII case-insensitive equality, as header names and URL schemes compare.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace Platform
