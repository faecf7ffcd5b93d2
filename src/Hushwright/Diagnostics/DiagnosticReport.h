#pragma once
// What the measuring modes share: JSON reports replaced atomically, the
// process's peak resident size and CPU time, elapsed seconds and error texts.
//
//   DiagnosticReport::write(path, entries);           // pretty, keys sorted; throws
//   entry["peakRSSBytes"] = DiagnosticReport::peakRSSBytes();
//
// Any thread.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/MainQueue.h"

namespace Hushwright::DiagnosticReport {

// Pretty-printed with sorted keys (bytes that are not UTF-8 replaced), written beside the file and renamed over it.
// Throws std::filesystem::filesystem_error.
void write(const std::filesystem::path& path, const nlohmann::json& report);

// The process's maximum resident set size in bytes (Linux reports KiB).
std::int64_t peakRSSBytes();

// User plus system CPU seconds of the process.
double cpuSeconds();

double secondsSince(Platform::TimePoint start);

// The user-facing text of an error: the system's words for system errors,
// the message of every other exception.
std::string describe(const std::exception_ptr& error);

} // namespace Hushwright::DiagnosticReport
