#pragma once
// SHA-256 of a whole file, read in 4 MiB pieces so memory stays bounded.
//
//   std::string hex = Hushwright::UpdateFiles::sha256OfFile(archive);   // 64 lower-case digits
//
// Throws std::filesystem::filesystem_error; safe on any thread.

#include <filesystem>
#include <string>

namespace Hushwright::UpdateFiles {

std::string sha256OfFile(const std::filesystem::path& path, bool followLinks = true);
// The same for a file already open for reading; `path` only names it in errors.
std::string sha256OfDescriptor(int fd, const std::filesystem::path& path);

} // namespace Hushwright::UpdateFiles
