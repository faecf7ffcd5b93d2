#pragma once
// A model repository host on a loopback HTTPS server for downloader tests: the
// paged tree listing and file downloads with byte ranges, with faults that a
// test switches on per file.
//
//   TestSupport::LoopbackModelHub hub;
//   hub.addFile("owner/name", "config.json", "{}");
//   hub.start();   // sets HF_ENDPOINT; trust hub.server().caBundle() in the client
//   HuggingFaceDownloader::downloadFiles("owner/name", folder, {"config.json"}, false);
//
// Handlers run on the server's threads; every member may be called from any thread.

#include "support/LoopbackHttpsServer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

enum class HubFault {
    none,
    ignoreRange,     // answer a ranged request with 200 and the whole file
    shortBody,       // one byte fewer than asked (the status and length still claim the full range)
    cutConnection,   // send half of the answer, then close the connection
    wrongContent,    // the right length with other bytes
    stall,           // send half of the answer, then nothing until the server stops
    notFound,        // answer 404
};

class LoopbackModelHub {
public:
    LoopbackModelHub();
    // The same host on plain http.
    explicit LoopbackModelHub(LoopbackHttpsServer::PlainHttp);
    ~LoopbackModelHub();

    // A file served from memory, or one of `generatedSize` bytes made on the fly
    // (generatedByte) so that large files take no memory.
    void addFile(const std::string& modelId, const std::string& path, std::string content, bool listDigest = true);
    void addGeneratedFile(const std::string& modelId, const std::string& path, std::int64_t generatedSize,
                          bool listDigest = true);
    // Replaces the tree listing of a repository with these raw pages (each a body);
    // page i links to page i + 1 unless `linkOverride` says otherwise.
    void setRawListing(const std::string& modelId, std::vector<std::string> pages);
    void setPageSize(std::size_t entriesPerPage) { pageSize_ = entriesPerPage; }
    void setLinkOverride(std::optional<std::string> link) { linkOverride_ = std::move(link); }

    // `times` faulty answers for this file (then it behaves), after `goodFirst`
    // good ones; -1 times means always.
    void setFault(const std::string& modelId, const std::string& path, HubFault fault, int times = -1,
                  int goodFirst = 0);
    // Bytes sent before a cut or a stall (default: half of the answer).
    void setFaultOffset(std::optional<std::int64_t> bytes) { faultOffset_ = bytes; }

    void start();
    std::string endpoint() const { return server_.origin(); }
    LoopbackHttpsServer& server() { return server_; }

    int fileRequests(const std::string& modelId, const std::string& path) const;
    int listingRequests() const { return listingRequests_; }
    std::vector<std::string> authorizationHeaders() const;
    std::vector<std::string> rangeHeaders(const std::string& modelId, const std::string& path) const;

    static char generatedByte(std::int64_t offset);
    // The content of a file as served (generated files are built whole here).
    std::string contentOf(const std::string& modelId, const std::string& path) const;
    std::string sha256Of(const std::string& modelId, const std::string& path) const;

private:
    struct File {
        std::string path;
        std::string content;
        std::int64_t generatedSize = -1;
        bool listDigest = true;
        std::int64_t size() const { return generatedSize >= 0 ? generatedSize : static_cast<std::int64_t>(content.size()); }
    };
    struct Repo {
        std::vector<File> files;
        std::optional<std::vector<std::string>> rawPages;
    };
    struct Fault {
        HubFault fault = HubFault::none;
        int remaining = 0;
        int goodFirst = 0;
    };

    void addRoutes();
    void serveListing(const httplib::Request& req, httplib::Response& res);
    void serveFile(const httplib::Request& req, httplib::Response& res);
    static std::string digestOf(const File& file);
    const File* find(const std::string& modelId, const std::string& path) const;
    HubFault takeFault(const std::string& key);

    LoopbackHttpsServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Repo> repos_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, int> fileRequests_;
    std::map<std::string, std::vector<std::string>> rangeHeaders_;
    std::vector<std::string> authorization_;
    std::atomic<int> listingRequests_{0};
    std::size_t pageSize_ = 1000;
    std::optional<std::string> linkOverride_;
    std::optional<std::int64_t> faultOffset_;
    std::optional<std::string> previousEndpoint_;
};

} // namespace TestSupport
