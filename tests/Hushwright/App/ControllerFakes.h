#pragma once
// Fakes of the controller's surroundings shared by the controller tests:
// permission answers, and one recorder for the indicator, sounds and shell.

#include <atomic>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Hushwright/App/AppController.h"
#include "Platform/PermissionProbes.h"

namespace ControllerTesting {

using namespace std::chrono_literals;

// Permission answers, optionally held until the test releases them.
class FakeProbes final : public Platform::PermissionProbes {
public:
    std::atomic<bool> microphone{true}, accessibility{true}, listen{true};
    // While set, every check hangs in its first query.
    std::atomic<bool> hold{false};
    std::atomic<int> calls{0};
    // When set, asked instead of `microphone` (a real sound server's probe); set it before the controller.
    std::function<bool()> microphoneFrom;

    bool microphoneAuthorized() override {
        calls.fetch_add(1);
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (hold.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        return microphoneFrom ? microphoneFrom() : microphone.load();
    }
    bool accessibilityTrusted() override { return accessibility.load(); }
    bool listenPreflight() override { return listen.load(); }
    bool postingAvailable() override { return true; }
};

struct Recorder final : Hushwright::RecordingIndicator, Hushwright::SoundPlayer, Hushwright::ShellServices {
    std::vector<std::string> calls;
    int shows = 0, hides = 0;
    void show() override { ++shows; }
    void hide() override { ++hides; }
    void play(const std::string& name, double volume) override {
        calls.push_back("play " + name + " " + std::to_string(volume).substr(0, 3));
    }
    void openWindow(const std::string& page) override { calls.push_back("window " + page); }
    bool loginItemEnabled() override { return false; }
    void cancelModelDownload() override { calls.push_back("cancel download"); }
    void runProbeCleanup() override { calls.push_back("probe cleanup"); }
};

class IndicatorProxy final : public Hushwright::RecordingIndicator {
public:
    explicit IndicatorProxy(Recorder& r) : r_(r) {}
    void show() override { r_.show(); }
    void hide() override { r_.hide(); }

private:
    Recorder& r_;
};

} // namespace ControllerTesting
