// Model cache layout, the offline weight check and the checks of remote names.
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "AudioCommon/Download/DownloadFiles.h"
#include "VoiceCore/Json.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace AudioCommon::HuggingFaceDownloader {

namespace fs = std::filesystem;

namespace {

using DownloadFiles::trimmedWhitespace;
using DownloadFiles::readWholeFile;

// Held during the disk probe too, so threads asking for the same folder probe it once. A negative
// answer is kept as well: weights put into a legacy folder after the first look go unnoticed until
// the process restarts.
std::mutex legacyProbeMutex;
std::map<std::string, bool> legacyCacheProbe;

bool isSafeNameCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Lets "." and ".." through, since dots are allowed characters; callers that build paths from
// pieces must refuse those two themselves.
bool isSafePiece(std::string_view piece) {
    if (piece.empty())
        return false;
    for (unsigned char c : piece)
        if (!isSafeNameCharacter(c))
            return false;
    return true;
}

// A blank value counts as unset; any other comes back as written, surrounding spaces included.
std::optional<std::string> usableVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || trimmedWhitespace(value).empty())
        return std::nullopt;
    return std::string(value);
}

// Does not follow links, so a dangling link counts as present. A path that cannot be examined
// counts as absent.
bool somethingAt(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// The path extension as the desktop counts it: after the last dot of the name,
// none for names that only begin with one.
std::string pathExtension(const fs::path& entry) {
    const std::string ext = entry.filename().extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

// Whether `inner` lies inside `outer` (both lexically normal, absolute or not alike).
bool lexicallyInside(const fs::path& inner, const fs::path& outer) {
    // The closing slash keeps siblings with a common prefix apart: "/cache/ab" is not inside
    // "/cache/a". A folder is not inside itself either.
    std::string root = outer.string();
    if (root.empty() || root.back() != '/')
        root += '/';
    return inner.string().starts_with(root);
}

} // namespace

// Written without the dot to match pathExtension, and compared with case.
const std::set<std::string>& weightFileExtensions() {
    static const std::set<std::string> extensions{"safetensors", "mlmodelc", "mlpackage"};
    return extensions;
}

// The two QWEN3 variables are taken even when relative, while XDG_CACHE_HOME and HOME must be
// absolute to count. An absolute cacheDirName would replace the root, as path joining does.
fs::path resolveBaseCacheDir(const std::string& cacheDirName) {
    fs::path root;
    if (auto value = usableVariable("QWEN3_CACHE_DIR")) {
        root = *value;
    } else if (auto other = usableVariable("QWEN3_ASR_CACHE_DIR")) {
        root = *other;
    } else {
        const char* xdg = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        if (xdg != nullptr && fs::path(xdg).is_absolute())
            root = xdg;
        else if (home != nullptr && fs::path(home).is_absolute())
            root = fs::path(home) / ".cache";
        else
            root = fs::temp_directory_path();
    }
    return root / cacheDirName;
}

// Turns an identifier into one folder name: "_x/y." becomes "_x_y." and, with dots and underscores
// trimmed from the ends, "x_y". If nothing is left the key is "model". Changing the result would
// lose sight of legacy folders that already exist.
std::string sanitizedCacheKey(const std::string& modelId) {
    std::string key;
    key.reserve(modelId.size());
    // Every byte outside ASCII belongs to some scalar; only its lead byte stands for it.
    for (unsigned char c : modelId) {
        if (c == '/')
            key += '_';
        else if (c < 0x80)
            key += isSafeNameCharacter(c) ? static_cast<char>(c) : '_';
        else if ((c & 0xC0) != 0x80)
            key += '_';
    }
    const auto first = key.find_first_not_of("._");
    if (first == std::string::npos)
        return "model";
    const auto last = key.find_last_not_of("._");
    key = key.substr(first, last - first + 1);
    if (key.empty() || key == "." || key == "..")
        return "model";
    return key;
}

// Requires exactly one slash, so "name" and "a/b/c" are refused, and "/name" fails on its empty
// owner. The result refers to the argument, so do not keep it beyond a temporary.
const std::string& validatedRepositoryId(const std::string& modelId) {
    const auto slash = modelId.find('/');
    if (slash == std::string::npos || modelId.find('/', slash + 1) != std::string::npos)
        throw DownloadError::invalidRemoteFileName(modelId);
    const std::string_view owner(modelId.data(), slash);
    const std::string_view name(modelId.data() + slash + 1, modelId.size() - slash - 1);
    for (auto part : {owner, name})
        if (!isSafePiece(part) || part == "." || part == "..")
            throw DownloadError::invalidRemoteFileName(modelId);
    return modelId;
}

fs::path getCacheDirectory(const std::string& modelId, const std::optional<fs::path>& basePath,
                           const std::string& cacheDirName) {
    validatedRepositoryId(modelId);
    const fs::path base = basePath ? *basePath : resolveBaseCacheDir(cacheDirName);
    const fs::path legacy = base / sanitizedCacheKey(modelId);
    bool populated = false;
    {
        std::lock_guard lock(legacyProbeMutex);
        const auto found = legacyCacheProbe.find(legacy.string());
        if (found != legacyCacheProbe.end()) {
            populated = found->second;
        } else {
            // This includes the shard check, so a legacy folder with an incomplete set of shards
            // is passed over for the new layout.
            populated = weightsExist(legacy);
            legacyCacheProbe.emplace(legacy.string(), populated);
        }
    }
    if (populated)
        return legacy;
    // The identifier's single slash makes two folder levels here, which is why it was validated
    // before any path was built. An existing folder is no error.
    const fs::path repository = base / "models" / modelId;
    fs::create_directories(repository);
    return repository;
}

// Goes by names in the top level of the folder, without opening weights or checking sizes. At
// least one weight entry must exist; an index, if it can be read, then demands each shard it
// names.
bool weightsExist(const fs::path& folder) {
    if (!somethingAt(folder))
        return false;
    bool hasWeight = false;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        AudioLog::download().debug("Could not list directory " + folder.string() + ": " + error.message());
    } else {
        // When increment fails it sets the error and moves the iterator to the end, so the loop
        // stops and the failure is logged below.
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (weightFileExtensions().contains(pathExtension(it->path()))) {
                hasWeight = true;
                break;
            }
        }
        if (error && !hasWeight)
            AudioLog::download().debug("Could not list directory " + folder.string() + ": " + error.message());
    }
    if (!hasWeight)
        return false;

    const fs::path index = folder / "model.safetensors.index.json";
    if (!somethingAt(index))
        return true;
    const auto text = readWholeFile(index);
    if (!text)
        return true;
    // Many tensors share a shard, so the set reduces the map to one disk look per file.
    std::set<std::string> shards;
    try {
        const auto json = VoiceCore::json::parse(*text);
        if (!json.is_object() || !json.contains("weight_map") || !json["weight_map"].is_object())
            return true;
        for (const auto& [tensor, shard] : json["weight_map"].items()) {
            if (!shard.is_string())
                return true;
            shards.insert(shard.get<std::string>());
        }
    } catch (const std::exception&) {
        return true; // an unreadable index does not refuse weights
    }
    // A single absent shard refuses the folder, so a download that broke off between shards does
    // not pass for a complete model.
    for (const auto& shard : shards) {
        if (!somethingAt(folder / shard)) {
            AudioLog::download().debug("weightsExist: missing shard " + shard + " in " + folder.string());
            return false;
        }
    }
    return true;
}

