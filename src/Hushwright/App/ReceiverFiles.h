#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// What the test receivers' bundles and reports hold, read the same way by the
// insertion probe and the recording-key fixture.
namespace Hushwright::ReceiverFiles {

// The bundle's "info.json" identifier, or nothing when unreadable.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);

// A receiver's report: an object of Booleans of at most 64 KiB, else nothing.
std::optional<nlohmann::json> readReport(const std::filesystem::path& file);

// Whether `key` is true in the report.
bool flag(const nlohmann::json& report, const std::string& key);

} // namespace Hushwright::ReceiverFiles
