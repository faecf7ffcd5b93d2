/*
 * Serves a small model hub from memory: a paged JSON listing, and file downloads with byte ranges
 * and faults on demand. Tests describe repositories and faults first, then start() points
 * HF_ENDPOINT at the server; the handlers look entries up by "owner/name" and record counts and
 * headers for tests to read back. Handlers run on pool threads, so mutex_ guards the shared maps,
 * and find() and takeFault() rely on their caller holding it. File bodies are sent after the lock
 * is released, from a copy of the entry.
 */
#include "support/LoopbackModelHub.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace TestSupport {

namespace {

// Computes one SHA-256 over any number of update() calls. hex() finishes the context, so it is
// called once and last. Copying is disabled because two owners would free the same context.
class Digest {
public:
    Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(context_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < length; ++i) {
            // High half first: byte 0xAF gives "af", and the 32 bytes give 64 characters.
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 0xF];
        }
        return out;
    }

private:
    EVP_MD_CTX* context_;
};

} // namespace

LoopbackModelHub::LoopbackModelHub() {
    addRoutes();
}

LoopbackModelHub::LoopbackModelHub(LoopbackHttpsServer::PlainHttp plain) : server_(plain) {
    addRoutes();
}

void LoopbackModelHub::addRoutes() {
    // Enough threads for sixteen ranges in flight plus the listing.
    server_.routes().new_task_queue = [] { return new httplib::ThreadPool(24); };
    // The third group, the revision, is matched but not used, so every revision gets the same
    // listing.
    server_.routes().Get(R"(/api/models/([^/]+)/([^/]+)/tree/([^/?]+))",
                         [this](const httplib::Request& req, httplib::Response& res) { serveListing(req, res); });
    // The last group may contain slashes: /o/m/resolve/main/a/b.bin asks for the path "a/b.bin".
    server_.routes().Get(R"(/([^/]+)/([^/]+)/resolve/main/(.+))",
                         [this](const httplib::Request& req, httplib::Response& res) { serveFile(req, res); });
}

LoopbackModelHub::~LoopbackModelHub() {
    // The server stops first, so no handler is still running when the members are destroyed.
    server_.stop();
    if (previousEndpoint_)
        ::setenv("HF_ENDPOINT", previousEndpoint_->c_str(), 1);
    else
        ::unsetenv("HF_ENDPOINT");
}

void LoopbackModelHub::addFile(const std::string& modelId, const std::string& path, std::string content,
                               bool listDigest) {
    std::lock_guard lock(mutex_);
    // A size of -1 marks an entry whose bytes are stored in `content`; zero or more marks a
    // generated one.
    repos_[modelId].files.push_back({path, std::move(content), -1, listDigest});
}

// Keeps only the size; generatedByte() supplies the bytes when they are needed, so a very large
// file takes no memory here.
void LoopbackModelHub::addGeneratedFile(const std::string& modelId, const std::string& path,
                                        std::int64_t generatedSize, bool listDigest) {
    std::lock_guard lock(mutex_);
    repos_[modelId].files.push_back({path, {}, generatedSize, listDigest});
}

// These pages replace the listing built from the added files. Downloads still look only at the
// added files.
void LoopbackModelHub::setRawListing(const std::string& modelId, std::vector<std::string> pages) {
    std::lock_guard lock(mutex_);
    repos_[modelId].rawPages = std::move(pages);
}

void LoopbackModelHub::setFault(const std::string& modelId, const std::string& path, HubFault fault, int times,
                                int goodFirst) {
    std::lock_guard lock(mutex_);
    faults_[modelId + "/" + path] = {fault, times, goodFirst};
}

// The port is bound at construction, so origin() is valid before the server listens. Call this
// once: a second call would save the hub's own address as the value to restore.
void LoopbackModelHub::start() {
    if (const char* old = std::getenv("HF_ENDPOINT"))
        previousEndpoint_ = old;
    ::setenv("HF_ENDPOINT", server_.origin().c_str(), 1);
    server_.start();
}

// Counts requests for unknown paths too, because serveFile() counts before it looks the file up.
int LoopbackModelHub::fileRequests(const std::string& modelId, const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = fileRequests_.find(modelId + "/" + path);
    return it == fileRequests_.end() ? 0 : it->second;
}

std::vector<std::string> LoopbackModelHub::authorizationHeaders() const {
    std::lock_guard lock(mutex_);
    return authorization_;
}

// In order of arrival, with an empty string for a request that had no Range header.
std::vector<std::string> LoopbackModelHub::rangeHeaders(const std::string& modelId, const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = rangeHeaders_.find(modelId + "/" + path);
    return it == rangeHeaders_.end() ? std::vector<std::string>{} : it->second;
}

