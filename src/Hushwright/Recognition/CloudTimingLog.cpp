#include "Hushwright/Recognition/CloudTimingLog.h"

#include "Hushwright/Recognition/TextEncoding.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace Hushwright {

namespace {

// The last `count` non-empty lines of the log, oldest first. Only the tail that
// many lines of the longest kept length can fill is read, so a log that grew
// (or was replaced) beyond all reason costs no more than a normal one; a line
// longer than maximumLineBytes is dropped, as is one cut by the window.
// Nothing when the file is missing or unreadable, or the kept text is not UTF-8.
std::optional<std::vector<std::string>> tailLines(const std::filesystem::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0)
        return std::nullopt;
    const auto window = static_cast<std::streamoff>(count * (CloudTimingLog::maximumLineBytes + 1));
    // One byte before the window tells whether its first line starts there.
    const std::streamoff from = size > window ? size - window - 1 : 0;
    std::string text(static_cast<std::size_t>(size - from), '\0');
    in.seekg(from);
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
        return std::nullopt;

    std::size_t start = 0;
    if (from > 0) {
        const std::size_t firstBreak = text.find('\n');
        start = firstBreak == std::string::npos ? text.size() : firstBreak + 1;
    }
    std::vector<std::string> lines;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::size_t length = end - start;
        if (length > 0 && length <= CloudTimingLog::maximumLineBytes)
            lines.emplace_back(text, start, length);
        start = end + 1;
    }
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    for (const auto& line : lines) {
        if (!isValidUtf8(line))
            return std::nullopt;
    }
    return lines;
}

// Writes through a temporary file in the same folder and renames it over the
// target, so readers never see half a file.
bool writeAtomically(const std::filesystem::path& path, const std::string& text) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = true;
    std::size_t written = 0;
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace

CloudTimingLog::CloudTimingLog(std::optional<std::filesystem::path> applicationSupport, WallClock now)
    : applicationSupport_(std::move(applicationSupport)), now_(std::move(now)) {}

std::optional<std::filesystem::path> CloudTimingLog::url() const {
    if (!applicationSupport_)
        return std::nullopt;
    return *applicationSupport_ / Platform::Paths::ownFolderName() / "cloud-timing.log";
}

std::string CloudTimingLog::internetDateTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void CloudTimingLog::record(const SonioxLiveSession::Timing& timing, bool fallback) const {
    std::string object;
    try {
        object = nlohmann::ordered_json(timing).dump();
    } catch (const nlohmann::json::exception&) {
        return; // an outcome text that is not UTF-8: nothing is written
    }
    recordJSON(object, fallback);
}

void CloudTimingLog::recordJSON(const std::string& timingObject, bool fallback) const {
    const auto path = url();
    if (!path)
        return;
    // The application folder belongs to the local store: without it, nothing is written.
    std::error_code error;
    if (!std::filesystem::is_directory(path->parent_path(), error))
        return;
    if (timingObject.size() < 2 || timingObject.back() != '}' || !isValidUtf8(timingObject))
        return;

    std::string line = timingObject.substr(0, timingObject.size() - 1);
    if (line.size() > 1)
        line += ',';
    line += std::string("\"fallback\":") + (fallback ? "true" : "false") + ",\"at\":\"" +
            internetDateTime(now_()) + "\"}";

    // Read, append and rewrite as one step for the writers of this process.
    static std::mutex writing;
    std::lock_guard lock(writing);
    std::vector<std::string> lines = tailLines(*path, maximumLines).value_or(std::vector<std::string>());
    lines.push_back(std::move(line));
    const std::size_t drop = lines.size() > maximumLines ? lines.size() - maximumLines : 0;

    std::string text;
    for (std::size_t i = drop; i < lines.size(); ++i) {
        text += lines[i];
        text += '\n';
    }
    writeAtomically(*path, text); // a failed write is ignored
}

std::optional<std::string> CloudTimingLog::last() const {
    const auto path = url();
    if (!path)
        return std::nullopt;
    const auto lines = tailLines(*path, 1);
    if (!lines || lines->empty())
        return std::nullopt;
    return lines->back();
}

} // namespace Hushwright
