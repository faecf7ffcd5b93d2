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

std::string sha256OfFile(const fs::path& path, bool followLinks) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) throwErrno("cannot open file", path);
    Platform::Sha256 hash;
    std::vector<char> buffer(4u << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            throwErrno("cannot read file", path, error);
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Platform::Sha256::hex(hash.finalize());
}

} // namespace Hushwright::UpdateFiles
