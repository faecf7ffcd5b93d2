/*
 * Finds, downloads and unpacks application updates from one update server. newerManifest() fetches
 * and checks the manifest and compares it with the running version; fetchArchive() then makes a
 * locked private workspace, downloads the archive into it and hands it to verifyAndUnpack(), which
 * checks size and digest before anything is unpacked. Both downloads go through download(), which
 * refuses other servers and puts a file in place only when it is complete. The chosen server and
 * CA bundle are shared state behind a mutex and are read anew for each request. Failures are
 * reported as exceptions.
 */
#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/FileDigest.h"
#include "Hushwright/Update/UpdateFiles.h"

#include "Platform/Cancellation.h"
#include "Platform/HttpClient.h"
#include "Platform/Sha256.h"
#include "VoiceCore/AppVersionOrder.h"
#include "VoiceCore/Json.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef HUSHWRIGHT_UPDATE_BASE
#define HUSHWRIGHT_UPDATE_BASE "https://updates.hushwright.invalid"
#endif

namespace fs = std::filesystem;
namespace json = VoiceCore::json;

namespace Hushwright::AppUpdateFetcher {

namespace {

struct ParsedURL {
    std::string scheme;
    std::string host;
    int port = 0; // effective port
    std::string path;
};

// scheme://host[:port]/path[?query]; nothing for anything else (user info included).
std::optional<ParsedURL> parseURL(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    ParsedURL out;
    out.scheme = std::string(url.substr(0, colon));
    for (char c : out.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    // Covers the whole URL, query and fragment included. The cast keeps bytes above 0x7f from
    // counting as negative and being refused as control characters.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
    std::string_view host = authority;
    // An authority containing a closing bracket is not searched for a port, since the colons of an
    // IPv6 address would be mistaken for one.
    if (auto p = authority.rfind(':'); p != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        host = authority.substr(0, p);
        std::string_view digits = authority.substr(p + 1);
        // At most five digits, so the sum below reaches 99999 at the most and cannot overflow
        // before the range check.
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        int port = 0;
        for (char c : digits) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
        out.port = port;
    }
    if (host.empty()) return std::nullopt;
    out.host = std::string(host);
    if (out.port == 0) out.port = out.scheme == "https" ? 443 : out.scheme == "http" ? 80 : 0;
    auto end = tail.find_first_of("?#");
    out.path = std::string(tail.substr(0, end));
    return out;
}

// Exactly https on the update host and port.
bool onUpdateServer(const ParsedURL& url) {
    // The base is parsed at each call, so a server set later counts at once. If it cannot be
    // parsed, no URL is accepted.
    auto base = parseURL(updateBase());
    return base && url.scheme == "https" && url.host == base->host && url.port == base->port;
}

// Guards the two strings below, which setUpdateServer() may replace while a download on another
// thread reads them.
std::mutex serverLock;
std::string chosenBase;
std::string chosenCABundle;

std::unique_ptr<Platform::HttpClient> makeClient() {
    Platform::HttpClientConfig config;
    {
        std::lock_guard lock(serverLock);
        // An empty bundle leaves the client's own default in place.
        if (!chosenCABundle.empty()) config.caBundle = chosenCABundle;
    }
    return Platform::makeHttpClient(config);
}

// Accepts an optional sign and decimal digits that fit a signed 64-bit integer, without converting
// them, so no overflow can occur. "+12" and "007" pass; "", "-" and "1.2" do not.
bool validBuild(const std::string& build) {
    std::size_t i = 0;
    if (i < build.size() && (build[i] == '+' || build[i] == '-')) ++i;
    if (i == build.size()) return false;
    for (std::size_t j = i; j < build.size(); ++j)
        if (build[j] < '0' || build[j] > '9') return false;
    // Within the signed 64-bit range.
    std::string digits = build.substr(i);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    // The negative range reaches one further: "-9223372036854775808" passes, the same digits
    // without the sign do not. With leading zeros gone, a shorter number is smaller, and at equal
    // length text order is numeric order.
    const std::string limit = build[0] == '-' ? "9223372036854775808" : "9223372036854775807";
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

} // namespace

// Checks only presence, types and that the URL can be parsed. Server, path, digest form, size and
// build are left to validate(), so a decoded manifest is not yet fit for use.
Manifest decodeManifest(std::string_view text) {
    return json::decodeText(text, [](const VoiceCore::JsonValue& value) {
        const auto& object = json::requireObject(value);
        Manifest m;
        m.version = json::requireString(object, "version");
        m.build = json::requireString(object, "build");
        m.url = json::requireString(object, "url");
        if (!parseURL(m.url))
            throw VoiceCore::JsonDecodingError(VoiceCore::JsonDecodingError::Kind::invalidValue, "url",
                                               "not a valid URL");
        m.sha256 = json::requireString(object, "sha256");
        m.size = json::requireInt64(object, "size");
        m.notes = json::optionalString(object, "notes");
        return m;
    });
}

std::string encodeManifest(const Manifest& m) {
    VoiceCore::JsonValue object = VoiceCore::JsonValue::object();
    object["version"] = m.version;
    object["build"] = m.build;
    object["url"] = m.url;
    object["sha256"] = m.sha256;
    object["size"] = m.size;
    // Left out when absent, so that decoding gives an absent value again and not an empty text.
    if (m.notes) object["notes"] = *m.notes;
    return json::dump(object);
}

std::string updateBase() {
    std::lock_guard lock(serverLock);
    // Returns a copy made under the lock, so the caller's string is unaffected by a later
    // setUpdateServer(). An empty choice means the address compiled in.
    return chosenBase.empty() ? std::string(HUSHWRIGHT_UPDATE_BASE) : chosenBase;
}

void setUpdateServer(std::string base, std::string caBundle) {
    std::lock_guard lock(serverLock);
    chosenBase = std::move(base);
    chosenCABundle = std::move(caBundle);
}

std::string manifestURL() { return updateBase() + "/api/latest.json"; }

// Gathers all conditions into one result, so every violation gives the same message. The digest
// may use either letter case. The upper size limit also keeps the sum of size and margin in
// fetchArchive() far from overflow.
void validate(const Manifest& m) {
    auto url = parseURL(m.url);
    bool ok = url && url->scheme == "https" && onUpdateServer(*url) && UpdateFiles::startsWith(url->path, "/releases/") &&
              m.sha256.size() == 64;
    if (ok)
        for (char c : m.sha256)
            if (!std::isxdigit(static_cast<unsigned char>(c))) ok = false;
    ok = ok && m.size >= 1 && m.size <= 1'000'000'000 && !m.version.empty() && validBuild(m.build);
    if (!ok) throw Failure(std::string(malformedMessage));
}

void download(const std::string& url, const fs::path& destination, std::int64_t maximumBytes,
              const std::function<void(double)>& progress, std::stop_token stop) {
    auto parsed = parseURL(url);
    if (!parsed || !onUpdateServer(*parsed)) throw Failure(std::string(wrongServerMessage));

    // The body goes to a private file beside the destination; only a complete,
    // accepted body is renamed into place.
    fs::path partial = destination.parent_path() / ("." + destination.filename().string() + "-" + UpdateFiles::newUUID());
    ::close(UpdateFiles::createExclusive(partial));
    // Deletes the partial file on every early exit; an empty path means it has been moved and
    // there is nothing to delete.
    struct Remove {
        fs::path path;
        ~Remove() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } remove{partial};

    Platform::HttpRequest request;
    request.url = url;
    request.totalTimeout = std::chrono::seconds(900);
    request.idleTimeout = std::chrono::seconds(15);
    // The server check above sees only the first URL; this policy keeps redirects on the same
    // origin.
    request.redirects = Platform::RedirectPolicy::sameOrigin;
    // One byte more than allowed, so that a body that is too long can be told from one of exactly
    // the maximum size. A negative maximum is caught first, as the unsigned conversion would turn
    // it into a huge limit.
    request.maxResponseBytes = maximumBytes < 0 ? 1 : static_cast<std::uint64_t>(maximumBytes) + 1;
    request.bodyFile = partial;
    request.appendToFile = true;
    // Lies outside the range of real fractions, so the first report gets through even when it is
    // 0. Repeated equal fractions are then dropped.
    double lastFraction = -1;
    if (progress) {
        request.onProgress = [&](const Platform::HttpProgress& p) {
            if (!p.expectedBytes || *p.expectedBytes == 0) return;
            double fraction = std::min(1.0, static_cast<double>(p.bytesReceived) / static_cast<double>(*p.expectedBytes));
            if (fraction != lastFraction) {
                lastFraction = fraction;
                progress(fraction);
            }
        };
    }

    Platform::HttpResponse response;
    try {
        response = makeClient()->perform(request, stop);
    } catch (const Platform::HttpError& e) {
        if (e.kind() == Platform::HttpError::Kind::redirectRefused) throw Failure(std::string(noResponseMessage));
        // A body cut off before its declared end is a file of the wrong size.
        struct stat received {};
        if (e.kind() == Platform::HttpError::Kind::connectionFailed && ::stat(partial.c_str(), &received) == 0 &&
            received.st_size > 0)
            throw Failure(std::string(badSizeMessage));
        throw;
    }
    if (response.status != 200) throw Failure(std::string(noResponseMessage));
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot read", partial, std::error_code(errno, std::generic_category()));
    if (response.truncated || st.st_size <= 0 || st.st_size > maximumBytes) throw Failure(std::string(badSizeMessage));
    std::error_code ignored;
    // A failed removal is ignored because the rename that follows decides: it throws if the old
    // entry is still in the way. Until this point an existing destination is untouched.
    fs::remove_all(destination, ignored);
    fs::rename(partial, destination);
    // The file now bears its final name, so the cleanup has nothing left to do.
    remove.path.clear();
}

namespace {

constexpr const char* workspaceLock = ".lock";

// A lock held on a file inside the workspace for as long as this process owns it;
// the system drops it when the process ends, however it ends.
std::shared_ptr<const int> holdWorkspace(const fs::path& workspace) {
    const int fd = UpdateFiles::createExclusive(workspace / workspaceLock);
    if (::flock(fd, LOCK_EX) != 0) {
        const int error = errno;
        ::close(fd);
        throw fs::filesystem_error("cannot lock", workspace, std::error_code(error, std::generic_category()));
    }
    // The descriptor is the lock: the last copy of this pointer closes it and so releases the
    // workspace. Whoever uses the unpacked files must keep a copy for that long.
    return std::shared_ptr<const int>(new int(fd), [](const int* held) {
        ::close(*held);
        delete held;
    });
}

} // namespace

void removeAbandonedWorkspaces(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path entry = it->path();
        if (!UpdateFiles::startsWith(entry.filename().string(), workspacePrefix)) continue;
        struct stat st {};
        // lstat() does not follow a symbolic link, so only real directories owned by the effective
        // user go further; anything else with the prefix is skipped.
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // A workspace without its lock file is left alone: it may be one being made.
        const int fd = ::open((entry / workspaceLock).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Getting the lock without waiting shows that no one holds the workspace. flock() locks
        // belong to the open file, so this also spares workspaces held by this very process. The
        // lock is kept during the removal.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            fs::remove_all(entry, ignored);
        }
        ::close(fd);
    }
}

Manifest fetchManifest(std::stop_token stop) {
    fs::path file = UpdateFiles::temporaryFolder() / ("pamuli-manifest-" + UpdateFiles::newUUID());
    // Unlinks the file on success and failure alike; if download() never put it in place, the
    // unlink simply finds nothing.
    struct Remove {
        fs::path path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{file};
    download(manifestURL(), file, UpdateFiles::largestManifest, {}, stop);
    Manifest manifest = decodeManifest(UpdateFiles::readFile(file, UpdateFiles::largestManifest));
    validate(manifest);
    return manifest;
}

// An empty result means that a manifest was fetched and is not newer. A first failure of any kind
// is swallowed and followed by one more try after the delay; if that fails too, its exception
// reaches the caller.
std::optional<Manifest> newerManifest(std::string_view version, std::string_view build,
                                      std::chrono::milliseconds retryDelay, std::stop_token stop) {
    std::optional<Manifest> manifest;
    try {
        manifest = fetchManifest(stop);
    } catch (...) {
    }
    // A stop request does not skip the second try; it only ends the wait.
    if (!manifest) {
        std::this_thread::sleep_for(retryDelay);
        manifest = fetchManifest(stop);
    }
    if (!VoiceCore::AppVersionOrder::isNewer(manifest->version, manifest->build, version, build)) return std::nullopt;
    return manifest;
}

Fetched fetchArchive(const Manifest& manifest, const std::function<void(double)>& progress, std::stop_token stop) {
    // Repeated here because the manifest comes from the caller and need not have passed through
    // fetchManifest().
    validate(manifest);
    const fs::path temporary = UpdateFiles::temporaryFolder();
    removeAbandonedWorkspaces(temporary);
    fs::path workspace = UpdateFiles::makePrivateFolder(temporary, workspacePrefix);
    try {
        // Taken before the download, so that another instance clearing old workspaces leaves this
        // one alone while it fills.
        auto hold = holdWorkspace(workspace);
        fs::path archive = workspace / "pamuli.zip";
        // The margin lets a slightly oversized file arrive and be judged by the exact check. For a
        // size of 5000, a body of 5100 bytes is reported as a size mismatch, while one of 7000
        // already fails in download().
        download(manifest.url, archive, manifest.size + 1024, progress, stop);
        Fetched fetched = verifyAndUnpack(manifest, archive, workspace);
        fetched.hold = std::move(hold);
        return fetched;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(workspace, ignored);
        throw;
    }
}

Fetched verifyAndUnpack(const Manifest& manifest, const fs::path& archive, const fs::path& workspace) {
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot read", archive, std::error_code(errno, std::generic_category()));
    // The cheap comparison comes first, so a file of the wrong size is never hashed.
    if (st.st_size != manifest.size) throw Failure(std::string(sizeMismatchMessage));

    std::string expected = manifest.sha256;
    // The manifest may spell the digest in capitals, while the comparison is made in lower case:
    // "AB" becomes "ab".
    for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (UpdateFiles::sha256OfFile(archive) != expected) throw Failure(std::string(digestMismatchMessage));

    fs::path unpacked = workspace / "unpacked";
    std::error_code ignored;
    // Clears what an earlier run in the same workspace may have left, which would otherwise be
    // counted among the apps below.
    fs::remove_all(unpacked, ignored);
    unpackArchive(archive, unpacked);

    std::vector<fs::path> apps;
    for (const auto& entry : fs::directory_iterator(unpacked))
        if (UpdateFiles::pathExtension(entry.path()) == "app") apps.push_back(entry.path());
    // Only entries at the top level ending in "app" count. None or two are refused, since there
    // would be no single app to install; other entries beside it are ignored.
    if (apps.size() != 1) throw Failure(std::string(badContentMessage));
    // The lock is left empty here; fetchArchive() adds it, and a direct caller looks after the
    // workspace itself.
    return Fetched{apps.front(), workspace, {}};
}

} // namespace Hushwright::AppUpdateFetcher
