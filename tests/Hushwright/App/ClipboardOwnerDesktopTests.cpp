// The whole application under a private X11 desktop while another program
// holds the clipboard and never answers for it: the recording key, pressed
// through XTEST on the real key road, still starts a recording, the indicator
// appears and the release is taken, and the event loop is never held.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Hushwright/App/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "support/ClipboardOwners.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/XTestKeySender.h"

// Last: Xlib's macros (None, Bool, Status) stay out of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#ifdef HUSHWRIGHT_APPLICATION_SHELL

using namespace std::chrono_literals;

namespace {

void replace(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    env.push_back(name + "=" + value);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Whether a viewable window named `name` is under `window`.
bool viewableWindowNamed(Display* x, Window window, const char* name) {
    char* windowName = nullptr;
    if (XFetchName(x, window, &windowName) && windowName) {
        const bool same = std::strcmp(windowName, name) == 0;
        XFree(windowName);
        XWindowAttributes attributes;
        if (same && XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable)
            return true;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, window, &root, &parent, &children, &count))
        return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i)
        found = viewableWindowNamed(x, children[i], name);
    if (children)
        XFree(children);
    return found;
}

std::string said(const TestSupport::ChildProcess& child) {
    std::string all;
    for (const auto& line : child.lines())
        all += line + "\n";
    return all;
}

class SilentClipboardOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ready()) << session.error();
        ASSERT_TRUE(pulse.running()) << pulse.error();
        for (const char* name : {"home", "config", "data", "cache", "run"})
            std::filesystem::create_directories(folder.path() / name);
        std::filesystem::permissions(folder.path() / "run", std::filesystem::perms::owner_all);
        env = session.environment();
        replace(env, "HOME", (folder.path() / "home").string());
        replace(env, "XDG_CONFIG_HOME", (folder.path() / "config").string());
        replace(env, "XDG_DATA_HOME", (folder.path() / "data").string());
        replace(env, "XDG_CACHE_HOME", (folder.path() / "cache").string());
        replace(env, "XDG_RUNTIME_DIR", (folder.path() / "run").string());
        replace(env, "PULSE_SERVER", pulse.address());

        // A finished setup with right Alt as the recording key. No status area:
        // the main window opens at start, with its text fields.
        const auto model = folder.path() / "data" / "ggml.bin";
        ModelFixtures::writeFile(model, "model");
        Platform::FileUserDefaults defaults(folder.path() / "config" / "Hushwright" / "user-defaults.json");
        Hushwright::AppSettings settings;
        settings.modelPaths = {{"whisperTurbo", model.string()}};
        settings.shortcut = Hushwright::RecordingKey::rightOption;
        settings.memoryPolicy = VoiceCore::MemoryPolicy::everySession;
        settings.recordingPreviewEnabled = false;
        ASSERT_TRUE(settings.save([&](std::string_view bytes) { return Hushwright::AppSettings::persist(defaults, bytes); }));
        ASSERT_TRUE(defaults.setBoolean("pamuli.SetupCompleted.v4", true));
    }

    // Starts the application and waits for its main window and its key monitor.
    std::unique_ptr<TestSupport::ChildProcess> start() {
        auto app = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{HUSHWRIGHT_APPLICATION_SHELL}, env);
        EXPECT_TRUE(app->waitForLine("Hushwright: 起動しました", 30s)) << said(*app);
        const auto& lines = app->lines();
        if (std::none_of(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("window shown", 0) == 0; })) {
            EXPECT_TRUE(app->nextLineStartingWith("window shown", 15s)) << said(*app);
        }
        while (app->nextLine(1s)) {
        }  // the start's own work is done
        return app;
    }

    // Holds right Alt: the recording starts and the indicator shows; the release ends it.
    void recordThroughTheKey(TestSupport::ChildProcess& app) {
        TestSupport::XTestKeySender keys(session.displayName());
        ASSERT_TRUE(keys.connected());
        Display* x = XOpenDisplay(session.displayName().c_str());
        ASSERT_NE(x, nullptr);
        keys.press(XK_Alt_R);
        // Guards against a hang only: each field's blocked read waits seconds.
        EXPECT_TRUE(app.waitForLine("state recording", 4s)) << said(app);
        EXPECT_TRUE(waitFor([&] { return viewableWindowNamed(x, DefaultRootWindow(x), "Hushwright indicator"); }, 4s))
            << "the indicator did not appear\n" << said(app);
        keys.release(XK_Alt_R);
        EXPECT_TRUE(app.nextLineStartingWith("state ", 4s)) << "the release was not taken\n" << said(app);
        XCloseDisplay(x);
    }

    ModelFixtures::TemporaryFolder folder;
    TestSupport::DesktopSession session;
    TestSupport::PulseServer pulse;
    std::vector<std::string> env;
};

// The key road itself, with no one else on the clipboard.
TEST_F(SilentClipboardOwnerTest, TheRecordingKeyStartsARecordingInTheRunningApplication) {
    auto app = start();
    recordThroughTheKey(*app);
    app->stop();
}

TEST_F(SilentClipboardOwnerTest, AnOwnerThatNeverAnswersHoldsUpNeitherKeyNorIndicator) {
    auto app = start();
    const std::size_t before = app->lines().size();
    TestSupport::SilentClipboardOwner owner(session.displayName());
    ASSERT_TRUE(owner.owning());
    std::this_thread::sleep_for(500ms);  // the owner change reaches the application
    recordThroughTheKey(*app);
    while (app->nextLine(1s)) {
    }
    // A guard against a hang, not a measure of speed: one blocked read alone waits 5 s.
    for (std::size_t i = before; i < app->lines().size(); ++i)
        if (app->lines()[i].rfind("stall ", 0) == 0) {
            EXPECT_LT(std::stoi(app->lines()[i].substr(6)), 2000) << "the event loop was held\n" << said(*app);
        }
    app->stop();
}

}  // namespace

#endif
