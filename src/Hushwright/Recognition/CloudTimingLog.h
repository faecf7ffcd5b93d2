#pragma once
// Diagnostic record of the live Soniox sessions: one compact JSON line per
// session (its timing record, then "fallback" and "at") in
// Application Support/Hushwright/cloud-timing.log, keeping the last 50 lines.
//
//   Hushwright::CloudTimingLog log;                 // the user's Application Support
//   log.record(session.timingSnapshot(), false);    // never fails
//   std::optional<std::string> line = log.last();
//
// The folder is created by the local store; the log never creates it. Every
// failure is silent. Each record rewrites the file atomically, so a reader
// sees the old or the new file. Calls may come from any thread.

#include "Hushwright/Recognition/SonioxLiveSession.h"
#include "Platform/Paths.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Hushwright {

class CloudTimingLog {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::size_t maximumLines = 50;
    // A record is well under a kilobyte; a longer line is not one of ours and is dropped when read.
    static constexpr std::size_t maximumLineBytes = 64 * 1024;

    // `applicationSupport` is the Application Support folder (nothing when the
    // platform reports none); `now` stamps the lines.
    explicit CloudTimingLog(
        std::optional<std::filesystem::path> applicationSupport = Platform::Paths::applicationSupport(),
        WallClock now = [] { return std::chrono::system_clock::now(); });

    // Application Support/Hushwright/cloud-timing.log, or nothing.
    std::optional<std::filesystem::path> url() const;

    // Appends the session's timing record with the fallback flag and the time.
    void record(const SonioxLiveSession::Timing& timing, bool fallback) const;

    // Appends `timingObject` (the compact JSON object of one session's timing
    // record) with "fallback" and "at" added as its last members.
    void recordJSON(const std::string& timingObject, bool fallback) const;

    // The last line, without its line feed; nothing without a file or a line.
    std::optional<std::string> last() const;

    // "2026-12-15T03:40:00Z": ISO 8601 in UTC with whole seconds.
    static std::string internetDateTime(std::chrono::system_clock::time_point time);

private:
    std::optional<std::filesystem::path> applicationSupport_;
    WallClock now_;
};

} // namespace Hushwright
