#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/UpdateFiles.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Hushwright::AppUpdateFetcher {

namespace {

[[noreturn]] void refuse() { throw Failure(std::string(badContentMessage)); }

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Relative path components; refuses absolute paths, "..", and empty names.
std::vector<std::string> components(std::string_view path) {
    if (path.empty() || path.front() == '/') refuse();
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string part(path.substr(start, end - start));
        if (part == "..") refuse();
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty()) refuse();
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// Whether a link at `parts` with this target stays strictly inside its top-level .app.
bool linkStaysInside(const std::vector<std::string>& parts, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    if (parts.size() < 2 || UpdateFiles::pathExtension(parts.front()) != "app") return false;
    std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        std::string part(target.substr(start, end - start));
        if (part == "..") {
            if (resolved.size() <= 1) return false;
            resolved.pop_back();
        } else if (!part.empty() && part != ".") {
            resolved.push_back(part);
        }
        start = end + 1;
    }
    return resolved.size() >= 2;
}

class Extractor {
public:
    explicit Extractor(fs::path root) : root_(std::move(root)) {}

    void directory(const std::vector<std::string>& parts, mode_t mode) {
        ensureParents(parts);
        makeFolder(join(parts, parts.size()));
        modes_.emplace_back(join(parts, parts.size()), mode == 0 ? 0755 : mode);
    }

    int file(const std::vector<std::string>& parts, mode_t mode) {
        ensureParents(parts);
        fs::path path = root_ / join(parts, parts.size());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) refuse(); // a second entry of the same name, or a name taken by a folder
        ::fchmod(fd, mode == 0 ? 0644 : mode);
        return fd;
    }

    void link(const std::vector<std::string>& parts, const std::string& target) {
        ensureParents(parts);
        std::string rel = join(parts, parts.size());
        if (::symlink(target.c_str(), (root_ / rel).c_str()) != 0) refuse();
        links_.insert(rel);
    }

    // Folders get their own modes last, deepest first, so that a read-only
    // folder does not stop its contents from being written.
    void finish() {
        for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) ::chmod((root_ / it->first).c_str(), it->second);
    }

private:
    void makeFolder(const std::string& rel) {
        fs::path path = root_ / rel;
        if (::mkdir(path.c_str(), 0700) == 0) return;
        struct stat st {};
        if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) refuse();
    }

    // No entry may be written through a link the archive made.
    void ensureParents(const std::vector<std::string>& parts) {
        for (std::size_t i = 1; i < parts.size(); ++i) {
            std::string rel = join(parts, i);
            if (links_.count(rel)) refuse();
            if (!made_.count(rel)) {
                makeFolder(rel);
                made_.insert(rel);
            }
        }
        if (links_.count(join(parts, parts.size()))) refuse();
    }

    fs::path root_;
    std::set<std::string> links_;
    std::set<std::string> made_;
    std::vector<std::pair<std::string, mode_t>> modes_;
};

} // namespace

void unpackArchive(const fs::path& archivePath, const fs::path& destination) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) throw std::bad_alloc();
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 20) != ARCHIVE_OK)
        throw std::runtime_error("cannot open the archive: " + std::string(archive_error_string(reader.get())));

    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) throw fs::filesystem_error("cannot create folder", destination, ec);
    ::chmod(destination.c_str(), 0700);

    Extractor extractor(destination);
    std::size_t entries = 0;
    std::uint64_t total = 0;
    std::vector<char> buffer(1 << 20);
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            throw std::runtime_error("cannot read the archive: " + std::string(archive_error_string(reader.get())));
        if (++entries > maxEntries) refuse();
        const char* name = archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
        if (name == nullptr) refuse();
        auto parts = components(name);
        if (archive_entry_hardlink(entry) != nullptr) refuse();
        mode_t mode = archive_entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID)) refuse();
        const mode_t perms = mode & 0777;
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            extractor.directory(parts, perms);
            break;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink_utf8(entry);
            if (target == nullptr) target = archive_entry_symlink(entry);
            if (target == nullptr || !linkStaysInside(parts, target)) refuse();
            extractor.link(parts, target);
            break;
        }
        case AE_IFREG: {
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
                total + static_cast<std::uint64_t>(archive_entry_size(entry)) > maxUnpackedBytes)
                refuse();
            int fd = extractor.file(parts, perms);
            for (;;) {
                la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
                if (n < 0) {
                    ::close(fd);
                    throw std::runtime_error("cannot read the archive: " +
                                             std::string(archive_error_string(reader.get())));
                }
                if (n == 0) break;
                total += static_cast<std::uint64_t>(n);
                if (total > maxUnpackedBytes) {
                    ::close(fd);
                    refuse();
                }
                for (la_ssize_t done = 0; done < n;) {
                    ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) {
                        int error = errno;
                        ::close(fd);
                        throw fs::filesystem_error("cannot write", destination / name,
                                                   std::error_code(error, std::generic_category()));
                    }
                    done += w;
                }
            }
            if (::close(fd) != 0)
                throw fs::filesystem_error("cannot write", destination / name,
                                           std::error_code(errno, std::generic_category()));
            break;
        }
        default:
            refuse(); // devices, FIFOs, sockets
        }
    }
    extractor.finish();
}

} // namespace Hushwright::AppUpdateFetcher
