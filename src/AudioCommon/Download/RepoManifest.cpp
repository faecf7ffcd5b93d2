// The paged repository listing, selection by glob, the shard index and the
// local digests and tensor names.
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Sha256.h"
#include "VoiceCore/Json.h"

#include <cmath>
#include <cstdio>
#include <fnmatch.h>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

namespace AudioCommon {

namespace fs = std::filesystem;

namespace {

// The sum can only overflow when both operands have the same sign, so the sign of b alone tells
// which limit to return. Adding 1 to the largest int64 gives the largest int64 again instead of
// wrapping to a negative number.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// Reads a JSON number as a signed 64-bit integer. Unsigned values above the signed range are
// clamped to its maximum, fractions are cut towards zero (12.9 gives 12), and strings, booleans
// and null give nullopt, so callers can tell a missing number from a zero.
std::optional<std::int64_t> jsonInteger(const VoiceCore::JsonValue& value) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // Casting a double outside the int64 range is undefined. 2^63 is about 9.223e18, so the
        // 9.2e18 bound keeps the cast valid on both sides, and isfinite turns away infinity and
        // NaN.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Text made of nothing but spaces and tabs gives an empty string. Other whitespace, such as line
// breaks, stays in place.
std::string trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The parts are views into `text`, so they must not outlive it. Empty parts are dropped: "a,,b,"
// gives "a" and "b".
std::vector<std::string_view> nonEmptyParts(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // A trailing separator leaves start equal to size; that last pass finds nothing, adds nothing
    // and breaks out.
    while (start <= text.size()) {
        const auto next = text.find(separator, start);
        const auto end = next == std::string_view::npos ? text.size() : next;
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        if (next == std::string_view::npos)
            break;
        start = next + 1;
    }
    return parts;
}

// The distinct shard names of an index, or nothing when it is unusable.
std::optional<std::set<std::string>> indexShards(std::string_view indexData, std::set<std::string>* tensors = nullptr) {
    try {
        const auto json = VoiceCore::json::parse(indexData);
        if (!json.is_object() || !json.contains("weight_map") || !json["weight_map"].is_object())
            return std::nullopt;
        std::set<std::string> shards;
        // Several tensors usually share a shard, and the set folds the repeats. One value that is
        // not a string rejects the whole index; `tensors` may then already hold some names, so a
        // caller must check the result before using it.
        for (const auto& [tensor, shard] : json["weight_map"].items()) {
            if (!shard.is_string())
                return std::nullopt;
            shards.insert(shard.get<std::string>());
            if (tensors)
                tensors->insert(tensor);
        }
        return shards;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Lets unique_ptr own a FILE, so early returns and exceptions still close it. unique_ptr does not
// call the deleter for a null pointer, so a failed fopen needs no special case here.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

// No globs means no filter, so the whole listing is returned. Otherwise the files keep their
// listing order.
std::vector<RepoFile> RepoManifest::matching(const std::vector<std::string>& globs) const {
    if (globs.empty())
        return files;
    std::vector<RepoFile> out;
    for (const auto& f : files) {
        for (const auto& g : globs) {
            if (HuggingFaceDownloader::globMatches(g, f.path)) {
                out.push_back(f);
                // One match is enough; without the break, a file matched by two globs would be
                // returned twice.
                break;
            }
        }
    }
    return out;
}

// The pointer refers to an element of `files`, so it is valid only until that vector is changed or
// the manifest goes away. An unlisted path gives nullptr.
const RepoFile* RepoManifest::file(std::string_view path) const {
    for (const auto& f : files)
        if (f.path == path)
            return &f;
    return nullptr;
}

// Files whose listing gave no usable size count as 0, so the total can be lower than the real one.
// Huge sizes stop at the int64 limit.
std::int64_t RepoManifest::totalBytes() const {
    std::int64_t total = 0;
    for (const auto& f : files)
        total = saturatingAdd(total, f.size);
    return total;
}

namespace HuggingFaceDownloader {

// With no flags set, fnmatch lets `*` match a slash too, so "*.json" selects both "config.json"
// and "sub/config.json".
bool globMatches(const std::string& pattern, const std::string& path) {
    return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// Damage to the page as a whole (broken JSON, not an array, an entry that is not an object)
// throws, while a well-formed entry that is no file or has no path is only skipped.
std::vector<RepoFile> parseTreePage(std::string_view data, const std::string& modelId) {
    VoiceCore::JsonValue json;
    try {
        json = VoiceCore::json::parse(data);
    } catch (const std::exception&) {
        throw DownloadError::failedToDownload(modelId + ": malformed tree listing");
    }
    if (!json.is_array())
        throw DownloadError::failedToDownload(modelId + ": malformed tree listing");
    for (const auto& entry : json)
        if (!entry.is_object())
            throw DownloadError::failedToDownload(modelId + ": malformed tree listing");

    std::vector<RepoFile> files;
    for (const auto& entry : json) {
        const auto type = entry.find("type");
        if (type == entry.end() || !type->is_string() || type->get<std::string>() != "file")
            continue;
        const auto path = entry.find("path");
        if (path == entry.end() || !path->is_string() || path->get<std::string>().empty())
            continue;
        RepoFile file{path->get<std::string>(), 0, std::nullopt};
        const VoiceCore::JsonValue* lfs = nullptr;
        if (const auto l = entry.find("lfs"); l != entry.end() && l->is_object())
            lfs = &*l;
        // The size in the "lfs" object wins. The entry's own "size" is used when that one is
        // absent or not a number, and 0 when neither can be read.
        std::optional<std::int64_t> size;
        if (lfs)
            if (const auto s = lfs->find("size"); s != lfs->end())
                size = jsonInteger(*s);
        if (!size)
            if (const auto s = entry.find("size"); s != entry.end())
                size = jsonInteger(*s);
        file.size = size.value_or(0);
        if (lfs) {
            if (const auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string()) {
                std::string digest = oid->get<std::string>();
                // The digest may carry a "sha256:" prefix, which is 7 characters long. What
                // remains must be 64 characters, the length of a SHA-256 in hex, or `sha256` stays
                // unset; letters are lowered so that digests have a single spelling.
                if (digest.starts_with("sha256:"))
                    digest.erase(0, 7);
                if (digest.size() == 64) {
                    for (auto& c : digest)
                        if (c >= 'A' && c <= 'Z')
                            c = static_cast<char>(c - 'A' + 'a');
                    file.sha256 = digest;
                }
            }
        }
        files.push_back(std::move(file));
    }
    return files;
}

// Picks the target of the "next" entry from a Link header: `<U>; rel="next"` gives U. The first
// piece of an entry is the target and the others are parameters, so an entry without parameters
// cannot qualify. With no usable entry the result is nullopt, which fetchManifest takes as the
// last page.
std::optional<std::string> nextPageURL(std::string_view linkHeader) {
    for (const auto part : nonEmptyParts(linkHeader, ',')) {
        const auto pieces = nonEmptyParts(part, ';');
        if (pieces.size() < 2)
            continue;
        bool next = false;
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            const std::string p = trimmedSpacesAndTabs(pieces[i]);
            if (p == "rel=\"next\"" || p == "rel=next")
                next = true;
        }
        if (!next)
            continue;
        const std::string target = trimmedSpacesAndTabs(pieces[0]);
        if (target.size() < 2 || target.front() != '<' || target.back() != '>')
            continue;
        std::string url = target.substr(1, target.size() - 2);
        // A next link without a recognisable origin ends the search, whereas one without angle
        // brackets is passed over.
        if (Platform::httpOrigin(url).empty())
            return std::nullopt;
        return url;
    }
    return std::nullopt;
}

// Follows the listing page by page and returns only when a page names no successor. A bad status,
// a malformed page or a rejected link throws, so a caller never receives part of a listing.
RepoManifest fetchManifest(const std::string& modelId, const std::string& revision, std::stop_token stop) {
    validatedRepositoryId(modelId);
    std::string base = std::string(resolvedEndpoint().value_or(std::string(defaultEndpoint)));
    while (!base.empty() && base.front() == '/')
        base.erase(0, 1);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string url = base + "/api/models/" + modelId + "/tree/" + percentEncodedPath(revision) +
                      "?recursive=true&expand=true";
    // Taken once from the first URL and kept as the reference that later page links are compared
    // with.
    const std::string origin = Platform::httpOrigin(url);
    if (origin.empty())
        throw DownloadError::failedToDownload(modelId + ": invalid tree URL");

    // A path that turns up again on a later page is ignored; the first entry wins.
    std::set<std::string> seen;
    RepoManifest manifest{modelId, revision, {}};
    int pagesFollowed = 0;
    for (;;) {
        HubRequest request{.url = url, .timeout = std::chrono::seconds(30)};
        applyHubAuth(request);
        const auto result = hubData(request, stop);
        const long status = result.response.status;
        if (status < 200 || status > 299)
            throw DownloadError::failedToDownload(modelId + ": tree listing HTTP " + std::to_string(status));
        for (auto& file : parseTreePage(result.body, modelId))
            if (seen.insert(file.path).second)
                manifest.files.push_back(std::move(file));

        const auto link = headerString(result.response, "Link");
        const auto next = link ? nextPageURL(*link) : std::nullopt;
        if (!next)
            return manifest;
        // pagesFollowed counts the links taken, one fewer than the pages fetched. With a limit of
        // 3, the third page is read while the count is 2, and a further link on it throws.
        if (pagesFollowed == maximumListingPages - 1)
            throw DownloadError::failedToDownload(modelId + ": tree listing exceeded " +
                                                  std::to_string(maximumListingPages) + " pages");
        // The token and the listing stay with the configured host.
        if (Platform::httpOrigin(*next) != origin)
            throw DownloadError::failedToDownload(modelId + ": tree listing links to another host: " + *next);
        ++pagesFollowed;
        url = *next;
    }
}

// The index is optional, so a failed request or a status outside 200 to 299 is logged and becomes
// nullopt instead of an error. A manifest that does not list the index avoids the request
// altogether.
std::optional<std::string> fetchShardIndex(const std::string& modelId, const RepoManifest& manifest,
                                           std::stop_token stop) {
    if (!manifest.file("model.safetensors.index.json"))
        return std::nullopt;
    std::string url;
    try {
        url = resolveURL(modelId, "model.safetensors.index.json");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    try {
        HubRequest request{.url = url, .timeout = std::chrono::seconds(30)};
        applyHubAuth(request);
        auto result = hubData(request, stop);
        if (result.response.status >= 200 && result.response.status <= 299)
            return std::move(result.body);
    } catch (const std::exception&) {
    }
    AudioLog::download().debug("Could not fetch shard index for " + modelId);
    return std::nullopt;
}

// Only .safetensors files are filtered; configuration and other files always pass. If the index
// names a-1.safetensors and a-2.safetensors, a listed model.safetensors is dropped. An index that
// is unusable or names no shards leaves the list as it was. Shard names are compared with the full
// repository path.
std::vector<RepoFile> applyingShardIndex(const std::vector<RepoFile>& files, std::string_view indexData) {
    const auto shards = indexShards(indexData);
    if (!shards || shards->empty())
        return files;
    std::vector<RepoFile> out;
    for (const auto& f : files)
        if (!f.path.ends_with(".safetensors") || shards->contains(f.path))
            out.push_back(f);
    return out;
}

// Hashes in blocks of 4 MiB, so memory use does not grow with the size of the file. A file that
// cannot be opened gives nullopt.
std::optional<std::string> fileSHA256(const fs::path& file) {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
    if (!in)
        return std::nullopt;
    Platform::Sha256 hash;
    std::vector<char> buffer(4'194'304);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0)
            break;
        hash.update(buffer.data(), n);
    }
    return Platform::Sha256::hex(hash.finalize());
}

// Reads only the head of the file: an 8-byte length, then a JSON object of that many bytes whose
// keys are the tensor names. The tensor data itself is never loaded.
std::optional<std::set<std::string>> safetensorsTensorNames(const fs::path& file) {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
    if (!in)
        return std::nullopt;
    unsigned char lengthBytes[8];
    if (std::fread(lengthBytes, 1, 8, in.get()) != 8)
        return std::nullopt;
    std::uint64_t n = 0;
    // The length is little-endian, so the bytes are taken from the last to the first, whatever the
    // host's byte order. Bytes 10 01 followed by six zeros (in hex) give 0x110, which is 272.
    for (int i = 7; i >= 0; --i)
        n = (n << 8) | lengthBytes[i];
    // The length comes from the file, so it is limited to 128 MiB before it decides the size of an
    // allocation.
    if (n == 0 || n > 134'217'728)
        return std::nullopt;
    std::string header(static_cast<std::size_t>(n), '\0');
    if (std::fread(header.data(), 1, header.size(), in.get()) != header.size())
        return std::nullopt;
    try {
        const auto json = VoiceCore::json::parse(header);
        if (!json.is_object())
            return std::nullopt;
        std::set<std::string> names;
        for (const auto& [key, value] : json.items())
            if (key != "__metadata__")
                names.insert(key);
        return names;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Deletes model.safetensors only when the index names other shards, each of them is present in the
// folder, and every tensor in the file is also in the index. Any doubt leaves the file alone.
void removeRedundantConsolidatedWeights(const fs::path& folder, std::string_view indexData) {
    std::set<std::string> indexedTensors;
    const auto shards = indexShards(indexData, &indexedTensors);
    // If the index lists model.safetensors itself, the file is one of the shards and must stay.
    if (!shards || shards->empty() || shards->contains("model.safetensors"))
        return;
    const fs::path consolidated = folder / "model.safetensors";
    std::error_code error;
    if (!fs::exists(fs::symlink_status(consolidated, error)))
        return;
    for (const auto& shard : *shards)
        if (!fs::exists(fs::symlink_status(folder / shard, error)))
            return;
    const auto names = safetensorsTensorNames(consolidated);
    // An unreadable header or one without tensors proves nothing, so it counts as not covered.
    // Tensors a and b are covered by an index of a, b and c; a and d are not. Only names are
    // compared.
    bool covered = names && !names->empty();
    if (covered)
        for (const auto& name : *names)
            if (!indexedTensors.contains(name))
                covered = false;
    if (!covered) {
        AudioLog::download().debug("Leaving model.safetensors in " + folder.string() + ": not provably redundant");
        return;
    }
    if (fs::remove(consolidated, error) && !error)
        AudioLog::download().notice("Removed redundant model.safetensors from " + folder.string() +
                                    ": its tensors are all supplied by the indexed shards");
    else
        AudioLog::download().debug("Could not remove " + consolidated.string() + ": " + error.message());
}

} // namespace HuggingFaceDownloader

} // namespace AudioCommon