// The byte depends on its offset alone, so any range can be produced without the bytes before it.
// Without the shift the low byte would repeat every 256 offsets, and a block written at the wrong
// place could go unnoticed. The multiplication wraps, which is defined for unsigned values.
char LoopbackModelHub::generatedByte(std::int64_t offset) {
    auto x = static_cast<std::uint64_t>(offset) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<char>(x & 0xFF);
}

// Builds a generated file whole in memory. An unknown file gives an empty string, the same as an
// empty file.
std::string LoopbackModelHub::contentOf(const std::string& modelId, const std::string& path) const {
    std::lock_guard lock(mutex_);
    const File* file = find(modelId, path);
    if (!file)
        return {};
    if (file->generatedSize < 0)
        return file->content;
    std::string out(static_cast<std::size_t>(file->generatedSize), '\0');
    for (std::int64_t i = 0; i < file->generatedSize; ++i)
        out[static_cast<std::size_t>(i)] = generatedByte(i);
    return out;
}

std::string LoopbackModelHub::digestOf(const File& file) {
    Digest hash;
    if (file.generatedSize < 0) {
        hash.update(file.content);
        return hash.hex();
    }
    std::string block;
    for (std::int64_t at = 0; at < file.generatedSize; at += static_cast<std::int64_t>(block.size())) {
        // Hashes in blocks of at most 1 MiB, so 2.5 MiB takes blocks of 1, 1 and 0.5. The loop
        // advances by the size set here.
        block.resize(static_cast<std::size_t>(std::min<std::int64_t>(1 << 20, file.generatedSize - at)));
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = generatedByte(at + static_cast<std::int64_t>(i));
        hash.update(block);
    }
    return hash.hex();
}

// An empty string means the file is unknown; an empty file still has a 64-character digest.
std::string LoopbackModelHub::sha256Of(const std::string& modelId, const std::string& path) const {
    std::lock_guard lock(mutex_);
    const File* file = find(modelId, path);
    return file ? digestOf(*file) : std::string();
}

// The pointer is good only while the caller holds mutex_, since adding a file may move the
// entries. With duplicate paths the first one added wins.
const LoopbackModelHub::File* LoopbackModelHub::find(const std::string& modelId, const std::string& path) const {
    const auto repo = repos_.find(modelId);
    if (repo == repos_.end())
        return nullptr;
    for (const auto& f : repo->second.files)
        if (f.path == path)
            return &f;
    return nullptr;
}

// Uses up one step of the fault's schedule: first goodFirst normal answers, then `times` faulty
// ones, then normal again. With times 2 and goodFirst 1, request 1 is good, 2 and 3 fail, and 4 is
// good. A negative count never runs out.
HubFault LoopbackModelHub::takeFault(const std::string& key) {
    const auto it = faults_.find(key);
    if (it == faults_.end() || it->second.remaining == 0)
        return HubFault::none;
    if (it->second.goodFirst > 0) {
        --it->second.goodFirst;
        return HubFault::none;
    }
    if (it->second.remaining > 0)
        --it->second.remaining;
    return it->second.fault;
}

void LoopbackModelHub::serveListing(const httplib::Request& req, httplib::Response& res) {
    ++listingRequests_;
    const std::string modelId = req.matches[1].str() + "/" + req.matches[2].str();
    // Pages count from 0. A missing cursor, or one that is not a number, leaves the first page.
    std::size_t page = 0;
    if (req.has_param("cursor")) {
        const auto cursor = req.get_param_value("cursor");
        std::from_chars(cursor.data(), cursor.data() + cursor.size(), page);
    }
    std::lock_guard lock(mutex_);
    authorization_.push_back(req.get_header_value("Authorization"));
    const auto repo = repos_.find(modelId);
    if (repo == repos_.end()) {
        res.status = 404;
        res.set_content("{\"error\":\"Repository not found\"}", "application/json");
        return;
    }
    std::size_t pageCount = 0;
    std::string body;
    if (repo->second.rawPages) {
        const auto& pages = *repo->second.rawPages;
        pageCount = pages.size();
        // A page past the end is an empty list, not an error.
        body = page < pages.size() ? pages[page] : "[]";
    } else {
        const auto& files = repo->second.files;
        // Rounds up: 5 files at 2 a page make (5 + 1) / 2 = 3 pages. No files still make one empty
        // page.
        pageCount = files.empty() ? 1 : (files.size() + pageSize_ - 1) / pageSize_;
        nlohmann::json entries = nlohmann::json::array();
        for (std::size_t i = page * pageSize_; i < files.size() && i < (page + 1) * pageSize_; ++i) {
            const File& f = files[i];
            nlohmann::json entry{{"type", "file"}, {"path", f.path}, {"size", f.size()}};
            if (f.listDigest) {
                entry["lfs"] = {{"size", f.size()}, {"oid", "sha256:" + digestOf(f)}};
            }
            entries.push_back(entry);
        }
        body = entries.dump();
    }
    // An override that is set but empty suppresses the Link header; any other is sent as it is on
    // every page, including the last.
    if (linkOverride_) {
        if (!linkOverride_->empty())
            res.set_header("Link", *linkOverride_);
    } else if (page + 1 < pageCount) {
        // The cursor names the next page: page 0 of 3 links to cursor 1, and page 2 has no link.
        res.set_header("Link", "<" + server_.origin() + "/api/models/" + modelId +
                                   "/tree/main?recursive=true&expand=true&cursor=" + std::to_string(page + 1) +
                                   ">; rel=\"next\"");
    }
    res.status = 200;
    res.set_content(body, "application/json");
}

