#pragma once
// A real controller for the popover and window tests: diagnostic or normal,
// with a store in a temporary folder and a shell that records what it opens.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Hushwright/App/AppController.h"
#include "Platform/ManualMainQueue.h"
#include "support/FakeKeyEventSource.h"
#include "support/ModelFixtures.h"

namespace Hushwright::UI::windowtest {

struct ShellRecorder final : ShellServices {
    std::vector<std::string> calls;
    // The application's views, when a test has them: the controller's openWindow reaches them.
    std::function<void(const std::string&)> opened;
    void openWindow(const std::string& page) override {
        calls.push_back("open:" + page);
        if (opened) opened(page);
    }
    bool loginItemEnabled() override { return false; }
    void checkForUpdate() override {}
    void cancelModelDownload() override {}
    void runProbeCleanup() override { calls.push_back("probeCleanup"); }
    bool openPrivacyPane(const std::string& anchor) override {
        calls.push_back("privacy:" + anchor);
        return true;
    }
};

struct ControllerHarness {
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    ModelFixtures::TemporaryFolder folder;
    ShellRecorder shell;
    bool withStore = true;

    std::unique_ptr<AppController> make(bool diagnostic) {
        ServiceFactory factory;
        factory.makeShortcutMonitor = [this] { return std::make_unique<ShortcutMonitor>(queue, keys); };
        ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        services.shell = &shell;
        if (withStore)
            services.openStore = [this] { return std::make_unique<LocalStore>(folder.path() / "store"); };
        return std::make_unique<AppController>(std::move(services), diagnostic);
    }
};

inline VoiceCore::TranscriptRecord record(std::string text, VoiceCore::Date started, double seconds = 2) {
    VoiceCore::TranscriptRecord r;
    r.id = VoiceCore::UUID::random();
    r.startedAt = started;
    r.finishedAt = started.addingSeconds(seconds);
    r.finalText = std::move(text);
    return r;
}

}  // namespace Hushwright::UI::windowtest
