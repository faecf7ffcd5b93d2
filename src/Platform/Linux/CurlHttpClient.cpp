/*
 * Performs HTTP requests through libcurl's multi interface, blocking the calling thread until the
 * reply is complete, has failed or is cancelled. Each request validates its input, borrows a multi
 * handle from a mutex-guarded idle list and runs one exchange per URL, following redirects itself
 * so that origin, scheme and method rules apply at every hop. Within an exchange, curl's callbacks
 * fill a shared state object: header lines come first and decide where the body goes, then body
 * blocks are stored up to a limit. Failures leave as HttpError with a kind derived from the curl
 * code, cancellation as its own exception.
 */
#include "Platform/Linux/CurlHttpClient.h"

#include "Platform/Cancellation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <curl/curl.h>
#include <mutex>

namespace Platform {

std::unique_ptr<HttpClient> makeHttpClient(HttpClientConfig config) {
    return std::make_unique<Linux::CurlHttpClient>(std::move(config));
}

} // namespace Platform

namespace Platform::Linux {

namespace {

using Clock = std::chrono::steady_clock;
// The most memory reserved up front for an announced body; a larger one grows as it comes.
constexpr std::uint64_t maximumReservation = 64u << 20;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Closing happens in a destructor, where a failed close can't be reported, so performOnce flushes
// the file and checks that result while it can still throw.
struct FileDeleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl_global_init has to run before other curl use. The once_flag lets several clients be
// constructed, even at the same time, with one initialisation for the process.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text made only of blanks gives an empty string; onHeader relies on this to recognise the
    // bare CRLF that ends a header block.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Also true for a NUL character, which would cut the text short where it is later passed to curl
// as a C string.
bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// Other 3xx codes, such as 304, are ordinary replies here and go back to the caller even if they
// carry a Location.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

[[noreturn]] void fail(HttpError::Kind kind, const std::string& message) {
    throw HttpError(kind, message);
}

// Validates an absolute https (or, when allowed, http) URL and returns it in curl's
// normalised form.
std::string normalisedHttpsUrl(const std::string& url, const char* what, bool allowPlainHttp) {
    // With flags 0 curl doesn't guess a scheme, so a bare host name is refused as invalid rather
    // than completed.
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        fail(HttpError::Kind::invalidRequest, std::string(what) + " is not a valid URL");
    char* scheme = nullptr;
    char* full = nullptr;
    curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
    const bool https = scheme != nullptr && (equalsIgnoringCase(scheme, "https") ||
                                             (allowPlainHttp && equalsIgnoringCase(scheme, "http")));
    // Freed before the check below, because fail throws and the raw pointer has no owner.
    curl_free(scheme);
    if (!https)
        fail(HttpError::Kind::invalidRequest, std::string(what) + " is not an https URL");
    curl_url_get(handle.get(), CURLUPART_URL, &full, 0);
    std::string result = full ? full : url;
    curl_free(full);
    return result;
}

// Resolves a Location value against the URL it came from.
std::string resolvedLocation(const std::string& base, const std::string& location) {
    // Setting a URL on a handle that already holds one resolves it as a relative reference: base
    // path /a/b with location "c" gives /a/c, while an absolute location replaces the base. The
    // scheme isn't judged here; perform does that on the result.
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        fail(HttpError::Kind::redirectRefused, "redirect to an invalid location");
    char* full = nullptr;
    curl_url_get(handle.get(), CURLUPART_URL, &full, 0);
    std::string result = full ? full : "";
    curl_free(full);
    return result;
}

// State of one exchange (one URL, no redirects), shared with curl's callbacks.
struct Exchange {
    // Borrowed from the caller, so an Exchange must not be used after the request is gone.
    const HttpRequest* request = nullptr;
    bool followRedirects = false;

    long status = 0;
    std::vector<HttpHeader> headers;
    bool headersDone = false;

