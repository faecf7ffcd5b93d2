#include "Hushwright/Recognition/CloudTimingLog.h"

#include "Hushwright/Recognition/TextEncoding.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace Hushwright {

namespace {

std::optional<std::string> readUtf8File(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !isValidUtf8(text))
        return std::nullopt;
    return text;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start)
            lines.emplace_back(text, start, end - start);
        start = end + 1;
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
    return *applicationSupport_ / "Hushwright" / "cloud-timing.log";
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
    std::vector<std::string> lines = nonEmptyLines(readUtf8File(*path).value_or(std::string()));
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
    const auto text = readUtf8File(*path);
    if (!text)
        return std::nullopt;
    auto lines = nonEmptyLines(*text);
    if (lines.empty())
        return std::nullopt;
    return lines.back();
}

} // namespace Hushwright
