/*
 * Routes log messages to one replaceable, process-wide sink, or to syslog or stderr when none is
 * set. A Logger stamps its subsystem and category on a record and hands it to whichever sink is
 * current. The sink is shared state behind a mutex, and LogCapture swaps in its own sink for as
 * long as it lives.
 */
#include "AudioCommon/AudioLog.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace AudioCommon {

namespace {

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
    }
    return "notice";
}

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

void defaultSink(const LogRecord& record) {
    // The environment is read once, at the first message that gets here; later changes to the
    // variable have no effect.
    static const bool toStderr = [] {
        const char* target = std::getenv("HUSHWRIGHT_LOG");
        return target && std::strcmp(target, "stderr") == 0;
    }();
    if (toStderr) {
        std::fprintf(stderr, "[%s:%s] %s: %s\n", record.subsystem.c_str(), record.category.c_str(),
                     levelName(record.level), record.message.c_str());
    } else {
        // The message is passed as an argument, not as the format, so percent signs in it are
        // printed as they are.
        syslog(LOG_USER | syslogPriority(record.level), "[%s:%s] %s", record.subsystem.c_str(),
               record.category.c_str(), record.message.c_str());
    }
}

std::mutex sinkMutex;
// A local static is built on first use, so logging also works while other files' globals are still
// being initialised.
AudioLog::Sink& currentSink() {
    static AudioLog::Sink sink;
    return sink;
}

} // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
    LogRecord record{subsystem_, category_, level, std::string(message)};
    // The sink is copied under the lock and called after its release, so a sink may itself log or
    // call setSink() without deadlock. Sinks can therefore run on several threads at once and need
    // their own locking, as LogCapture has.
    AudioLog::Sink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = currentSink();
    }
    if (sink) {
        sink(record);
    } else {
        defaultSink(record);
    }
}

namespace AudioLog {

const Logger& modelLoading() {
    static const Logger logger(std::string(subsystem), "ModelLoading");
    return logger;
}

const Logger& download() {
    static const Logger logger(std::string(subsystem), "Download");
    return logger;
}

const Logger& inference() {
    static const Logger logger(std::string(subsystem), "Inference");
    return logger;
}

const Logger& pipeline() {
    static const Logger logger(std::string(subsystem), "Pipeline");
    return logger;
}

Sink setSink(Sink sink) {
    std::lock_guard lock(sinkMutex);
    return std::exchange(currentSink(), std::move(sink));
}

// Messages are recorded instead of forwarded, so the previous sink sees none of them meanwhile.
// Nested captures must end in reverse order of creation, since each one puts back the sink it
// found.
LogCapture::LogCapture() {
    previous_ = setSink([this](const LogRecord& record) {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    });
}

LogCapture::~LogCapture() { setSink(std::move(previous_)); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_) {
        if (record.category == category) out.push_back(record.message);
    }
    return out;
}

} // namespace AudioLog

} // namespace AudioCommon
