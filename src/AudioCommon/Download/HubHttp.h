#pragma once
// The downloader's HTTP layer over Platform::HttpClient: GET requests with a
// timeout and headers, answered in memory (data) or into a temporary file
// (download). One process-wide client serves every request; tests install one
// that trusts their loopback server.
//
//   HubRequest request{.url = url, .timeout = std::chrono::seconds(30)};
//   HubDataResult r = hubData(request, stop);          // throws HttpError, CancellationError
//   auto link = headerString(r.response, "Link");
//
// http URLs (an http endpoint) are carried too; redirects are followed to https, or
// from http to http, never from https down to http; credentials are dropped when the
// origin changes. Any thread; calls block until the exchange ends.

#include "Platform/HttpClient.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace AudioCommon {

struct HubRequest {
    std::string url;
    // Longest wait without a byte moving (the request timeout interval).
    std::chrono::seconds timeout{60};
    std::vector<Platform::HttpHeader> headers{};

    void setHeader(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
};

struct HubResponse {
    long status = 0;
    std::string url; // after redirects
    std::vector<Platform::HttpHeader> headers;
};

struct HubDataResult {
    HubResponse response;
    std::string body;
};

// The body sits in `file` until the caller moves it; the destructor removes
// whatever is still there.
struct HubDownloadResult {
    HubResponse response;
    std::filesystem::path file;

    HubDownloadResult() = default;
    HubDownloadResult(HubDownloadResult&&) noexcept;
    HubDownloadResult& operator=(HubDownloadResult&&) noexcept;
    HubDownloadResult(const HubDownloadResult&) = delete;
    HubDownloadResult& operator=(const HubDownloadResult&) = delete;
    ~HubDownloadResult();
};

// Value of the first header field with this name, ignoring letter case.
std::optional<std::string> headerString(const HubResponse& response, std::string_view name);

// Body bytes beyond `maxBodyBytes` are not read; the body then holds exactly
// that many bytes plus one, so a caller comparing lengths sees the excess.
HubDataResult hubData(const HubRequest& request, std::stop_token stop, std::uint64_t maxBodyBytes,
                      const std::function<void(std::uint64_t bytesReceived)>& onBytes = {});
HubDataResult hubData(const HubRequest& request, std::stop_token stop = {});

// Streams the body of a 2xx answer into a fresh temporary file. Other answers
// leave `file` empty.
HubDownloadResult hubDownload(const HubRequest& request, std::stop_token stop, std::uint64_t maxBodyBytes,
                              const std::function<void(std::uint64_t bytesReceived)>& onBytes = {});

// The process-wide client. Tests replace it; an empty pointer restores the default.
std::shared_ptr<Platform::HttpClient> sharedHubClient();
void setSharedHubClient(std::shared_ptr<Platform::HttpClient> client);

// Moves a file, copying across file systems when a rename cannot.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace AudioCommon
