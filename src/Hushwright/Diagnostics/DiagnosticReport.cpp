/*
 * Small helpers for the measuring modes: one writes the report, three take measurements, and one
 * turns a caught exception into a line of text.
 */
#include "Hushwright/Diagnostics/DiagnosticReport.h"

#include <sys/resource.h>

#include <system_error>

#include "Hushwright/Update/UpdateFiles.h"

namespace Hushwright::DiagnosticReport {

void write(const std::filesystem::path& path, const nlohmann::json& report) {
    UpdateFiles::writeAtomically(path, report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::int64_t peakRSSBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Whole seconds and microseconds are added apart and need no carry: 1.9 s user and 2.3 s
    // system give 3 and 1,200,000, which makes 4.2.
    const long long seconds = static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec;
    const long long micros = static_cast<long long>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec;
    return static_cast<double>(seconds) + static_cast<double>(micros) / 1'000'000.0;
}

double secondsSince(Platform::TimePoint start) {
    return std::chrono::duration<double>(Platform::Clock::now() - start).count();
}

// The pointer must not be null, as rethrowing a null one is undefined.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // This handler has to come before the one for std::exception, its base. It also takes
        // filesystem_error, and gives only the system's words, without the path in what().
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace Hushwright::DiagnosticReport
