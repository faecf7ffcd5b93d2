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

} // namespace Hushwright::UpdateFiles
