#pragma once
// Small file and text helpers shared by the downloader's sources.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace AudioCommon::DownloadFiles {

// The whole content, or none when the file cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);
// Removes a file if it is there; a failure is of no interest to the caller.
void removeIgnoringErrors(const std::filesystem::path& path);
// The text without leading and trailing ASCII white space.
std::string trimmedWhitespace(std::string_view text);

} // namespace AudioCommon::DownloadFiles
