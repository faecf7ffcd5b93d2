/*
 * Builds the application's folder paths from environment variables, looking them up afresh on each
 * call. A missing base folder passes through as an empty result, so callers must check before use.
 * One process-wide flag adds a suffix to the application's own folder names, while the base
 * folders stay the same.
 */
#include "Platform/Paths.h"

#include <cstdlib>
#include <string_view>

namespace Platform::Paths {

namespace {

std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset.
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::filesystem::path path(value);
    // The XDG rules say relative values are invalid and must be ignored.
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

// With a relative XDG_DATA_HOME and HOME=/home/u, the first lookup yields nothing and the result
// is /home/u/.local/share.
std::optional<std::filesystem::path> xdgFolder(const char* variable, const char* fallbackUnderHome) {
    if (auto path = absoluteFromEnvironment(variable))
        return path;
    if (auto home = absoluteFromEnvironment("HOME"))
        return *home / fallbackUnderHome;
    return std::nullopt;
}

// A plain bool without a lock, so it must not be written while other threads look up paths.
bool diagnosticFolders = false;

} // namespace

std::string_view copySuffix() {
    return diagnosticFolders ? ".diagnostic" : "";
}

void useDiagnosticFolders(bool diagnostic) {
    diagnosticFolders = diagnostic;
}

std::string ownFolderName() {
    return "Hushwright" + std::string(copySuffix());
}

std::optional<std::filesystem::path> configFolder() {
    auto base = configHome();
    if (!base)
        return std::nullopt;
    return *base / ownFolderName();
}

std::optional<std::filesystem::path> dataHome() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> configHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> applicationSupport() {
    return dataHome();
}

std::optional<std::filesystem::path> applicationFolder() {
    auto base = applicationSupport();
    if (!base)
        return std::nullopt;
    return *base / ownFolderName();
}

std::optional<std::filesystem::path> modelsFolder() {
    auto base = applicationSupport();
    if (!base)
        return std::nullopt;
    // The suffix belongs to the parent folder, giving pamuli.diagnostic/Models.
    return *base / ("pamuli" + std::string(copySuffix())) / "Models";
}

} // namespace Platform::Paths
