#pragma once
// The remote half of the self-update: the update server's manifest, the release
// archive's download, its size and digest check and its safe unpacking.
//
//   auto manifest = AppUpdateFetcher::newerManifest(AppVersion, AppBuild);
//   if (manifest) auto fetched = AppUpdateFetcher::fetchArchive(*manifest, onFraction, stop);
//   // fetched.app is the one .app in the archive; the caller deletes fetched.workspace.
//
// Every operation blocks; run it off the main thread. Progress callbacks arrive on
// the calling thread. No shared mutable state: several fetches may run at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace Hushwright::AppUpdateFetcher {

struct Manifest {
    std::string version;
    std::string build;
    std::string url;
    std::string sha256;
    std::int64_t size = 0;
    std::optional<std::string> notes;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Strict decoding: missing or mistyped keys, and a "url" that is no absolute URL,
// throw VoiceCore::JsonDecodingError (not Failure). Unknown keys are ignored.
Manifest decodeManifest(std::string_view json);
std::string encodeManifest(const Manifest& manifest); // leaves "notes" out when absent

struct Fetched {
    std::filesystem::path app;
    std::filesystem::path workspace;
    // Keeps the workspace marked as in use while any copy of this value lives;
    // empty for a workspace the caller made itself.
    std::shared_ptr<const int> hold{};
};

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

inline constexpr std::string_view malformedMessage = "更新情報の形式が正しくありません。";
inline constexpr std::string_view wrongServerMessage = "更新サーバーの場所が正しくありません。";
inline constexpr std::string_view noResponseMessage = "更新サーバーから応答がありません。";
inline constexpr std::string_view badSizeMessage = "更新ファイルの大きさが正しくありません。";
inline constexpr std::string_view sizeMismatchMessage = "更新ファイルの大きさが更新情報と一致しません。";
inline constexpr std::string_view digestMismatchMessage = "更新ファイルの内容が更新情報と一致しません。";
inline constexpr std::string_view badContentMessage = "更新ファイルの中身が正しくありません。";

// "https://host[:port]" of the update server: the build's setting (HUSHWRIGHT_UPDATE_BASE).
std::string updateBase();
// Tests point the update at a loopback server and trust its certificate authority
// (a PEM file). No environment variable reaches this; the application never calls it.
void setUpdateServer(std::string base, std::string caBundle);
std::string manifestURL(); // updateBase() + "/api/latest.json"

// Throws Failure, a Platform::HttpError, a JsonDecodingError or a file-system error.
Manifest fetchManifest(std::stop_token stop = {});

// A manifest newer than the given version and build, or nothing when the server's
// release is not newer; one retry after retryDelay when the first attempt fails.
// A second failure is thrown: a server that could not be asked is no "up to date".
std::optional<Manifest> newerManifest(std::string_view version, std::string_view build,
                                      std::chrono::milliseconds retryDelay = std::chrono::seconds(2),
                                      std::stop_token stop = {});

// Validates, downloads into a fresh private workspace ("pamuli-update-" + UUID in the
// temporary folder) and unpacks. On failure the workspace is removed; workspaces
// left by fetches whose process ended midway are removed first.
inline constexpr const char* workspacePrefix = "pamuli-update-";
Fetched fetchArchive(const Manifest& manifest, const std::function<void(double)>& progress = {},
                     std::stop_token stop = {});

// Size, then digest, then unpacking into workspace/"unpacked"; returns its one top-level .app.
Fetched verifyAndUnpack(const Manifest& manifest, const std::filesystem::path& archive,
                        const std::filesystem::path& workspace);

void validate(const Manifest& manifest); // throws Failure(malformedMessage)

// Removes the folder's workspaces of this user that no living fetch holds.
void removeAbandonedWorkspaces(const std::filesystem::path& folder);

// Downloads url to destination, refusing anything above maximumBytes. At most
// maximumBytes + 1 bytes reach the disk.
void download(const std::string& url, const std::filesystem::path& destination, std::int64_t maximumBytes,
              const std::function<void(double)>& progress = {}, std::stop_token stop = {});

// Unpacks a zip archive into destination (created if needed). Refuses with
// Failure(badContentMessage) absolute paths, "..", hard links, device files, FIFOs,
// sockets, modes with group or other write, setuid, setgid or sticky bits, links
// that leave their top-level .app or pass through another link, paths deeper than
// maxPathDepth or longer than maxPathBytes, more than maxUnpackedBytes, and more
// than maxEntries entries and implied folders together, and any archive it cannot
// read. Each top-level .app folder gets mode 0755 and its signature.json 0644
// (neither is covered by the signature).
inline constexpr std::uint64_t maxUnpackedBytes = 4ull << 30;
inline constexpr std::size_t maxEntries = 100000;
inline constexpr std::size_t maxPathDepth = 64;
inline constexpr std::size_t maxPathBytes = 1024;
void unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& destination);

} // namespace Hushwright::AppUpdateFetcher
