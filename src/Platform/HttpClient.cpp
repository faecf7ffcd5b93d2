/*
 * Reduces URLs to comparable origins through libcurl's URL parser and looks up headers without
 * regard to case; a URL that cannot be parsed gives an empty string, not an exception.
 */
#include "Platform/HttpClient.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <memory>

namespace Platform {

namespace {

std::string lowered(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // signed char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr)
        return {};
    // Copied before curl_free, since libcurl allocated the string and the caller must release it.
    std::string result(value);
    curl_free(value);
    return result;
}

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalsIgnoringCase(h.name, name))
            return h.value;
    }
    return std::nullopt;
}

std::string httpOrigin(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle)
        return {};
    // curl_url_set needs a terminating null, which a string_view does not promise.
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return {};
    const std::string scheme = lowered(urlPart(handle.get(), CURLUPART_SCHEME));
    const std::string host = lowered(urlPart(handle.get(), CURLUPART_HOST));
    if (scheme.empty() || host.empty())
        return {};
    // With the default-port flag, an https URL naming no port and one naming 443 both end in
    // ":443".
    const std::string port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::string origin = scheme + "://" + host;
    if (!port.empty())
        origin += ":" + port;
    return origin;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes go first: std::equal reads a.size() characters from b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

} // namespace Platform
