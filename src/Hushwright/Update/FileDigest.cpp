/*
 * Both functions share one read loop: sha256OfFile opens and closes its own descriptor, while
 * sha256OfDescriptor leaves the caller's open.
 */
#include "Hushwright/Update/FileDigest.h"
#include "Hushwright/Update/FileErrors.h"

#include "Platform/Sha256.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Hushwright::UpdateFiles {

// Hashing starts at the descriptor's current offset, so a whole-file digest needs one not read
// from yet.
std::string sha256OfDescriptor(int fd, const fs::path& path) {
    Platform::Sha256 hash;
    std::vector<char> buffer(4u << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("cannot read file", path);
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return Platform::Sha256::hex(hash.finalize());
}

std::string sha256OfFile(const fs::path& path, bool followLinks) {
    // Without followLinks, a link as the last name makes the open fail; links in parent folders
    // are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) throwErrno("cannot open file", path);
    try {
        std::string digest = sha256OfDescriptor(fd, path);
        ::close(fd);
        return digest;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

} // namespace Hushwright::UpdateFiles
