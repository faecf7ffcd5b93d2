#pragma once
// The pieces of the controller's plain-text debug report (AppController::debugReport)
// and the installation facts it shows. It holds no secret: for the cloud keys
// it says only whether one is stored.
//
//   DebugReport::abbreviateHome("/home/al/models/x.bin", "/home/al");   // "~/models/x.bin"
//   DebugReport::modelPresence(EngineID::qwen06, "/models/qwen");        // "あり", "重みファイルなし", "ファイルなし"
//
// Pure helpers except modelPresence (reads the file system) and
// InstallationFacts::current() (reads the system); any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "VoiceCore/Models.h"

namespace Hushwright {

struct InstallationFacts {
    std::string shortVersion = "—";
    std::string build = "—";
    std::string system;         // e.g. "Debian GNU/Linux 12 (bookworm)"
    std::string hardwareModel;  // the machine's product name
    std::string applicationPath;
    std::string home;

    // The running system's facts; version and build stay "—" until the bundle knows them.
    static InstallationFacts current();
};

namespace DebugReport {

// "~" plus the rest when `path` lies in `home` (whole path components), else `path`.
std::string abbreviateHome(const std::string& path, const std::string& home);
std::string modelPresence(VoiceCore::EngineID engine, const std::string& path);
// The URL without user information, query or fragment.
std::string displayURL(std::string_view url);
// "Gemini（提供終了）" for the retired engine, else the engine's display name.
std::string engineName(VoiceCore::EngineID engine);

}  // namespace DebugReport

}  // namespace Hushwright