// Stricter than validatedRelativePath: it takes a single name and also refuses ".hidden" and
// "a..b", which that function accepts as pieces.
const std::string& validatedRemoteFileName(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.front() == '.' ||
        name.find("..") != std::string::npos || !isSafePiece(name))
        throw DownloadError::invalidRemoteFileName(name);
    return name;
}

// Checks the text between slashes piece by piece: "a/b.json" gives "a" and "b.json". A doubled or
// closing slash yields an empty piece and is refused.
std::string validatedRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/')
        throw DownloadError::invalidRemoteFileName(path);
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const std::string_view piece(path.data() + start,
                                     (slash == std::string::npos ? path.size() : slash) - start);
        if (!isSafePiece(piece) || piece == "." || piece == "..")
            throw DownloadError::invalidRemoteFileName(path);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return path;
}

fs::path validatedLocalPath(const fs::path& directory, const std::string& relativePath) {
    const std::string checked = validatedRelativePath(relativePath);
    const fs::path candidate = directory / checked;
    if (!lexicallyInside(candidate.lexically_normal(), directory.lexically_normal()))
        throw DownloadError::invalidRemoteFileName(relativePath);
    // The text is safe; links already on disk (a folder or the file itself) must
    // not lead elsewhere either.
    std::error_code error;
    // weakly_canonical resolves the parts that exist and keeps the rest as text, so a file not
    // downloaded yet can be checked too. The root is resolved the same way; otherwise a cache
    // folder reached through a link would refuse its own files.
    const fs::path realRoot = fs::weakly_canonical(fs::absolute(directory), error);
    if (error)
        throw DownloadError::invalidRemoteFileName(relativePath);
    const fs::path realCandidate = fs::weakly_canonical(fs::absolute(candidate), error);
    if (error || !lexicallyInside(realCandidate, realRoot))
        throw DownloadError::invalidRemoteFileName(relativePath);
    // Callers get the path as joined, not the resolved one, so it still begins with the directory
    // they passed.
    return candidate;
}

} // namespace AudioCommon::HuggingFaceDownloader
