/*
 * Reads small JSON files and turns an unreadable or malformed one into an empty answer instead of
 * an exception.
 */
#include "Hushwright/App/ReceiverFiles.h"

#include "Hushwright/Update/UpdateFiles.h"

namespace Hushwright::ReceiverFiles {

namespace fs = std::filesystem;

namespace {
// A verdict is a handful of flags; anything much larger is not one.
constexpr std::size_t largestReport = 64 * 1024;
} // namespace

std::optional<std::string> bundleIdentifier(const fs::path& bundle) {
    try {
        const auto info = nlohmann::json::parse(
            UpdateFiles::readFile(bundle / "info.json", UpdateFiles::largestInfoFile));
        // A top level that is not an object also ends up here: find gives end() for it.
        if (auto id = info.find("CFBundleIdentifier"); id != info.end() && id->is_string())
            return id->get<std::string>();
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<nlohmann::json> readReport(const fs::path& file) {
    try {
        // Without exceptions, broken JSON gives a discarded value, which the object test below
        // refuses.
        auto json = nlohmann::json::parse(UpdateFiles::readFile(file, largestReport), nullptr, false);
        if (!json.is_object())
            return std::nullopt;
        // One wrong value spoils the whole report: {"a": true, "b": 1} gives nothing, while an
        // empty object passes.
        for (const auto& [name, value] : json.items())
            if (!value.is_boolean())
                return std::nullopt;
        return json;
    } catch (...) {
        return std::nullopt;
    }
}

bool flag(const nlohmann::json& report, const std::string& key) {
    // A missing key and a value that is no Boolean both read as false.
    const auto it = report.find(key);
    return it != report.end() && it->is_boolean() && it->get<bool>();
}

} // namespace Hushwright::ReceiverFiles
