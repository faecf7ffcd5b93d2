// Whole dictations by the real application in a headless sway session: the
// recording key is a sway binding pair running `hushwright --recording-key
// press` and `release` (as a user's sway configuration would), pressed and
// released through our virtual keyboard; the microphone is a PulseAudio pipe
// source playing Japanese speech; recognition is a loopback OpenAI-compatible
// service. Each field of the native GTK 3, GTK 4 and Qt 6 receivers and of an
// XWayland GTK 3 one gets exactly the text, a password field nothing, and the
// user's clipboard is back afterwards.

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Hushwright/App/AppSettings.h"
#include "Hushwright/Recognition/CloudKeychain.h"
#include "Platform/Linux/LibsecretStore.h"
#include "Platform/UserDefaults.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/Speech.h"
#include "support/SwaySession.h"

#if defined(HUSHWRIGHT_APP) && defined(HUSHWRIGHT_GTK3_RECEIVER) && defined(HUSHWRIGHT_GTK4_RECEIVER) && \
    defined(HUSHWRIGHT_INSERTION_RECEIVER)

namespace {

using namespace std::chrono_literals;

constexpr const char* recognised = "今日はいい天気です";

void replace(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    env.push_back(name + "=" + value);
}

struct Receiver {
    const char* name;
    const char* program;
    bool onXWayland;
};

class WaylandDictation : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
#ifndef HUSHWRIGHT_WAYLAND_ROUTES
        GTEST_SKIP() << "waits for the `--recording-key` command over the running-instance socket (s6-waykey), "
                        "the Wayland insertion routes (s6-wayinsert), and a way for the application to trust "
                        "the loopback recogniser's test certificate";
#endif
        sway = std::make_unique<TestSupport::SwaySession>(TestSupport::SwaySessionOptions{.accessibility = true});
        ASSERT_TRUE(sway->running()) << sway->error();
        speech = TestSupport::speak(folder.path(), "こんにちは、今日はいい天気です");
        ASSERT_GT(speech.samples.size(), 16'000u) << "espeak-ng made no speech";
        pulse = std::make_unique<TestSupport::PulseServer>(
            TestSupport::PulseServerOptions{.rate = speech.rate, .channels = 1, .format = "s16le"});
        ASSERT_TRUE(pulse->running()) << pulse->error();
        server.routes().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(R"({"text":")") + recognised + "\"}", "application/json");
        });
        server.start();

        env = sway->environment();
        for (const char* name : {"home", "config", "data", "cache", "run"})
            std::filesystem::create_directories(folder.path() / name);
        std::filesystem::permissions(folder.path() / "run", std::filesystem::perms::owner_all);
        replace(env, "HOME", (folder.path() / "home").string());
        replace(env, "XDG_CONFIG_HOME", (folder.path() / "config").string());
        replace(env, "XDG_DATA_HOME", (folder.path() / "data").string());
        replace(env, "XDG_CACHE_HOME", (folder.path() / "cache").string());
        replace(env, "XDG_RUNTIME_DIR", (folder.path() / "run").string());
        replace(env, "PULSE_SERVER", pulse->address());
        keyring = std::make_unique<TestSupport::ChildProcess>(
            std::vector<std::string>{"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, env);
        keyring->send("hushwright-test\n");
        keyring->closeInput();
        seedSettings();

        clipboard = std::make_unique<TestSupport::ChildProcess>(
            std::vector<std::string>{"wl-copy", "--foreground", "user text"}, env);
        app = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{HUSHWRIGHT_APP}, env);
        ASSERT_TRUE(app->waitForLine("Hushwright: 起動しました", 30s)) << "the application did not start";
        ASSERT_TRUE(sway->bindToCaller("F12", [this](bool pressed) {
            std::lock_guard lock(mutex);
            triggers.push_back(std::make_unique<TestSupport::ChildProcess>(
                std::vector<std::string>{HUSHWRIGHT_APP, "--recording-key", pressed ? "press" : "release"}, env));
        }));
    }

    void TearDown() override {
        app.reset();
        std::lock_guard lock(mutex);
        triggers.clear();
    }

    void seedSettings() {
        Platform::FileUserDefaults defaults(folder.path() / "config" / "Hushwright" / "user-defaults.json");
        Hushwright::AppSettings settings;
        settings.engine = VoiceCore::EngineID::openAICompatible;
        settings.cloudBaseURL = server.url("/v1");
        settings.memoryPolicy = VoiceCore::MemoryPolicy::everySession;
        settings.recordingPreviewEnabled = false;
        ASSERT_TRUE(settings.save([&](std::string_view bytes) { return Hushwright::AppSettings::persist(defaults, bytes); }));
        ASSERT_TRUE(defaults.setBoolean("pamuli.SetupCompleted.v4", true));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", sway->busAddress().c_str(), 1);
        Platform::Linux::LibsecretStore secrets;
        Hushwright::CloudKeychain keychain{secrets};
        ASSERT_TRUE(keychain.setKey(std::string("sk-test"), VoiceCore::CloudProvider::openAICompatible));
    }

    // Holds the bound key while the microphone plays the speech.
    void dictate() {
        ASSERT_TRUE(sway->keyboard().press(KEY_F12));
        ASSERT_TRUE(recording()) << "the press never started a recording";
        pulse->feed(std::span<const std::int16_t>(speech.samples));
        std::vector<std::int16_t> tail(speech.rate / 2, 0);
        pulse->feed(std::span<const std::int16_t>(tail));
        ASSERT_TRUE(pulse->waitFed());
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(sway->keyboard().release(KEY_F12));
    }

    // Whether the application reads the microphone (a record stream on the server) within 10 s.
    bool recording() {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            TestSupport::ChildProcess list({"pactl", "-s", pulse->address(), "list", "source-outputs", "short"}, env);
            list.closeInput();
            if (!list.readAll(5s).empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::optional<std::string> clipboardText() {
        TestSupport::ChildProcess paste({"wl-paste", "--no-newline"}, env);
        paste.closeInput();
        return paste.readAll(5s);
    }

    ModelFixtures::TemporaryFolder folder;
    std::unique_ptr<TestSupport::SwaySession> sway;
    TestSupport::Speech speech;
    std::unique_ptr<TestSupport::PulseServer> pulse;
    TestSupport::LoopbackHttpsServer server;
    std::vector<std::string> env;
    std::unique_ptr<TestSupport::ChildProcess> keyring, clipboard, app;
    std::mutex mutex;
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> triggers;
};

TEST_F(WaylandDictation, EachFieldGetsExactlyTheTextThePasswordFieldNothingAndTheClipboardIsBack) {
    const Receiver receivers[] = {
        {"GTK 3", HUSHWRIGHT_GTK3_RECEIVER, false},
        {"GTK 4", HUSHWRIGHT_GTK4_RECEIVER, false},
        {"Qt 6", HUSHWRIGHT_INSERTION_RECEIVER, false},
        {"GTK 3 on XWayland", HUSHWRIGHT_GTK3_RECEIVER, true},
    };
    for (const auto& receiver : receivers) {
        SCOPED_TRACE(receiver.name);
        auto renv = receiver.onXWayland ? sway->x11Environment() : sway->environment();
        if (!receiver.onXWayland) {
            renv.push_back("GDK_BACKEND=wayland");
            renv.push_back("QT_QPA_PLATFORM=wayland");
        }
        renv.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        TestSupport::ChildProcess child({receiver.program}, renv);
        ASSERT_TRUE(child.waitForLine("ready"));
        ASSERT_TRUE(sway->focusWindowOf(child.pid()));

        child.send("focus line");
        ASSERT_TRUE(child.waitForLine("focused:line"));
        ASSERT_NO_FATAL_FAILURE(dictate());
        EXPECT_TRUE(child.waitForLine(std::string("line:") + recognised, 30s));
        EXPECT_EQ(child.nextLineStartingWith("line:", 500ms), std::nullopt) << "more than the text arrived";
        EXPECT_EQ(clipboardText(), "user text");

        child.send("focus password");
        ASSERT_TRUE(child.waitForLine("focused:password"));
        ASSERT_NO_FATAL_FAILURE(dictate());
        EXPECT_EQ(child.nextLineStartingWith("password:", 10s), std::nullopt) << "the password field got text";
        EXPECT_EQ(clipboardText(), "user text");
        child.send("quit");
        child.stop();
    }
}

} // namespace

#endif