    // Chosen in headersComplete, before the first body block is taken; take and the size limits
    // depend on it.
    enum class Sink { discard, memory, file } sink = Sink::memory;
    std::unique_ptr<std::FILE, FileDeleter> file;
    // Non-empty once opening or writing the file has failed. Callbacks record the failure here and
    // performOnce turns it into an exception after the transfer has stopped.
    std::string fileError;
    std::string body;
    // Counts bytes kept, not bytes received: a discarded redirect body leaves it at 0, and bytes
    // past the limit aren't added.
    std::uint64_t bodyBytes = 0;
    std::optional<std::uint64_t> expected;
    bool truncated = false;

    // Starts at construction, so the idle timeout also covers connecting and waiting for the first
    // header.
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastUp = 0;
    curl_off_t lastDown = 0;

    // Fixes the body's destination from the status and headers. A redirect that will be followed
    // is discarded, a 2xx reply goes to the request's file if one is named, and the rest goes to
    // memory. So an error page never overwrites the target file: with bodyFile set and status 404,
    // the file isn't even opened.
    void headersComplete() {
        headersDone = true;
        for (const auto& h : headers) {
            if (h.name == "content-length") {
                std::uint64_t n = 0;
                const auto* end = h.value.data() + h.value.size();
                if (std::from_chars(h.value.data(), end, n).ptr == end)
                    expected = n;
            }
        }
        const bool hasLocation = std::any_of(headers.begin(), headers.end(),
                                             [](const HttpHeader& h) { return h.name == "location"; });
        // Must match the test in perform that decides whether to follow. A reply discarded here
        // but returned there would reach the caller without its body.
        if (followRedirects && isRedirect(status) && hasLocation) {
            sink = Sink::discard;
        } else if (request->bodyFile && status >= 200 && status < 300) {
            sink = Sink::file;
            file.reset(std::fopen(request->bodyFile->c_str(), request->appendToFile ? "ab" : "wb"));
            if (!file)
                fileError = "cannot open " + request->bodyFile->string();
        } else {
            sink = Sink::memory;
            // Room for the announced body at once (growing by doubling would hold
            // up to twice it), never more than the caller takes or a sane bound.
            if (expected) {
                // For example, an announced 200 MiB with a caller limit of 1 GiB reserves 64 MiB;
                // an announced 10 KiB reserves 10 KiB if the limits allow it.
                std::uint64_t limit = std::min<std::uint64_t>(request->maxResponseBytes, maximumReservation);
                if (request->bodyFile)
                    limit = std::min(limit, errorBodyBytes);
                body.reserve(static_cast<std::size_t>(std::min(*expected, limit)));
            }
        }
    }

    // Returns false to stop the transfer.
    bool take(const char* data, std::size_t size) {
        lastActivity = Clock::now();
        // Accepting the bytes lets the redirect's body run to its end, which an HTTP/1.1
        // connection needs before it can carry the next request.
        if (sink == Sink::discard)
            return true;
        if (!fileError.empty())
            return false;
        std::uint64_t limit = request->maxResponseBytes;
        if (sink == Sink::memory && request->bodyFile)
            limit = std::min(limit, errorBodyBytes);
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8
        // bytes held, a block of 5 gives room 2: two bytes are kept, bodyBytes becomes 10, and the
        // transfer stops as truncated. A block of exactly 2 would fit and leave truncated false.
        const std::uint64_t room = limit - std::min(limit, bodyBytes);
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
        if (keep > 0) {
            if (sink == Sink::file) {
                if (std::fwrite(data, 1, keep, file.get()) != keep) {
                    fileError = "cannot write " + request->bodyFile->string();
                    return false;
                }
            } else {
                body.append(data, keep);
            }
            bodyBytes += keep;
            if (request->onProgress)
                request->onProgress(HttpProgress{status, bodyBytes, expected});
        }
        if (keep < size) {
            truncated = true;
            return false;
        }
        return true;
    }
};

// Called by curl once per header line. Returning the full length tells curl to carry on; a
// different count would abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    ex.lastActivity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new status line (interim 1xx answers come before the final one).
        ex.headers.clear();
        ex.headersDone = false;
        ex.status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" and
            // "HTTP/2 404" both give 404.
            const auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), ex.status);
        }
    } else if (trimmed(line).empty()) {
        // The blank line after an interim reply such as 103 doesn't settle the body's destination;
        // the next status line clears those headers and starts again.
        if (ex.status >= 200)
            ex.headersComplete();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Lower-case names let the later lookups compare directly with "location" and
        // "content-length", and callers receive them in this form.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        ex.headers.push_back({std::move(name), trimmed(line.substr(colon + 1))});
    }
    return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (!ex.headersDone)
        ex.headersComplete(); // curl always reports headers first; be safe
    // A count other than n makes curl end the transfer with CURLE_WRITE_ERROR. performOnce then
    // uses fileError and truncated to tell a file failure from a reached limit.
    return ex.take(data, n) ? n : 0;
}

