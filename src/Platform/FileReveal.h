#pragma once
// Shows a file selected in the desktop's file manager: ShowItems of
// org.freedesktop.FileManager1 on the session bus; when no file manager
// answers, the folder holding it is opened with xdg-open (started directly,
// never through a shell).
//
//   Platform::revealInFileManager(ticket);        // returns at once; the work runs on a thread of its own
//
// Thread rule: any thread. revealNow() blocks (bounded by the bus time-out).

#include <filesystem>
#include <optional>
#include <string>

namespace Platform {

struct RevealOptions {
    // A D-Bus address; the session bus when absent.
    std::optional<std::string> busAddress;
    // The program that opens a folder when no file manager answers.
    std::string opener = "xdg-open";
};

enum class RevealOutcome { fileManager, openedFolder, failed };

RevealOutcome revealNow(const std::filesystem::path& path, const RevealOptions& options = {});
void revealInFileManager(const std::filesystem::path& path, RevealOptions options = {});

}  // namespace Platform
