#pragma once
// Reading a whole file that another program could have placed: regular files
// only, never through a final link, never blocking, never past a size cap.
//
//   std::string text = Platform::readBoundedFile(folder / "info.json", 64 * 1024);
//
// Each call opens the file afresh; safe on any thread.

#include <cstddef>
#include <filesystem>
#include <string>

namespace Platform {

// The whole file. Throws std::filesystem::filesystem_error: the open's own error
// (ENOENT for a missing file, ELOOP when the last component is a link), EINVAL
// for anything that is not a regular file (a FIFO, a device, a folder), EFBIG
// when the file is larger than maximumBytes or grows past it while it is read.
std::string readBoundedFile(const std::filesystem::path& path, std::size_t maximumBytes);
// The same for `name` inside the folder open at folderFd (openat).
std::string readBoundedFileAt(int folderFd, const std::filesystem::path& name, std::size_t maximumBytes);

} // namespace Platform
