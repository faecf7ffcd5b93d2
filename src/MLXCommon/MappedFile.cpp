/*
 * Opens the path, checks through the descriptor that it names a regular file, and maps all of it.
 * The descriptor closes when the constructor ends, by return or by throw, while the mapping stays
 * until the destructor unmaps it.
 */
#include "MLXCommon/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace MLXCommon {

MappedFile::MappedFile(const std::filesystem::path& path, Access access) {
    const auto fail = [&](int error, const char* what) {
        // Takes the error by value, so errno is read before building the message can change it.
        return std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
    };
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } const file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw fail(errno, "cannot open");
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) throw fail(errno, "cannot read");
    if (!S_ISREG(info.st_mode)) throw fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "cannot read");
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero; the null address kept here makes the destructor skip munmap.
    if (size == 0) return;
    // Read-only, so the pages stay the page cache's: only what is read is ever paged in.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (address == MAP_FAILED) throw fail(errno, "cannot map");
    if (access == Access::random) (void)::madvise(address, size, MADV_RANDOM);
    address_ = address;
    size_ = size;
}

MappedFile::~MappedFile() {
    if (address_) ::munmap(address_, size_);
}

} // namespace MLXCommon
