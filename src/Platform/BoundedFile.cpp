/*
 * Opens a file, checks its type and size on the open descriptor, then reads it in 64 KiB pieces
 * under a byte cap. Checking the descriptor rather than the path ties the answers to the very file
 * that is read.
 */
#include "Platform/BoundedFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Platform {

namespace {

[[noreturn]] void refuse(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes the file on each way out, including the exceptions refuse() throws.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

std::string readBoundedFile(const std::filesystem::path& path, std::size_t maximumBytes) {
    // AT_FDCWD resolves a relative path against the current directory.
    return readBoundedFileAt(AT_FDCWD, path, maximumBytes);
}

std::string readBoundedFileAt(int folderFd, const std::filesystem::path& path, std::size_t maximumBytes) {
    // O_NONBLOCK: opening a FIFO must return at once so that fstat can refuse it.
    Descriptor file{::openat(folderFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) refuse("cannot open file", path, errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) refuse("cannot read file", path, errno);
    if (!S_ISREG(info.st_mode)) refuse("not a regular file", path, EINVAL);
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maximumBytes)
        refuse("file too large", path, EFBIG);

    std::string out;
    // st_size only sizes the reservation; the loop reads until end of file, whatever fstat said.
    out.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    // A file that grows after fstat is read to one buffer past the cap at most.
    while (out.size() <= maximumBytes) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse("cannot read file", path, errno);
        // A file of exactly maximumBytes needs one more pass to reach this end, hence the <=
        // above.
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    refuse("file too large", path, EFBIG);
}

} // namespace Platform
