/*
 * Reads a zip archive entry by entry through libarchive and rebuilds it under a destination
 * folder, refusing the whole archive at the first entry that breaks a rule. unpackArchive() drives
 * the loop: each name goes through components(), then type, mode and size are checked, and only
 * then does the Extractor touch the disk. The Extractor remembers the links and folders it made,
 * so that later entries can be judged against earlier ones. Its finish() must run after the last
 * entry, because the final link check needs the full set of links and listed folders get their
 * modes there. A refusal leaves the partly written tree behind for the caller to remove.
 */
#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/UpdateFiles.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Hushwright::AppUpdateFetcher {

namespace {

[[noreturn]] void refuse() { throw Failure(std::string(badContentMessage)); }

// Bits no entry may carry: the installed folder must be writable by its owner alone.
constexpr mode_t unsafeBits = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;

// A path split at "/", without empty and "." steps.
std::vector<std::string> steps(std::string_view target) {
    // ".." is kept for the callers to judge. "a//b/./c/" gives a, b, c. The last round sets end to
    // the size, so start becomes size + 1 and the loop ends.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        std::string part(target.substr(start, end - start));
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

struct ArchiveDeleter {
    // Also closes the archive file, so a throw anywhere in unpackArchive() releases both.
    void operator()(archive* a) const { archive_read_free(a); }
};

// Relative path components; refuses absolute paths, "..", and empty names.
std::vector<std::string> components(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.size() > maxPathBytes) refuse();
    auto parts = steps(path);
    for (const auto& part : parts)
        if (part == "..") refuse();
    // Names such as "." or "./" pass the first test but leave no parts, and are refused here.
    if (parts.empty() || parts.size() > maxPathDepth) refuse();
    return parts;
}

// Joins the first count parts: {a, b, c} with 2 gives "a/b". The result is the key of links_ and
// made_, so "a//b" and "a/./b" meet under one spelling.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// Whether a link at `parts` with this target stays strictly inside its top-level .app.
bool linkStaysInside(const std::vector<std::string>& parts, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    if (parts.size() < 2 || UpdateFiles::pathExtension(parts.front()) != "app") return false;
    // Starts from the folder holding the link, since a relative target counts from there. For
    // H.app/lib/x with target "../bin/y": {H.app, lib}, then {H.app}, then {H.app, bin, y}, which
    // is accepted.
    std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
    for (const auto& part : steps(target)) {
        if (part == "..") {
            // With only the .app left, one more ".." would leave it. The first part is therefore
            // never popped, and the link cannot move to a neighbouring folder.
            if (resolved.size() <= 1) return false;
            resolved.pop_back();
        } else {
            resolved.push_back(part);
        }
    }
    // A target that ends at the .app itself is refused too: H.app/lib/x with target ".." leaves
    // one part.
    return resolved.size() >= 2;
}

class Extractor {
public:
    explicit Extractor(fs::path root) : root_(std::move(root)) {}

    // Every entry and every folder it implies counts against maxEntries.
    void count() {
        // A folder that is implied first and listed later counts twice: "a/f" followed by "a/"
        // uses three of the allowed items.
        if (++items_ > maxEntries) refuse();
    }

    void directory(const std::vector<std::string>& parts, mode_t mode) {
        ensureParents(parts);
        const std::string rel = join(parts, parts.size());
        if (links_.count(rel)) refuse();
        makeFolder(rel);
        made_.insert(rel);
        // The mode is only recorded here and applied by finish(). A mode of 0 is replaced by 0755,
        // as the folder could not be entered otherwise.
        modes_.emplace_back(rel, mode == 0 ? 0755 : mode);
    }

    // Creates the file and hands its open descriptor to the caller, who must close it on every
    // path.
    int file(const std::vector<std::string>& parts, mode_t mode) {
        ensureParents(parts);
        fs::path path = root_ / join(parts, parts.size());
        // O_EXCL also fails on an existing link, so nothing is overwritten or followed. The mode
        // is set afterwards by fchmod, which the umask does not reduce; the open descriptor stays
        // writable even when that mode is read-only.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) refuse(); // a second entry of the same name, or a name taken by a folder
        ::fchmod(fd, mode == 0 ? 0644 : mode);
        return fd;
    }

    void link(const std::vector<std::string>& parts, const std::string& target) {
        ensureParents(parts);
        std::string rel = join(parts, parts.size());
        // symlink() fails when the name is taken, so a duplicate entry is refused. The target need
        // not exist yet, as it may come later in the archive.
        if (::symlink(target.c_str(), (root_ / rel).c_str()) != 0) refuse();
        links_.emplace(rel, target);
    }

