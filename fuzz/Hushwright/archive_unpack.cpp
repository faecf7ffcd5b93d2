// libFuzzer target for the update's archive unpacker: any bytes as a downloaded
// release. Whatever it accepts leaves only folders, plain files and relative links,
// with no mode others could write through, below the destination.
//   cmake --build build-fuzz --target fuzz_archive_unpack
//   build-fuzz/fuzz_archive_unpack -max_len=65536 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Hushwright/Update/AppUpdateFetcher.h"

namespace fs = std::filesystem;

namespace {

const fs::path& workspace() {
    static const fs::path folder = [] {
        std::string name = (fs::temp_directory_path() / "fuzz-unpack-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        return fs::path(name);
    }();
    // libFuzzer ends through exit(): the folder goes with the run (registered
    // once the folder exists, so the handler runs before the path is destroyed).
    static const bool removedAtExit = [] {
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(workspace(), ec);
        });
        return true;
    }();
    (void)removedAtExit;
    return folder;
}

void checkTree(const fs::path& root) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) __builtin_trap();
        if (S_ISLNK(st.st_mode)) {
            if (fs::read_symlink(it->path()).is_absolute()) __builtin_trap();
            it.disable_recursion_pending();
        } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            __builtin_trap();
        } else if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path archive = workspace() / "input.zip";
    const fs::path out = workspace() / "out";
    std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
    try {
        Hushwright::AppUpdateFetcher::unpackArchive(archive, out);
        checkTree(out);
    } catch (const std::runtime_error&) { // Failure, filesystem_error, an unopenable archive
    }
    // Folders the archive made read-only must not keep their contents for the next input.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(out, ec);
    return 0;
}
