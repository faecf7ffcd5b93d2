// Environment settings, the download URL, request authorisation, the background
// switch, the stall guard and the network-failure test.
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "AudioCommon/Download/DownloadFiles.h"
#include "Platform/Cancellation.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace AudioCommon::HuggingFaceDownloader {

namespace {

using DownloadFiles::trimmedWhitespace;

// Guards backgroundTransferSetting. Both accessors copy or move the whole value under the lock, so
// no caller ever holds a reference into the shared optional.
std::mutex backgroundTransferLock;
std::optional<BackgroundTransferConfiguration> backgroundTransferSetting;

// An unset variable and one that does not parse both give nullopt, so the settings below fall back
// to their defaults in either case. The environment is read again on each call.
std::optional<std::int64_t> integerVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return parseIntegerSetting(value);
}

std::string withoutSlashes(std::string text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of('/');
    return text.substr(first, last - first + 1);
}

// resolveURL adds its own "/" after this, so a slash left at the end would be doubled.
std::string endpointBase() {
    return withoutSlashes(resolvedEndpoint().value_or(std::string(defaultEndpoint)));
}

bool isLoopbackOrigin(const std::string& origin) {
    // origin is scheme://host:port with the host lower-cased.
    const auto hostStart = origin.find("://");
    if (hostStart == std::string::npos)
        return false;
    std::string host = origin.substr(hostStart + 3);
    // The last colon is the one before the port, so an IPv6 host keeps its own colons:
    // "[::1]:8080" gives "[::1]".
    if (const auto colon = host.rfind(':'); colon != std::string::npos)
        host = host.substr(0, colon);
    return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

bool hasControlCharacter(std::string_view text) {
    // The byte must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and pass for control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// When the last progress came, on the monotonic clock so that a change of the
// wall clock neither stalls nor spares a transfer.
struct ProgressClock {
    std::mutex lock;
    // Starts at construction, so a body that has reported nothing yet still gets the full timeout
    // for its first progress.
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

} // namespace

std::optional<std::int64_t> parseIntegerSetting(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    // from_chars takes a minus sign but no plus, so both were cut off above and the minus is put
    // back here. Parsing with the sign in place also lets the smallest 64-bit value through, whose
    // magnitude alone would overflow.
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t value = 0;
    const auto* end = digits.data() + digits.size();
    const auto result = std::from_chars(digits.data(), end, value);
    // A number too large for 64 bits ends here as nullopt; it is not clamped.
    if (result.ec != std::errc() || result.ptr != end)
        return std::nullopt;
    return value;
}

std::optional<std::string> resolvedEndpoint() {
    const char* value = std::getenv("HF_ENDPOINT");
    if (value == nullptr)
        return std::nullopt;
    const std::string trimmed = trimmedWhitespace(value);
    if (trimmed.empty())
        return std::nullopt;
    const std::string origin = Platform::httpOrigin(trimmed);
    if (!origin.starts_with("http://") && !origin.starts_with("https://"))
        return std::nullopt;
    // The scheme must be written as such, not only parse as one.
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
        return std::nullopt;
    return trimmed;
}

// Zero and negative values give the default of 8 MiB (8 * 1024 * 1024) and are not raised to 1.
std::int64_t rangedDownloadThresholdBytes() {
    const auto v = integerVariable("HF_DOWNLOAD_RANGE_THRESHOLD");
    return v && *v >= 1 ? *v : 8'388'608;
}

std::int64_t rangedDownloadChunkBytes() {
    const auto v = integerVariable("HF_DOWNLOAD_RANGE_CHUNK");
    return v && *v >= 1 ? *v : 8'388'608;
}

// A value out of range gives the default, which is also the maximum: 17 gives 16, but so does 0.
int downloadRangeConcurrency() {
    const auto v = integerVariable("HF_DOWNLOAD_RANGE_CONCURRENCY");
    return v && *v >= 1 && *v <= 16 ? static_cast<int>(*v) : 16;
}

// The upper bound keeps the cast to int in range.
int downloadStallTimeoutSeconds() {
    const auto v = integerVariable("HF_DOWNLOAD_STALL_TIMEOUT");
    return v && *v >= 1 && *v <= INT32_MAX ? static_cast<int>(*v) : 300;
}

std::optional<BackgroundTransferConfiguration> backgroundTransfer() {
    std::lock_guard lock(backgroundTransferLock);
    return backgroundTransferSetting;
}

void setBackgroundTransfer(std::optional<BackgroundTransferConfiguration> configuration) {
    std::lock_guard lock(backgroundTransferLock);
    backgroundTransferSetting = std::move(configuration);
}

// Works byte by byte, so "a b.json" becomes "a%20b.json" and a two-byte UTF-8 letter becomes two
// escapes. The slash stays as a separator. A percent sign is itself escaped, so pass the plain
// path: "%20" would come out as "%2520".
std::string percentEncodedPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                                 std::string_view::npos;
        if (allowed) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string resolveURL(const std::string& modelId, const std::string& file) {
    // Comes first because the identifier goes into the URL unescaped; the characters it lets
    // through need no escaping.
    validatedRepositoryId(modelId);
    const std::string url = endpointBase() + "/" + modelId + "/resolve/main/" + percentEncodedPath(file);
    if (Platform::httpOrigin(url).empty())
        throw DownloadError::failedToDownload(modelId + "/" + file + ": invalid URL");
    return url;
}

void applyHubAuth(HubRequest& request) {
    const char* value = std::getenv("HF_TOKEN");
    // The second variable is consulted when the first is unset, not when it is blank; a blank
    // HF_TOKEN leaves the request without a token.
    if (value == nullptr)
        value = std::getenv("HUGGING_FACE_HUB_TOKEN");
    if (value == nullptr || trimmedWhitespace(value).empty())
        return;
    // Trimming served only the blank test, and the token is used as written. One that ends in a
    // line break is therefore refused below, where it would otherwise break up the header.
    const std::string token(value);
    if (hasControlCharacter(token)) {
        AudioLog::download().error("The access token holds control characters; it is not sent");
        return;
    }
    const std::string origin = Platform::httpOrigin(request.url);
    const bool secure = origin.starts_with("https://") || (origin.starts_with("http://") && isLoopbackOrigin(origin));
    if (!secure) {
        AudioLog::download().error("The access token is sent over https only, not to " + origin);
        return;
    }
    request.setHeader("Authorization", "Bearer " + token);
}

// Looking three times per timeout bounds how late a stall is noticed: with 300 seconds the looks
// are 100 apart, so the error comes roughly 300 to 400 seconds after the last progress. For 2 or
// less the division would give 0 and the watchdog would spin, hence the 1.
int stallWatchdogIntervalSeconds(int stallTimeoutSeconds) {
    return stallTimeoutSeconds > 2 ? stallTimeoutSeconds / 3 : 1;
}

void withDownloadStallGuard(const std::string& modelId, int stallTimeoutSeconds, const GuardedBody& body,
                            std::stop_token stop) {
    withDownloadStallGuard(modelId, stallTimeoutSeconds, std::chrono::seconds(stallTimeoutSeconds),
                           std::chrono::seconds(stallWatchdogIntervalSeconds(stallTimeoutSeconds)), body,
                           std::move(stop));
}

void withDownloadStallGuard(const std::string& modelId, int reportedSeconds, std::chrono::nanoseconds timeout,
                            std::chrono::nanoseconds interval, const GuardedBody& body, std::stop_token stop) {
    ProgressClock clock;
    std::mutex doneMutex;
    std::condition_variable_any doneChanged;
    bool done = false;
    std::exception_ptr bodyError;

    // A stop source of its own lets the watchdog end the body without touching the caller's token.
    // The callback passes the caller's stop on, and runs at once if that stop was already
    // requested.
    std::stop_source bodyStop;
    std::stop_callback forward(stop, [&bodyStop] { bodyStop.request_stop(); });
    const FractionProgressHandler record = [&clock](double) {
        std::lock_guard lock(clock.lock);
        clock.last = std::chrono::steady_clock::now();
    };
    // The thread uses this function's locals by reference, so it must be joined before they go.
    // Exceptions are caught because one leaving a thread function would terminate the process.
    std::thread runner([&] {
        try {
            body(bodyStop.get_token(), record);
        } catch (...) {
            bodyError = std::current_exception();
        }
        // Setting done under the mutex keeps the notification from falling between the waiter's
        // test and its sleep.
        std::lock_guard lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });

    std::exception_ptr watchdogError;
    {
        std::unique_lock lock(doneMutex);
        while (!done) {
            const auto wake = std::chrono::steady_clock::now() + interval;
            // Wakes for the end of the body, the caller's stop or the next look, whichever is
            // first. done is tested before the stop so that a body's own error is not replaced by
            // a cancellation.
            doneChanged.wait_until(lock, stop, wake, [&] { return done; });
            if (done)
                break;
            if (stop.stop_requested()) {
                watchdogError = std::make_exception_ptr(Platform::CancellationError{});
                break;
            }
            std::chrono::steady_clock::duration elapsed;
            {
                std::lock_guard clockLock(clock.lock);
                elapsed = std::chrono::steady_clock::now() - clock.last;
            }
            if (elapsed >= timeout) {
                watchdogError = std::make_exception_ptr(DownloadError::stalled(modelId, reportedSeconds));
                break;
            }
        }
    }
    // Whichever ended first decides; the body is stopped and awaited either way.
    bodyStop.request_stop();
    // Blocks until the body returns, however long that takes, so a body must watch its stop token
    // for the timeout to have effect. After the join bodyError can be read without a lock.
    runner.join();
    // A body that ends quietly because the caller stopped it was cancelled, not finished.
    if (!watchdogError && !bodyError && stop.stop_requested())
        watchdogError = std::make_exception_ptr(Platform::CancellationError{});
    // Goes before the body's error, because a body stopped for a stall may throw a cancellation of
    // its own that would hide the cause.
    if (watchdogError)
        std::rethrow_exception(watchdogError);
    if (bodyError)
        std::rethrow_exception(bodyError);
}

void withDownloadStallGuardIfInProcess(const std::string& modelId, const GuardedBody& body, std::stop_token stop) {
    // With a background configuration the body runs on the calling thread with the caller's own
    // token, its progress is dropped and no stall is ever raised here.
    if (backgroundTransfer()) {
        body(stop, [](double) {});
        return;
    }
    withDownloadStallGuard(modelId, downloadStallTimeoutSeconds(), body, std::move(stop));
}

// Rethrows the stored exception to sort it by type. A null pointer, other kinds of these two
// errors and exceptions of other types give false.
bool isLikelyNetworkFailure(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        return e.kind() == DownloadError::Kind::networkUnavailable || e.kind() == DownloadError::Kind::stalled;
    } catch (const Platform::HttpError& e) {
        switch (e.kind()) {
        case Platform::HttpError::Kind::timedOut:
        case Platform::HttpError::Kind::connectionFailed:
        case Platform::HttpError::Kind::tls:
            return true;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

} // namespace AudioCommon::HuggingFaceDownloader