// Counts upload progress as activity too, so a long upload with no reply yet isn't mistaken for an
// idle server. Curl also calls this when nothing has moved, hence the comparison with the last
// totals.
int onTransferInfo(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& ex = *static_cast<Exchange*>(user);
    if (down != ex.lastDown || up != ex.lastUp) {
        ex.lastDown = down;
        ex.lastUp = up;
        ex.lastActivity = Clock::now();
    }
    return 0;
}

// Groups curl's codes into the kinds callers handle; codes not listed become protocol.
HttpError::Kind kindOf(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Kind::timedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return HttpError::Kind::invalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return HttpError::Kind::connectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
        return HttpError::Kind::tls;
    default:
        return HttpError::Kind::protocol;
    }
}

// What the next exchange sends. It starts as a copy of the request's values and is changed by
// redirects, while the request itself stays untouched. The body is a view, so its bytes must
// outlive the exchange.
struct Target {
    std::string url;
    std::string method;
    std::string_view body;
    std::vector<HttpHeader> headers;
};

} // namespace

CurlHttpClient::CurlHttpClient(HttpClientConfig config) : config_(std::move(config)) {
    initialiseCurlOnce();
}

// Closes the idle handles along with their cached connections. Handles lent to running requests
// aren't in the list, and returning one uses the list and mutex, so no request may still be
// running.
CurlHttpClient::~CurlHttpClient() {
    for (void* multi : idle_)
        curl_multi_cleanup(static_cast<CURLM*>(multi));
}

// Hands a multi handle to one request at a time, since a multi handle must not be driven by two
// threads at once. The most recently returned one is taken first; a new one is created when none
// is idle, outside the lock. The caller owns the result.
void* CurlHttpClient::takeConnections() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            void* multi = idle_.back();
            idle_.pop_back();
            return multi;
        }
    }
    CURLM* multi = curl_multi_init();
    if (!multi)
        fail(HttpError::Kind::protocol, "cannot create an HTTP transfer");
    return multi;
}

// Takes ownership back: the handle is kept while fewer than maximumIdle are waiting, otherwise it
// is closed together with its connections. It must have no easy handle attached.
void CurlHttpClient::returnConnections(void* multi) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < maximumIdle) {
        idle_.push_back(multi);
        return;
    }
    curl_multi_cleanup(static_cast<CURLM*>(multi));
}

