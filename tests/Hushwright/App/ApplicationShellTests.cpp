// The running application's shell as the controller uses it: the login
// switch writes and removes the user's autostart entry.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ApplicationShell.h"
#include "Platform/ManualMainQueue.h"
#include "support/FakeKeyEventSource.h"
#include "support/ModelFixtures.h"

namespace Hushwright {
namespace {

using namespace std::chrono_literals;

// Tests run a real AppController over a hand-run queue, in-memory defaults and a temporary folder,
// so the autostart entry is checked as a file on disk. The controllers are locals of the test body
// and are destroyed before the fixture members they point to.
class ApplicationShellTest : public ::testing::Test {
protected:
    std::unique_ptr<AppController> make(ApplicationShell& shell) {
        ServiceFactory factory;
        factory.makeShortcutMonitor = [this] { return std::make_unique<ShortcutMonitor>(queue, keys); };
        ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        // Only the address is kept here, so the caller must declare the shell before the
        // controller and keep it alive as long.
        services.shell = &shell;
        services.defaults = &defaults;
        services.loadSettings = [] { return AppSettings{}; };
        services.openStore = [this] { return std::make_unique<LocalStore>(folder.path() / "store"); };
        auto controller = std::make_unique<AppController>(std::move(services), false);
        // Runs the work that is ready on the queue after construction, since nothing else drains
        // it.
        queue.runReady();
        return controller;
    }
    // Must match the config folder the first test hands to XdgLoginItem.
    std::filesystem::path entry() const { return folder.path() / "config" / "autostart" / "hushwright.desktop"; }

    ModelFixtures::TemporaryFolder folder;
    Platform::ManualMainQueue queue;
    Platform::MemoryUserDefaults defaults;
    TestSupport::FakeKeyEventSource keys;
};

TEST_F(ApplicationShellTest, TheLoginSwitchWritesAndRemovesTheAutostartEntry) {
    ApplicationShell shell(XdgLoginItem(folder.path() / "config", "/opt/hushwright/bin/hushwright"));
    auto controller = make(shell);
    EXPECT_FALSE(controller->loginEnabled());

    controller->setLaunchAtLogin(true);
    EXPECT_TRUE(controller->loginEnabled());
    EXPECT_TRUE(std::filesystem::exists(entry()));
    // Only the failure wording is ruled out; other status text may be present.
    EXPECT_EQ(controller->statusMessage().find("ログイン項目"), std::string::npos) << "no failure";

    // A later start finds it on.
    ApplicationShell again(XdgLoginItem(folder.path() / "config", "/opt/hushwright/bin/hushwright"));
    // This second controller is a temporary, gone at the end of the statement; the first one stays
    // alive to switch the entry off.
    EXPECT_TRUE(make(again)->loginEnabled());

    controller->setLaunchAtLogin(false);
    EXPECT_FALSE(controller->loginEnabled());
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(ApplicationShellTest, AnEntryThatCannotBeWrittenIsSaidAndTheSwitchStaysOff) {
    // The temporary stream closes at the semicolon, leaving a regular file where a config folder
    // is expected. No directory can be created beneath it, whatever the user's permissions.
    std::ofstream(folder.path() / "file") << "not a folder";
    ApplicationShell shell(XdgLoginItem(folder.path() / "file", "/opt/hushwright/bin/hushwright"));
    auto controller = make(shell);
    controller->setLaunchAtLogin(true);
    EXPECT_FALSE(controller->loginEnabled());
    // With position 0, rfind can match only at the start, so this is a prefix check and the reason
    // after the colon is left open.
    EXPECT_EQ(controller->statusMessage().rfind("ログイン項目を変更できません: ", 0), 0u) << controller->statusMessage();
}

} // namespace
} // namespace Hushwright
