// The recording-key sheet on a real X server with openbox and the XInput key
// tap: keys typed through XTEST register Control+Option+K into the settings
// file, the recording key inside the open sheet reaches no recording, another
// window taking the focus closes the sheet and the key works again, and the
// reaction test reports the key's press and release.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "Hushwright/App/AppSettings.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"
#include "Platform/UserDefaults.h"
#include "VoiceCore/Json.h"

namespace {

using TestSupport::ChildProcess;
using namespace std::chrono_literals;

#ifdef HUSHWRIGHT_SETTINGS_PAGE

// No line starting with `prefix` within `limit`.
bool quietFor(ChildProcess& child, const std::string& prefix, std::chrono::milliseconds limit) {
    return !child.nextLineStartingWith(prefix, limit).has_value();
}

struct SettingsDesktop : ::testing::Test {
    static TestSupport::VirtualDisplayOptions withWindowManager() {
        TestSupport::VirtualDisplayOptions options;
        options.windowManager = true;
        return options;
    }
    TestSupport::VirtualDisplay display{withWindowManager()};
    ModelFixtures::TemporaryFolder folder;

    std::vector<std::string> environment() const {
        auto env = display.environment();
        env.push_back("QT_QPA_PLATFORM=xcb");
        return env;
    }
    // What the settings file holds now, read afresh.
    std::optional<Hushwright::AppSettings> storedSettings() const {
        Platform::FileUserDefaults defaults(folder.path() / "defaults.json");
        auto bytes = defaults.data(Hushwright::AppSettings::defaultsKey);
        if (!bytes) return std::nullopt;
        try {
            return Hushwright::AppSettings::fromJSON(VoiceCore::json::parse(*bytes));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

void controlOptionK(TestSupport::XTestKeySender& keys) {
    keys.press(XK_Control_L);
    keys.press(XK_Alt_L);
    keys.press(XK_k);
    keys.release(XK_k);
    keys.release(XK_Alt_L);
    keys.release(XK_Control_L);
}

TEST_F(SettingsDesktop, RegistersTheKeyPausesItWhileOpenAndReArmsWhenTheSheetCloses) {
    ASSERT_TRUE(display.running()) << display.error();
    ChildProcess page({HUSHWRIGHT_SETTINGS_PAGE, (folder.path() / "defaults.json").string()}, environment());
    auto button = page.nextLineStartingWith("button ", 20s);
    ASSERT_TRUE(button) << "the page did not show";
    int bx = 0, by = 0;
    std::istringstream(button->substr(7)) >> bx >> by;
    const auto& seen = page.lines();
    const bool tapReady = std::find(seen.begin(), seen.end(), "shortcut 1") != seen.end();
    ASSERT_TRUE(tapReady || page.waitForLine("shortcut 1", 15s)) << "the key tap did not start";

    TestSupport::XTestKeySender keys(display.name());
    ASSERT_TRUE(keys.connected());
    auto openSheet = [&] {
        keys.moveTo(bx, by);
        keys.click(1);
        const bool open = page.waitForLine("sheet open", 10s);
        std::this_thread::sleep_for(300ms);  // the sheet's window takes the keyboard
        return open;
    };

    // Register Control+Option+K; Return saves it.
    ASSERT_TRUE(openSheet());
    controlOptionK(keys);
    ASSERT_TRUE(page.waitForLine("candidate Ctrl + Alt + K", 10s)) << [&] {
        std::string all;
        for (const auto& line : page.lines()) all += line + "\n";
        return all;
    }();
    keys.tap(XK_Return);
    ASSERT_TRUE(page.waitForLine("sheet closed", 10s));
    auto stored = storedSettings();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->shortcut, Hushwright::RecordingKey::custom);
    EXPECT_EQ(stored->customShortcut, (VoiceCore::RecordingKeyBinding{40, false}));
    std::this_thread::sleep_for(500ms);  // the monitor takes the new key after its re-check

    // The new key outside the sheet reaches the controller (refused: there is no microphone).
    page.send("clear-status");
    controlOptionK(keys);
    EXPECT_TRUE(page.nextLineStartingWith("status ", 10s)) << "the recording key was not seen";

    // Inside the sheet the same key starts nothing.
    ASSERT_TRUE(openSheet());
    page.send("clear-status");
    controlOptionK(keys);
    EXPECT_TRUE(quietFor(page, "status ", 1500ms));

    // Another window takes the focus: the sheet closes and the key works again.
    keys.focusOwnWindow();
    ASSERT_TRUE(page.waitForLine("sheet closed", 10s));
    std::this_thread::sleep_for(300ms);
    page.send("clear-status");
    controlOptionK(keys);
    EXPECT_TRUE(page.nextLineStartingWith("status ", 10s)) << "the monitor did not re-arm";

    // The reaction test reports press and release instead of recording.
    page.send("keytest");
    ASSERT_TRUE(page.nextLineStartingWith("diagnostic Ctrl + Alt + Kを押して離してください", 10s));
    keys.press(XK_Control_L);
    keys.press(XK_Alt_L);
    keys.press(XK_k);
    EXPECT_TRUE(page.waitForLine("diagnostic 押下を検出しました。キーを離してください（録音していません）", 10s));
    keys.release(XK_k);
    keys.release(XK_Alt_L);
    keys.release(XK_Control_L);
    EXPECT_TRUE(page.waitForLine("diagnostic 押下と解放を検出しました（録音していません）", 10s));
    page.send("quit");
}

TEST(SettingsAccessibility, EverySwitchAndPickerCarriesItsRowTitle) {
    TestSupport::DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    ModelFixtures::TemporaryFolder folder;
    auto env = desktop.environment();
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    ChildProcess page({HUSHWRIGHT_SETTINGS_PAGE, (folder.path() / "defaults.json").string()}, env);
    ASSERT_TRUE(page.waitForLine("ready", 20s));
    // The control itself carries the title (a label beside it does not count).
    auto named = [](const std::string& tree, const std::string& name) {
        std::istringstream lines(tree);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("label|", 0) != 0 && line.size() > name.size() + 1 &&
                line.compare(line.size() - name.size() - 1, std::string::npos, "|" + name) == 0)
                return true;
        return false;
    };
    const struct {
        int tab;
        std::vector<std::string> controls;
    } tabs[] = {{0, {"録音方法", "自動で入力", "言いよどみを取り除く", "効果音", "ログイン時に起動", "録音キーを変更"}},
                {1, {"主な言語", "追加の言語", "文字のプレビュー", "アプリに合わせて整える"}}};
    for (const auto& t : tabs) {
        page.send("tab " + std::to_string(t.tab));
        const std::string tree = desktop.accessibleTree("settings_page", t.controls.back());
        for (const auto& control : t.controls) EXPECT_TRUE(named(tree, control)) << control << "\n" << tree;
    }
    page.send("quit");
}

// A screen reader's press on "GNOME のショートカットに追加" runs it as a click does.
TEST(SettingsAccessibility, TheGnomeShortcutButtonRunsFromAPressOverAssistiveTechnology) {
    TestSupport::DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    ModelFixtures::TemporaryFolder folder;
    auto env = desktop.environment();
    env.push_back("GSETTINGS_BACKEND=memory");
    ChildProcess page({HUSHWRIGHT_SETTINGS_PAGE, (folder.path() / "defaults.json").string(), "gnome-wayland"}, env);
    ASSERT_TRUE(page.waitForLine("ready", 20s));
    ASSERT_TRUE(desktop.pressAccessible("settings_page", "GNOME のショートカットに追加"));
    // A fresh profile records with right Alt, which GNOME cannot bind: the row says so.
    const auto status = page.nextLineStartingWith("gnome-status ", 10s);
    ASSERT_TRUE(status) << "the press did nothing";
    EXPECT_NE(status->find("GNOME のショートカットにできません"), std::string::npos) << *status;
    page.send("quit");
}

#endif

}  // namespace