void LoopbackModelHub::serveFile(const httplib::Request& req, httplib::Response& res) {
    const std::string modelId = req.matches[1].str() + "/" + req.matches[2].str();
    const std::string path = req.matches[3].str();
    const std::string key = modelId + "/" + path;
    const std::string range = req.get_header_value("Range");
    // Ranges are answered here, not by the server library.
    const_cast<httplib::Request&>(req).ranges.clear();

    HubFault fault = HubFault::none;
    File file;
    {
        std::lock_guard lock(mutex_);
        ++fileRequests_[key];
        rangeHeaders_[key].push_back(range);
        authorization_.push_back(req.get_header_value("Authorization"));
        const File* found = find(modelId, path);
        if (!found) {
            res.status = 404;
            return;
        }
        // Taken only for a file that exists, so requests for unknown paths do not use up the
        // fault's count.
        fault = takeFault(key);
        // Copied because the body is produced after the lock is released, when the stored entry
        // may have moved.
        file = *found;
    }
    if (fault == HubFault::notFound) {
        res.status = 404;
        return;
    }
    std::int64_t start = 0;
    std::int64_t end = file.size() - 1;
    bool ranged = false;
    // With ignoreRange the header is skipped and the whole file goes out with status 200.
    if (range.starts_with("bytes=") && fault != HubFault::ignoreRange) {
        const auto dash = range.find('-');
        std::from_chars(range.data() + 6, range.data() + dash, start);
        // An open range such as "bytes=100-" has nothing to parse here, so `end` keeps the last
        // byte. For a 150-byte file "bytes=100-199" is cut to 100-149, a length of 50.
        std::from_chars(range.data() + dash + 1, range.data() + range.size(), end);
        end = std::min(end, file.size() - 1);
        ranged = true;
    }
    // An empty file has end -1 and so length 0; a start past the end is also held at 0.
    const std::int64_t length = std::max<std::int64_t>(end - start + 1, 0);
    res.status = ranged ? 206 : 200;
    if (ranged)
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                            std::to_string(file.size()));
    // A short body announces one byte less than the range holds, so the transfer itself completes
    // and only the size is wrong.
    const std::int64_t sent = fault == HubFault::shortBody ? length - 1 : length;
    // Counted from the start of this response's body, not of the file; halfway through unless
    // faultOffset_ is set.
    const std::int64_t cutAt = faultOffset_.value_or(length / 2);
    // The provider runs after this handler has returned, so it captures its values by copy.
    res.set_content_provider(
        static_cast<std::size_t>(sent), "application/octet-stream",
        [this, file, start, sent, fault, cutAt](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            constexpr std::size_t block = 1 << 16;
            std::string buffer;
            for (std::int64_t at = static_cast<std::int64_t>(offset); at < sent;) {
                std::int64_t n = std::min<std::int64_t>(block, sent - at);
                // Sends exactly up to the cut, then fails. With 100000 bytes and cutAt 50000, the
                // first block shrinks from 65536 to 50000; the next pass gets n = 0 and ends the
                // response, after a wait if the fault is a stall.
                if ((fault == HubFault::cutConnection || fault == HubFault::stall) && at + n > cutAt) {
                    n = cutAt - at;
                    if (n <= 0) {
                        if (fault == HubFault::stall)
                            server_.waitForStop(std::chrono::seconds(20));
                        return false; // closes the connection
                    }
                }
                buffer.resize(static_cast<std::size_t>(n));
                for (std::int64_t i = 0; i < n; ++i) {
                    // Turns a position in the body into one in the file, so a range carries the
                    // same bytes as the full download.
                    const std::int64_t pos = start + at + i;
                    char c = file.generatedSize >= 0 ? generatedByte(pos)
                                                     : file.content[static_cast<std::size_t>(pos)];
                    // Inverting every bit keeps the length right while no byte matches, so only a
                    // check of the content can notice.
                    buffer[static_cast<std::size_t>(i)] = fault == HubFault::wrongContent ? static_cast<char>(~c) : c;
                }
                // A failed write means the client is gone, so the rest is not produced.
                if (!sink.write(buffer.data(), buffer.size()))
                    return false;
                at += n;
            }
            return true;
        });
}

} // namespace TestSupport
