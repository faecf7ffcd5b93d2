#pragma once
// The error the update's file code throws for a failed system call.
// Header-only, so the signing tool needs no further source.

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace Hushwright::UpdateFiles {

[[noreturn]] inline void throwErrno(const std::string& what, const std::filesystem::path& path, int error = errno) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

} // namespace Hushwright::UpdateFiles
