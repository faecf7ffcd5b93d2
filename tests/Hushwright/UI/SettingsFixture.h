/*
 * Wires a real controller to fakes that a test steers through public fields and reads back
 * afterwards. ControllerFixture passes pointers to its own members into the controller's services,
 * builds the controller and runs the queue until the first permission checks are done. services()
 * then gives the settings page's models the same queue, defaults and fakes, so both sides see one
 * state.
 */
#pragma once
// A controller for the settings page's models: a real AppController on a
// manual main queue with answering permission probes, a key monitor over the
// scripted key source, in-memory user defaults (which can refuse writes, as
// a full disk does) and a shell that records what it is asked.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Hushwright/App/AppController.h"
#include "Hushwright/UI/SettingsView.h"
#include "Platform/DesktopOpener.h"
#include "Platform/KeyboardState.h"
#include "Platform/ManualMainQueue.h"
#include "Platform/RunningApplications.h"
#include "support/FakeKeyEventSource.h"

namespace SettingsTesting {

using namespace std::chrono_literals;

// The switches are atomic, so a check on another thread can read them while a test changes them.
// The microphone and posting probes are fixed at granted.
class Probes final : public Platform::PermissionProbes {
public:
    std::atomic<bool> listen{true};
    // The desktop's accessibility switch, which enableAccessibility turns on.
    std::atomic<bool> accessibility{true};
    std::atomic<int> switchedOn{0};
    bool microphoneAuthorized() override { return true; }
    bool accessibilityTrusted() override { return accessibility.load(); }
    // Turning the switch on also changes what accessibilityTrusted() answers from then on; the
    // count tells a test how often it was asked for.
    bool enableAccessibility() override {
        ++switchedOn;
        accessibility = true;
        return true;
    }
    bool listenPreflight() override { return listen.load(); }
    bool postingAvailable() override { return true; }
};

class Shell final : public Hushwright::ShellServices {
public:
    std::vector<std::string> calls;
    bool loginOn = false;
    bool loginRefused = false;
    void openWindow(const std::string& page) override { calls.push_back("window " + page); }
    bool loginItemEnabled() override { return loginOn; }
    void checkForUpdate() override { calls.push_back("update check"); }
    void cancelModelDownload() override {}
    void runProbeCleanup() override { calls.push_back("probe cleanup"); }
    // The request is recorded before a refusal throws, so a refused change still shows up in
    // `calls` while loginOn keeps its old value.
    void setLoginItemEnabled(bool on) override {
        calls.push_back(on ? "login on" : "login off");
        if (loginRefused) throw std::runtime_error("ログイン項目を変更できません");
        loginOn = on;
    }
};

// Keyboard settings, panels and URLs go into one list in the order they were opened, and opening
// always succeeds.
class Opener final : public Platform::DesktopOpener {
public:
    std::vector<std::string> opened;
    bool openKeyboardSettings() override {
        opened.push_back("keyboard");
        return true;
    }
    bool openSettingsPanel(const std::string& panel) override {
        opened.push_back(panel);
        return true;
    }
    bool openURL(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
};

// Held keys and modifier flags are independent: adding a modifier's code to `held` leaves `flags`
// as it was, so a test sets both when it needs both.
class Keyboard final : public Platform::KeyboardState {
public:
    std::set<std::uint16_t> held;
    std::uint64_t flags = 0;
    bool keyDown(std::uint16_t code) override { return held.count(code) > 0; }
    std::uint64_t modifierFlags() override { return flags; }
};

class Apps final : public Platform::RunningApplications {
public:
    std::vector<Platform::ListedApplication> list;
    std::map<std::string, std::string> icons;
    std::vector<Platform::ListedApplication> runningApplications() override { return list; }
    // An application without an entry in `icons` has no icon name, which lets a test cover that
    // case by leaving it out.
    std::optional<std::string> iconName(const std::string& id) override {
        auto found = icons.find(id);
        return found == icons.end() ? std::nullopt : std::optional(found->second);
    }
};

// Members are destroyed in reverse order, so the controller, declared last, goes before the queue
// and fakes it points to. Keep new fakes above it.
struct ControllerFixture {
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    Probes probes;
    Shell shell;
    Opener opener;
    Keyboard keyboard;
    Apps apps;
    Platform::MemoryUserDefaults defaults;
    Hushwright::AppSettings stored;
    std::optional<std::string> cloudKey;
    std::unique_ptr<Hushwright::AppController> controller;

    explicit ControllerFixture(bool diagnostic = false,
                               std::function<void(Hushwright::ControllerServices&)> configure = {}) {
        Hushwright::ServiceFactory factory;
        // Each monitor the controller asks for listens to the same scripted `keys`, so a test can
        // keep sending keys through one source.
        factory.makeShortcutMonitor = [this] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys); };
        Hushwright::ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        services.probes = &probes;
        services.shell = &shell;
        services.defaults = &defaults;
        // Read when called, so this returns what `stored` holds at that moment. During
        // construction that is still the default record, unless `configure` changes the services.
        services.loadSettings = [this] { return stored; };
        services.installation.applicationPath = "/opt/Hushwright.app";
        // Runs after the defaults are filled in and before the controller takes the services, so a
        // test can replace any of them here.
        if (configure) configure(services);
        controller = std::make_unique<Hushwright::AppController>(std::move(services), diagnostic);
        settle();
    }

    // Runs the main queue until no permission check is out or queued.
    bool settle() {
        // Both conditions are needed, since one check can be finished while the next is still
        // queued. The wait gives up after ten seconds.
        return queue.runUntil(
            [&] { return !controller->permissionChecks().working() && !controller->hasPendingPermissionCheck(); },
            10s);
    }

    Hushwright::UI::SettingsServices services() {
        Hushwright::UI::SettingsServices s{.mainQueue = queue};
        s.defaults = &defaults;
        // Every provider gets the same key, looked up at call time, so changing `cloudKey` later
        // takes effect; while it is unset there is no key. The lambda points back to this fixture,
        // which must outlive the returned services.
        s.cloudKey = [this](VoiceCore::CloudProvider) { return cloudKey; };
        s.opener = &opener;
        s.runningApps = &apps;
        s.keyboard = &keyboard;
        s.appVersion = "0.4.0";
        s.appBuild = "12";
        s.ownIdentity = "Hushwright";
        return s;
    }

    // Changes one field of the settings record as the views do.
    template <class Edit>
    void edit(Edit change) {
        Hushwright::UI::editSettings(*controller, change);
    }
};

}  // namespace SettingsTesting
