#pragma once
// Application folders for the update tests: the tiny test application as
// bin/Hushwright, signed with Ed25519 keys made here, zipped with bsdtar.
//
//   UpdateFixtures::Workspace ws;                       // a temporary folder, removed at the end
//   auto key = ws.key("good");
//   auto app = ws.app(ws.path / "v1", "Hushwright.app", "1.0", "1", key);
//   auto zip = ws.zip(app, ws.path / "v1.zip");

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace UpdateFixtures {

std::filesystem::path testAppExecutable();
std::filesystem::path signTool();

// Runs a program; returns its exit status, with both output streams in *output.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

void writeText(const std::filesystem::path& path, const std::string& text);
std::string readText(const std::filesystem::path& path);
std::string sha256OfFile(const std::filesystem::path& path);

struct AppOptions {
    std::string identifier = "local.personal.Hushwright";
    std::string executable = "Hushwright";
    bool sign = true;
};

struct Workspace {
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    std::filesystem::path path;

    // A fresh Ed25519 private key (PEM) named name.pem.
    std::filesystem::path key(const std::string& name);
    // folder/name: info.json, bin/Hushwright, bin/hushwright-sign, lib/, share/hushwright/.
    std::filesystem::path app(const std::filesystem::path& folder, const std::string& name, const std::string& version,
                              const std::string& build, const std::filesystem::path& key, const AppOptions& options = {});
    // A zip of the folder's last component (stored at the archive's top).
    std::filesystem::path zip(const std::filesystem::path& app, const std::filesystem::path& out);
};

// The message of what the action throws; empty when it returns.
std::string failureOf(const std::function<void()>& action);

void signApp(const std::filesystem::path& app, const std::filesystem::path& key);

} // namespace UpdateFixtures
