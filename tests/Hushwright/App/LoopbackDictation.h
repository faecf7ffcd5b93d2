#pragma once
// What a whole dictation in a desktop test hears and is answered with: Japanese
// speech made by espeak-ng, a PulseAudio test server whose pipe source plays it,
// and a loopback OpenAI-compatible recogniser that answers `recognised`.
//
//   DesktopTesting::LoopbackDictation rig;
//   ASSERT_NO_FATAL_FAILURE(rig.start(folder.path(), "今日はいい天気です"));
//   InProcessDictation dictation(rig.options(folder.path()));

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "InProcessDictation.h"
#include "support/DesktopSession.h"
#include "support/LoopbackHttpsServer.h"
#include "support/PulseServer.h"
#include "support/Speech.h"

namespace DesktopTesting {

struct LoopbackDictation {
    // Fatal failures when something did not come up: call under ASSERT_NO_FATAL_FAILURE.
    void start(const std::filesystem::path& folder, const std::string& recognised) {
        speech = TestSupport::speak(folder, "こんにちは、今日はいい天気です");
        ASSERT_GT(speech.samples.size(), 16'000u) << "espeak-ng made no speech";
        pulse = std::make_unique<TestSupport::PulseServer>(
            TestSupport::PulseServerOptions{.rate = speech.rate, .channels = 1, .format = "s16le"});
        ASSERT_TRUE(pulse->running()) << pulse->error();
        server.routes().Post("/v1/audio/transcriptions", [recognised](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"text":")" + recognised + "\"}", "application/json");
        });
        server.start();
    }

    // The in-process controller's options for this rig, the rest left as they are.
    InProcessDictationOptions options(const std::filesystem::path& folder) const {
        return {.pulseServer = pulse->address(), .baseURL = server.url("/v1"), .caBundle = server.caBundle(),
                .folder = folder};
    }

    // Plays the speech while a recording runs.
    bool play() { return InProcessDictation::play(*pulse, speech); }

    TestSupport::Speech speech;
    std::unique_ptr<TestSupport::PulseServer> pulse;
    TestSupport::LoopbackHttpsServer server;
};

// Runs a desktop shortcut's command line through the shell, as the desktop does on
// each press, and gives its output and exit status ("exit N"); this process's loop
// keeps running meanwhile, as the application's does.
// Runs a child while this process's loop keeps turning (a child that talks to this
// process, or that the application answers), and gives its output once it holds `end`.
inline std::string runWhileSpinning(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                    const std::string& end, std::chrono::milliseconds limit) {
    TestSupport::ChildProcess child(argv, environment);
    child.closeInput();
    std::string said;
    InProcessDictation::spin(
        [&] {
            said += child.readAll(std::chrono::milliseconds(10));
            return said.find(end) != std::string::npos;
        },
        limit);
    return said;
}

inline std::string runShortcutCommand(const std::string& command, const std::vector<std::string>& environment) {
    return runWhileSpinning({"/bin/sh", "-c", command + " 2>&1; echo \"exit $?\""}, environment, "exit ",
                            std::chrono::seconds(10));
}

} // namespace DesktopTesting
