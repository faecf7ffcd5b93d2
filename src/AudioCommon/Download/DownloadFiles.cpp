/*
 * Reads files, removes them and trims text, answering failure with an empty optional or silence
 * instead of an error code.
 */
#include "AudioCommon/Download/DownloadFiles.h"

#include <fstream>
#include <sstream>

namespace AudioCommon::DownloadFiles {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    // An empty file makes this insertion set failbit on out, which isn't tested, so the result is
    // an empty string, not none.
    out << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(out).str();
}

void removeIgnoringErrors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::string trimmedWhitespace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    // Both positions are indexes, hence the + 1: " a b " has first 1 and last 3, so 3 characters
    // are kept.
    return std::string(text.substr(first, last - first + 1));
}

} // namespace AudioCommon::DownloadFiles
