/*
 * Creates, writes and names files for the update. New names carry a random UUID, and
 * writeAtomically() builds on createExclusive() and syncFolder() so that a reader finds either the
 * old file or the whole new one. standardized() works on the text of a path while resolved() asks
 * the file system; fileURL() standardizes before it encodes, and fromFileURL() undoes the
 * encoding.
 */
#include "Hushwright/Update/UpdateFiles.h"
#include "Hushwright/Update/FileErrors.h"

#include "Platform/BoundedFile.h"
#include "VoiceCore/Json.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Hushwright::UpdateFiles {

void Descriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Going back to -1 makes a second call, such as the destructor's, do nothing.
    fd_ = -1;
}

fs::path temporaryFolder() {
    fs::path base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') base = tmp;
    if (auto real = resolved(base)) return *real;
    return base;
}

std::string newUUID() { return VoiceCore::UUID::random().uuidString(); }

fs::path makePrivateFolder(const fs::path& parent, std::string_view prefix) {
    fs::path folder = parent / (std::string(prefix) + newUUID());
    // mkdir fails on a name that exists, so the folder returned is new.
    if (::mkdir(folder.c_str(), 0700) != 0) throwErrno("cannot create folder", folder);
    // The umask can only take bits away from 0700; make the mode exact anyway.
    ::chmod(folder.c_str(), 0700);
    return folder;
}

int createExclusive(const fs::path& path, int extraFlags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0600);
    if (fd < 0) throwErrno("cannot create file", path);
    return fd;
}

std::string readFile(const fs::path& path, std::size_t maximumBytes) {
    return Platform::readBoundedFile(path, maximumBytes);
}

void writeAtomically(const fs::path& path, std::string_view bytes) {
    // For ticket.json this is .ticket.json- plus a UUID in the same folder, which keeps the rename
    // within one file system.
    fs::path temporary = path.parent_path() / ("." + path.filename().string() + "-" + newUUID());
    int fd = createExclusive(temporary);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved now, because close and unlink may overwrite errno.
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throwErrno("cannot write file", path, error);
        }
        done += static_cast<std::size_t>(n);
    }
    // The bytes have to reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throwErrno("cannot write file", path, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throwErrno("cannot replace file", path, error);
    }
    syncFolder(path.parent_path());
}

void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

fs::path standardized(const fs::path& path) {
    fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    // With /w as the current folder, a/../b/ ends up as /w/b. The text alone decides, so links are
    // not looked at and the path need not exist.
    fs::path normal = absolute.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::optional<fs::path> resolved(const fs::path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return fs::path(buffer);
}

bool existsNoFollow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string fileURL(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, so that the shift below gives 0 to 15 for bytes above 127 too: é in UTF-8 is C3 A9
    // and becomes %C3%A9.
    for (unsigned char c : standardized(path).string()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<fs::path> fromFileURL(std::string_view url) {
    std::string_view rest;
    if (startsWith(url, "file:///")) rest = url.substr(7);
    else if (startsWith(url, "file://localhost/")) rest = url.substr(16);
    else return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        // A bare ? or # would begin a query or fragment; in a file name fileURL() writes them as
        // %3F and %23.
        if (c == '?' || c == '#') return std::nullopt;
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        auto digit = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
        };
        int hi = digit(rest[i + 1]), lo = digit(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        char decoded = static_cast<char>(hi * 16 + lo);
        // A zero byte would end the path early in system calls.
        if (decoded == '\0') return std::nullopt;
        out.push_back(decoded);
        i += 2;
    }
    return fs::path(out);
}

std::string pathExtension(const fs::path& path) {
    std::string name = standardized(path).filename().string();
    auto dot = name.rfind('.');
    // X.tar.gz gives gz; .app and names without a dot give an empty string.
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

} // namespace Hushwright::UpdateFiles
