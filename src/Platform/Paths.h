#pragma once
// Where the application keeps its files, after the XDG base-directory rules.
//
//   auto support = Platform::Paths::applicationSupport();   // ~/.local/share
//   if (support) auto log = *support / "Hushwright" / "cloud-timing.log";
//
// Pure lookups: nothing is created. Safe to call from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Paths {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share;
// nothing when neither gives an absolute path.
std::optional<std::filesystem::path> dataHome();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::optional<std::filesystem::path> configHome();

// The desktop's "Application Support" folder: the XDG data folder.
std::optional<std::filesystem::path> applicationSupport();

// Which copy's folders the ones below are. The diagnostic copy keeps its own
// ("Hushwright.diagnostic", "pamuli.diagnostic"), so that it never reads or
// writes the normal copy's settings, history or models. Chosen once at start,
// before any other thread runs.
void useDiagnosticFolders(bool diagnostic);

// ".diagnostic" in the diagnostic copy, else empty: the mark of what is its own.
std::string_view copySuffix();

// "Hushwright", or "Hushwright.diagnostic" in the diagnostic copy.
std::string ownFolderName();

// Config/Hushwright: the user defaults.
std::optional<std::filesystem::path> configFolder();

// Application Support/Hushwright: history, timing log.
std::optional<std::filesystem::path> applicationFolder();

// Application Support/pamuli/Models: the local model files.
std::optional<std::filesystem::path> modelsFolder();

} // namespace Platform::Paths
