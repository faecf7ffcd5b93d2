#pragma once
// File-system pieces the self-update shares: private temporary names, file URLs,
// exclusive and atomic writes, path forms. Internal to the update services.
//
//   auto folder = UpdateFiles::makePrivateFolder(UpdateFiles::temporaryFolder(), "pamuli-update-");
//   UpdateFiles::writeAtomically(folder / "ticket.json", text);
//
// Pure functions over the file system; safe on any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Hushwright::UpdateFiles {

// The user's temporary folder ($TMPDIR when absolute, else /tmp), links resolved.
std::filesystem::path temporaryFolder();

// A fresh random UUID in its upper-case text form.
std::string newUUID();

// An open descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_;
};

// Creates prefix + UUID inside `parent`, mode 0700, without intermediate folders.
// Throws std::filesystem::filesystem_error as the system reports it.
std::filesystem::path makePrivateFolder(const std::filesystem::path& parent, std::string_view prefix);

// Creates `path` with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, and returns its open
// descriptor; throws filesystem_error when it exists or cannot be made.
int createExclusive(const std::filesystem::path& path, int extraFlags = 0);

// Largest files of each kind the update reads from folders others may write to.
inline constexpr std::size_t largestInfoFile = 64 * 1024;
inline constexpr std::size_t largestTicket = 64 * 1024;
inline constexpr std::size_t largestManifest = 64 * 1024;
inline constexpr std::size_t largestToolOutput = 16 * 1024 * 1024;

// Whole file as bytes: a regular file (no final link, no FIFO or device) of at most
// maximumBytes (Platform::readBoundedFile). Throws filesystem_error.
std::string readFile(const std::filesystem::path& path, std::size_t maximumBytes);

// Writes beside the file (exclusive 0600 temporary), syncs, renames over it.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes);

// fsync of a folder, so that a rename in it reaches the disk. Errors are ignored.
void syncFolder(const std::filesystem::path& folder);

// Lexical standard form: absolute, no "." or "..", no trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path);

// All links resolved (realpath); nullopt when that fails.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path);

// Whether anything (a dangling link included) exists at `path`.
bool existsNoFollow(const std::filesystem::path& path);

// "file://" + percent-encoded absolute path, and back. fromFileURL gives nullopt for
// anything but an absolute file URL without a host (or with "localhost").
std::string fileURL(const std::filesystem::path& path);
std::optional<std::filesystem::path> fromFileURL(std::string_view url);

// The extension of the last component without the dot ("app" for "X.app").
std::string pathExtension(const std::filesystem::path& path);

bool startsWith(std::string_view text, std::string_view prefix);

} // namespace Hushwright::UpdateFiles