namespace {

// Runs one exchange on the given multi handle and returns its state, whatever the HTTP status;
// transfer failures, timeouts and cancellation throw. On each way out the easy handle is detached,
// so the caller may then reuse or destroy the multi handle.
Exchange performOnce(const HttpClientConfig& config, const HttpRequest& request, const Target& target,
                     std::optional<Clock::time_point> deadline, std::stop_token stop, CURLM* multi) {
    Exchange ex;
    ex.request = &request;
    ex.followRedirects = request.redirects != RedirectPolicy::none;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        fail(HttpError::Kind::protocol, "cannot create an HTTP transfer");
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, ListDeleter> headerList;
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next)
            fail(HttpError::Kind::protocol, "out of memory");
        // Appending to a non-empty list returns the same head, so a plain reset would free the
        // list it is about to hold. Releasing after the null check keeps the old list owned if the
        // append fails.
        headerList.release();
        headerList.reset(next);
    };
    for (const auto& header : target.headers)
        addHeader(header.name + ": " + header.value);
    addHeader("Expect:"); // no 100-continue round trip before the body

    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.allowPlainHttp ? "http,https" : "https");
    // Redirects are left to perform, which checks the scheme and origin and drops credentials
    // before the next request.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which doesn't work well in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Credentials come from the request's headers, not from a .netrc file in the user's home.
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    if (config.caBundle)
        curl_easy_setopt(h, CURLOPT_CAINFO, config.caBundle->c_str());
    // A zero timeout isn't passed on, which leaves curl's own default connect limit in place.
    if (request.connectTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        // Besides reporting the expired deadline, this keeps 0 from reaching CURLOPT_TIMEOUT_MS,
        // where it means no limit. The deadline is shared by all hops: if the first took 8 s of a
        // 10 s total, the next gets about 2 s.
        if (left.count() <= 0)
            fail(HttpError::Kind::timedOut, "the request timed out");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    if (target.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (target.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // POSTFIELDS does not copy: the body is sent straight from the caller's memory.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(target.body.size()));
        // The size is set explicitly because the view need not end in NUL and may contain NUL
        // bytes. This option also selects POST, so other methods such as PUT replace just the
        // method name below.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, target.body.data());
        if (target.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, target.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    // Curl calls the transfer info function only when its progress switch is on, which is what 0
    // means here.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

    curl_multi_add_handle(multi, h);
    // Declared after the easy handle and so destroyed before it: the handle leaves the multi
    // handle first and is cleaned up afterwards, also when an exception unwinds.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi, h};
    // Ends the poll below at once on cancellation, instead of after up to a second. A wake-up that
    // arrives before the poll starts makes the next poll return immediately. Being declared last,
    // the callback is removed before the handles it depends on.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            fail(HttpError::Kind::protocol, "the HTTP transfer failed");
        int queued = 0;
        bool done = false;
        // The message belongs to curl and is valid until the handle is removed, so the result is
        // copied out here.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        if (stop.stop_requested())
            throwCancellation();
        auto wait = std::chrono::milliseconds(1000);
        if (request.idleTimeout.count() > 0) {
            const auto idle = Clock::now() - ex.lastActivity;
            if (idle >= request.idleTimeout)
                fail(HttpError::Kind::timedOut, "the server stopped answering");
            // The cast drops fractions of a millisecond, so 0.4 ms left would become 0 and the
            // loop would spin; adding 1 ms makes it sleep past the limit and fail on the next
            // pass.
            wait = std::min(
                wait, std::chrono::duration_cast<std::chrono::milliseconds>(request.idleTimeout - idle) +
                          std::chrono::milliseconds(1));
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // Checked again because the loop may end just as a stop is requested; cancellation then wins
    // over both success and failure.
    if (stop.stop_requested())
        throwCancellation();

    // Comes before the curl result, which for a failed file write would be a general write error
    // without the path.
    if (!ex.fileError.empty())
        fail(HttpError::Kind::file, ex.fileError);
    // Reaching the size limit counts as success: the caller gets the kept part with truncated set.
    // Other write errors stay errors.
    if (result == CURLE_WRITE_ERROR && ex.truncated)
        result = CURLE_OK;
    // curl rejects a header line past its limit as if memory had run out.
    if (result == CURLE_OUT_OF_MEMORY && !ex.headersDone)
        fail(HttpError::Kind::protocol, "the reply's headers were too large");
    if (result != CURLE_OK) {
        std::string message = curl_easy_strerror(result);
        if (errorText[0] != '\0')
            message += std::string(": ") + errorText;
        fail(kindOf(result), message);
    }
    // Buffered bytes may not have reached the file yet, so a full disk can first show here.
    if (ex.file && std::fflush(ex.file.get()) != 0)
        fail(HttpError::Kind::file, "cannot write " + request.bodyFile->string());
    if (!ex.headersDone)
        ex.headersComplete();
    return ex;
}

} // namespace

// Blocks until the final reply. Several threads may call it on one client, as each works on its
// own multi handle and shares just the idle list.
HttpResponse CurlHttpClient::perform(const HttpRequest& request, std::stop_token stop) {
    throwIfStopRequested(stop);
    for (const auto& header : request.headers) {
        // A line break in a name or value would start a further header line, and a colon in a name
        // would move the point where the value begins.
        if (header.name.empty() || hasLineBreak(header.name) || hasLineBreak(header.value) ||
            header.name.find(':') != std::string::npos)
            throw HttpError(HttpError::Kind::invalidRequest, "invalid header " + header.name);
    }
    if (request.method.empty() || hasLineBreak(request.method) ||
        request.method.find(' ') != std::string::npos)
        throw HttpError(HttpError::Kind::invalidRequest, "invalid method");

    std::optional<Clock::time_point> deadline;
    if (request.totalTimeout.count() > 0)
        deadline = Clock::now() + request.totalTimeout;

    Target target{normalisedHttpsUrl(request.url, "the request URL", request.allowPlainHttp), request.method, request.body,
                  request.headers};
    for (int redirects = 0;; ++redirects) {
        // The multi handle holds the connection cache: an exchange that ends
        // cleanly leaves its kept-alive connection there for the next request
        // to the same origin; a failed one takes its connections with it.
        std::unique_ptr<CURLM, MultiDeleter> connections(static_cast<CURLM*>(takeConnections()));
        Exchange ex = performOnce(config_, request, target, deadline, stop, connections.get());
        // Reached when performOnce didn't throw. Handing the handle back before the redirect is
        // examined lets the next hop pick up its open connections.
        returnConnections(connections.release());
        const auto location = std::find_if(ex.headers.begin(), ex.headers.end(),
                                           [](const HttpHeader& h) { return h.name == "location"; });
        if (request.redirects == RedirectPolicy::none || !isRedirect(ex.status) ||
            location == ex.headers.end()) {
            HttpResponse response;
            response.status = ex.status;
            response.url = target.url;
            response.headers = std::move(ex.headers);
            response.body = std::move(ex.body);
            response.bodyBytes = ex.bodyBytes;
            response.truncated = ex.truncated;
            return response;
        }

        // With maxRedirects 2, two redirects are followed and a third throws; with 0, the first
        // one does.
        if (redirects >= request.maxRedirects)
            throw HttpError(HttpError::Kind::redirectRefused, "too many redirects");
        const std::string next = resolvedLocation(target.url, location->value);
        const std::string nextOrigin = httpOrigin(next);
        // Plain http may continue to plain http if the request allows it, and moving up to https
        // passes the scheme check, but going from https down to http is refused even then.
        const bool staysPlain = request.allowPlainHttp && nextOrigin.starts_with("http://") &&
                                httpOrigin(target.url).starts_with("http://");
        if (!nextOrigin.starts_with("https://") && !staysPlain)
            throw HttpError(HttpError::Kind::redirectRefused, "refused a redirect that leaves https");
        const bool sameOrigin = nextOrigin == httpOrigin(target.url);
        if (request.redirects == RedirectPolicy::sameOrigin && !sameOrigin)
            throw HttpError(HttpError::Kind::redirectRefused, "refused a redirect to another origin");
        // The headers are erased from the target, so they stay gone for later hops, even one that
        // leads back to the first origin.
        if (!sameOrigin) {
            // Credentials were meant for the first origin only.
            std::erase_if(target.headers, [](const HttpHeader& h) {
                return equalsIgnoringCase(h.name, "authorization") || equalsIgnoringCase(h.name, "cookie") ||
                       equalsIgnoringCase(h.name, "proxy-authorization");
            });
        }
        // A POST answered with 301, 302 or 303 continues as a GET without body, and the headers
        // describing that body go too. A PUT keeps its method and body on 301 or 302, as does each
        // method on 307 and 308.
        if (ex.status == 303 || ((ex.status == 301 || ex.status == 302) && target.method == "POST")) {
            target.method = target.method == "HEAD" ? "HEAD" : "GET";
            target.body = {};
            std::erase_if(target.headers, [](const HttpHeader& h) {
                return equalsIgnoringCase(h.name, "content-type") ||
                       equalsIgnoringCase(h.name, "content-length");
            });
        }
        target.url = next;
    }
}

} // namespace Platform::Linux
