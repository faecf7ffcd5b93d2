#pragma once
// The speech-model package's log channels: subsystem "com.sorvelin", one logger per
// category. Messages go to syslog, or to stderr when HUSHWRIGHT_LOG=stderr; tests
// capture them with a LogCapture.
//
//   AudioLog::modelLoading().info("Loaded in " + std::to_string(ms) + " ms");
//   AudioLog::LogCapture capture;   // records every message while it lives
//
// Loggers and the sink may be used from any thread.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace AudioCommon {

enum class LogLevel { debug, info, notice, error, fault };

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;

    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void notice(std::string_view message) const { log(LogLevel::notice, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }
    void fault(std::string_view message) const { log(LogLevel::fault, message); }

private:
    std::string subsystem_;
    std::string category_;
};

namespace AudioLog {

inline constexpr std::string_view subsystem = "com.sorvelin";

// Created once on first use, never replaced.
const Logger& modelLoading();
const Logger& download();
const Logger& inference();
const Logger& pipeline();

using Sink = std::function<void(const LogRecord&)>;

// Replaces where messages go; an empty sink restores the default. Returns the previous one.
Sink setSink(Sink sink);

// Collects every message written while it lives (restoring the previous sink after).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // The messages of one category, in order.
    std::vector<std::string> messages(std::string_view category) const;

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
    Sink previous_;
};

} // namespace AudioLog

} // namespace AudioCommon
