/*
 * Turns a HubRequest into a platform GET, runs it on the shared client and hands the answer back
 * in memory or in a temporary file. Both paths build their request in platformRequest, so limits
 * and redirect rules are the same. The temporary file belongs to the HubDownloadResult, which
 * deletes it unless the caller moves it away and clears the path. The client pointer is the only
 * shared state, guarded by a mutex that isn't held during an exchange.
 */
#include "AudioCommon/Download/HubHttp.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace AudioCommon {

namespace {

std::mutex clientMutex;
std::shared_ptr<Platform::HttpClient> installedClient;

Platform::HttpRequest platformRequest(const HubRequest& request, std::uint64_t maxBodyBytes) {
    Platform::HttpRequest out;
    out.method = "GET";
    out.url = request.url;
    out.headers = request.headers;
    out.totalTimeout = std::chrono::milliseconds(0);
    out.idleTimeout = request.timeout;
    out.connectTimeout = request.timeout;
    out.redirects = Platform::RedirectPolicy::httpsOnly;
    out.allowPlainHttp = true;  // an http endpoint is a valid setting; the token stays off it (applyHubAuth)
    // The extra byte makes an oversized body visible: a limit of 100 lets 101 bytes through. The
    // largest value is kept as it is, because adding 1 would wrap it to 0.
    out.maxResponseBytes = maxBodyBytes == UINT64_MAX ? maxBodyBytes : maxBodyBytes + 1;
    return out;
}

HubResponse hubResponse(Platform::HttpResponse& response) {
    return HubResponse{response.status, std::move(response.url), std::move(response.headers)};
}

// mkstemp writes the chosen name into pattern and creates the file, which reserves the name. The
// descriptor isn't needed, since the body is written by path.
std::filesystem::path freshTemporaryFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hushwright-download-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw std::filesystem::filesystem_error("cannot create a temporary file", pattern,
                                                std::error_code(errno, std::generic_category()));
    ::close(fd);
    return pattern;
}

} // namespace

// Replaces the value of the first field with this name in any letter case and keeps that field's
// spelling; otherwise the field is appended.
void HubRequest::setHeader(std::string name, std::string value) {
    for (auto& h : headers) {
        if (Platform::equalsIgnoringCase(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

std::optional<std::string> HubRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (Platform::equalsIgnoringCase(h.name, name))
            return h.value;
    return std::nullopt;
}

HubDownloadResult::HubDownloadResult(HubDownloadResult&& other) noexcept
    : response(std::move(other.response)), file(std::move(other.file)) {
    // A moved-from path has an unspecified value. Clearing it makes sure that the source's
    // destructor can't delete the file now owned here.
    other.file.clear();
}

HubDownloadResult& HubDownloadResult::operator=(HubDownloadResult&& other) noexcept {
    // Assigning an object to itself would otherwise delete its own file. For any other source, the
    // old file is removed first, as nothing would refer to it afterwards.
    if (this != &other) {
        std::error_code ignored;
        if (!file.empty())
            std::filesystem::remove(file, ignored);
        response = std::move(other.response);
        file = std::move(other.file);
        other.file.clear();
    }
    return *this;
}

// Removal errors are dropped because a destructor must not throw.
HubDownloadResult::~HubDownloadResult() {
    std::error_code ignored;
    if (!file.empty())
        std::filesystem::remove(file, ignored);
}

std::optional<std::string> headerString(const HubResponse& response, std::string_view name) {
    for (const auto& h : response.headers)
        if (Platform::equalsIgnoringCase(h.name, name))
            return h.value;
    return std::nullopt;
}

HubDataResult hubData(const HubRequest& request, std::stop_token stop, std::uint64_t maxBodyBytes,
                      const std::function<void(std::uint64_t)>& onBytes) {
    auto platform = platformRequest(request, maxBodyBytes);
    // Capturing onBytes by reference works because perform blocks until the exchange ends, so the
    // callback outlives its use.
    if (onBytes)
        platform.onProgress = [&onBytes](const Platform::HttpProgress& p) { onBytes(p.bytesReceived); };
    auto response = sharedHubClient()->perform(platform, stop);
    HubDataResult result;
    result.body = std::move(response.body);
    result.response = hubResponse(response);
    return result;
}

HubDataResult hubData(const HubRequest& request, std::stop_token stop) {
    // The default limit is 64 MiB, 67108864 bytes.
    return hubData(request, std::move(stop), 64u << 20);
}

HubDownloadResult hubDownload(const HubRequest& request, std::stop_token stop, std::uint64_t maxBodyBytes,
                              const std::function<void(std::uint64_t)>& onBytes) {
    HubDownloadResult result;
    // Stored in result before the request starts, so an exception from perform also removes the
    // file.
    result.file = freshTemporaryFile();
    auto platform = platformRequest(request, maxBodyBytes);
    platform.bodyFile = result.file;
    if (onBytes)
        platform.onProgress = [&onBytes](const Platform::HttpProgress& p) { onBytes(p.bytesReceived); };
    auto response = sharedHubClient()->perform(platform, stop);
    result.response = hubResponse(response);
    return result;
}

// The client is made on first use, under the lock, so that two threads can't each make one.
// Callers share ownership, so a client replaced during a request lives until that request is done
// with it.
std::shared_ptr<Platform::HttpClient> sharedHubClient() {
    std::lock_guard lock(clientMutex);
    if (!installedClient)
        installedClient = Platform::makeHttpClient();
    return installedClient;
}

void setSharedHubClient(std::shared_ptr<Platform::HttpClient> client) {
    std::lock_guard lock(clientMutex);
    installedClient = std::move(client);
}

void moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error)
        return;
    // A rename can't cross file systems, and only that error leads to the copy; any other is
    // thrown.
    if (error != std::errc::cross_device_link)
        throw std::filesystem::filesystem_error("cannot move file", from, to, error);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    // The destination is complete by now, so failing to delete the source isn't reported.
    std::filesystem::remove(from, error);
}

} // namespace AudioCommon