    // Folders get their own modes last, deepest first, so that a read-only
    // folder does not stop its contents from being written.
    void finish() {
        // This has to wait until all links are known: a step in one link's target may be turned
        // into a link by a later entry.
        for (const auto& [rel, target] : links_)
            if (passesThroughLink(rel, target)) refuse();
        for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) ::chmod((root_ / it->first).c_str(), it->second);
        // The signature covers neither the top folder nor its own file: their modes are fixed here.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root_, ec)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                UpdateFiles::pathExtension(entry.path()) != "app")
                continue;
            ::chmod(entry.path().c_str(), 0755);
            // chmod follows links, so lstat first makes sure that this is a regular file and not a
            // link to another one.
            const fs::path signature = entry.path() / "signature.json";
            if (::lstat(signature.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(signature.c_str(), 0644);
        }
    }

private:
    // Whether following the target walks through another link of the archive before
    // its last step: judged as text, "s2/.." would leave from wherever s2 points.
    bool passesThroughLink(const std::string& rel, const std::string& target) const {
        const auto parts = components(rel);
        std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
        const auto path = steps(target);
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (path[i] == "..") {
                if (resolved.empty()) return true;
                resolved.pop_back();
                continue;
            }
            resolved.push_back(path[i]);
            // Only steps before the last are tested. With s2 a link, "s2/../x" is refused at s2,
            // while a plain link to s2 is allowed because the target of s2 is checked in its own
            // turn.
            if (i + 1 < path.size() && links_.count(join(resolved, resolved.size()))) return true;
        }
        return false;
    }

    void makeFolder(const std::string& rel) {
        fs::path path = root_ / rel;
        // 0700 keeps the folder writable for its contents. Folders that are only implied have no
        // record in modes_ and keep this mode, apart from a top-level .app.
        if (::mkdir(path.c_str(), 0700) == 0) return;
        struct stat st {};
        // An existing folder is accepted, since an entry may list one that was already implied.
        // lstat keeps a link to a folder from passing as one.
        if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) refuse();
    }

    // No entry may be written through a link the archive made.
    void ensureParents(const std::vector<std::string>& parts) {
        // Walks the proper prefixes from the top: for H.app/lib/x these are "H.app" and
        // "H.app/lib". Each is created and counted once; made_ skips it afterwards.
        for (std::size_t i = 1; i < parts.size(); ++i) {
            std::string rel = join(parts, i);
            if (links_.count(rel)) refuse();
            if (!made_.count(rel)) {
                count();
                makeFolder(rel);
                made_.insert(rel);
            }
        }
        if (links_.count(join(parts, parts.size()))) refuse();
    }

    fs::path root_;
    std::size_t items_ = 0;
    // Link path to target text, with keys as join() spells them.
    std::map<std::string, std::string> links_;
    std::set<std::string> made_;
    // Listed folders in archive order, which finish() walks backwards.
    std::vector<std::pair<std::string, mode_t>> modes_;
};

} // namespace

void unpackArchive(const fs::path& archivePath, const fs::path& destination) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) throw std::bad_alloc();
    archive_read_support_format_zip(reader.get());
    // The archive is our own file with the manifest's digest: what fails to open is no zip.
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 20) != ARCHIVE_OK) refuse();

    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) throw fs::filesystem_error("cannot create folder", destination, ec);
    ::chmod(destination.c_str(), 0700);

    Extractor extractor(destination);
    // Bytes unpacked so far over all files, held against maxUnpackedBytes.
    std::uint64_t total = 0;
    std::vector<char> buffer(1 << 20);
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still delivers a usable header; any other result ends the unpacking.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) refuse();
        extractor.count();
        const char* name = archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
        if (name == nullptr) refuse();
        auto parts = components(name);
        if (archive_entry_hardlink(entry) != nullptr) refuse();
        const mode_t mode = archive_entry_mode(entry);
        const auto type = archive_entry_filetype(entry);
        // A link's own mode means nothing; every other entry keeps its mode exactly.
        if (type != AE_IFLNK && (mode & unsafeBits)) refuse();
        const mode_t perms = mode & 0777;
        switch (type) {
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
            // The declared size allows a refusal before the file is created: 3 GiB unpacked plus 2
            // GiB declared exceeds 4 GiB. It may be absent or wrong, so the bytes really read are
            // counted below as well.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
                total + static_cast<std::uint64_t>(archive_entry_size(entry)) > maxUnpackedBytes)
                refuse();
            int fd = extractor.file(parts, perms);
            for (;;) {
                la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
                if (n < 0) {
                    ::close(fd);
                    refuse();
                }
                if (n == 0) break;
                total += static_cast<std::uint64_t>(n);
                if (total > maxUnpackedBytes) {
                    ::close(fd);
                    refuse();
                }
                // write() may take fewer bytes than offered, so the rest is sent again from done.
                for (la_ssize_t done = 0; done < n;) {
                    ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) {
                        // Saved first, because close() may change errno.
                        int error = errno;
                        ::close(fd);
                        throw fs::filesystem_error("cannot write", destination / name,
                                                   std::error_code(error, std::generic_category()));
                    }
                    done += w;
                }
            }
            // Some file systems report a failed write only on close.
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
