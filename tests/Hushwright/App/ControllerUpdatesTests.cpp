// The controller's update checks against the real self-update services: signed
// application folders made by the update fixtures, a local update folder, and
// a loopback update server with the release manifest and archive.
#include "Hushwright/App/AppController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "ControllerFakes.h"
#include "Hushwright/Update/UpdateFixtures.h"
#include "Platform/ManualMainQueue.h"
#include "support/FakeKeyEventSource.h"
#include "support/LoopbackHttpsServer.h"

namespace fs = std::filesystem;
using Hushwright::AppController;
using namespace std::chrono_literals;

namespace {

// The real services, for an installed copy at `bundle`; the helper start and
// the termination are recorded instead of done.
class InstalledCopy final : public Hushwright::SystemUpdateServices {
public:
    explicit InstalledCopy(fs::path bundle)
        : SystemUpdateServices([this] { ++terminations; }), bundle_(std::move(bundle)) {}
    std::optional<fs::path> runningBundle() override { return bundle_; }
    void launchHelper(const fs::path& ticket) override {
        if (realLaunch)
            return SystemUpdateServices::launchHelper(ticket);
        launched.push_back(ticket);
    }
    bool realLaunch = false;
    std::vector<fs::path> launched;
    std::atomic<int> terminations{0};

private:
    fs::path bundle_;
};

class ControllerUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        key = ws.key("good");
        running = ws.app(ws.path / "install", "Hushwright.app", "1.0", "1", key);
        release = ws.zip(ws.app(ws.path / "release", "Hushwright.app", "1.1", "2", key), ws.path / "release.zip");
        server.routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/api/latest.json" && serveManifest) {
                ++manifestRequests;
                res.set_content(manifest, "application/json");
            } else if (req.path == "/releases/app.zip") {
                ++archiveRequests;
                res.set_content(UpdateFixtures::readText(release), "application/zip");
            } else {
                res.status = 404;
            }
        });
        server.start();
        const std::string base = "https://localhost:" + std::to_string(server.port());
        manifest = R"({"version":"1.1","build":"2","url":")" + base + R"(/releases/app.zip","sha256":")" +
                   UpdateFixtures::sha256OfFile(release) + R"(","size":)" + std::to_string(fs::file_size(release)) + "}";
        Hushwright::AppUpdateFetcher::setUpdateServer(base, server.caBundle());
        local = ws.path / "local";
        fs::create_directories(local);
        defaults.setString("pamuli.updateFolder", local.string());
        defaults.setBoolean("pamuli.SetupCompleted.v4", true);
        updates = std::make_shared<InstalledCopy>(running);
    }
    void TearDown() override {
        server.stop();
        Hushwright::AppUpdateFetcher::setUpdateServer("", "");
    }

    std::unique_ptr<AppController> make(bool diagnostic = false) {
        Hushwright::ServiceFactory factory;
        factory.makeShortcutMonitor = [this] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys); };
        Hushwright::ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        services.probes = &probes;
        services.defaults = &defaults;
        services.openStore = [this] { return std::make_unique<Hushwright::LocalStore>(ws.path / "store"); };
        services.updates = updates;
        return std::make_unique<AppController>(std::move(services), diagnostic);
    }

    // Waits until no check and no staging runs (they end on the main queue).
    void settle(AppController& c) {
        ASSERT_TRUE(queue.runUntil([&] { return !c.updateChecking() && !c.updateStaging(); }, 60s));
    }

    std::vector<fs::path> stages() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(ws.path / "install"))
            if (e.path().filename().string().rfind(".pamuli-update-", 0) == 0)
                out.push_back(e.path());
        return out;
    }

    UpdateFixtures::Workspace ws;
    fs::path key, running, release, local;
    TestSupport::LoopbackHttpsServer server;
    std::string manifest;  // set before the server answers anything
    std::atomic<bool> serveManifest{true};
    std::atomic<int> manifestRequests{0}, archiveRequests{0};
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    ControllerTesting::FakeProbes probes;
    Platform::MemoryUserDefaults defaults;
    std::shared_ptr<InstalledCopy> updates;
};

TEST_F(ControllerUpdates, ServerReleaseIsStagedOnceAndBeatsALocalCopyOfTheSameVersion) {
    ws.app(local, "Same.app", "1.1", "2", key);
    auto c = make();
    EXPECT_TRUE(c->updateChecking());  // the constructor started the check
    settle(*c);
    ASSERT_TRUE(c->availableUpdate());
    EXPECT_TRUE(c->availableUpdate()->manifest);
    EXPECT_EQ(c->availableUpdate()->version, "1.1");
    EXPECT_TRUE(c->lastUpdateCheck());
    ASSERT_TRUE(c->preparedUpdate());
    EXPECT_EQ(c->preparedUpdate()->label, "v1.1 (2)");
    EXPECT_TRUE(fs::exists(c->preparedUpdate()->ticket));
    EXPECT_EQ(stages(), std::vector<fs::path>{c->preparedUpdate()->ticket.parent_path()});
    EXPECT_EQ(archiveRequests.load(), 1);

    // The same release found again: already staged, nothing fetched.
    const auto staged = c->preparedUpdate();
    c->checkForUpdate();
    settle(*c);
    EXPECT_EQ(c->preparedUpdate(), staged);
    EXPECT_EQ(archiveRequests.load(), 1);
    EXPECT_EQ(manifestRequests.load(), 2);
}

// The very first start, before the onboarding showed the automatic check's
// switch, asks no server; the user's own check and a later start do.
TEST_F(ControllerUpdates, TheFirstStartAsksNoServerBeforeTheSetupWasSeen) {
    defaults.remove("pamuli.SetupCompleted.v4");
    {
        auto c = make();
        settle(*c);
        EXPECT_EQ(manifestRequests.load(), 0);
        EXPECT_FALSE(c->lastUpdateCheck());
        c->checkForUpdate();
        settle(*c);
        EXPECT_EQ(manifestRequests.load(), 1) << "the user's own check";
    }
    defaults.setBoolean("pamuli.SetupCompleted.v4", true);
    auto later = make();
    settle(*later);
    EXPECT_EQ(manifestRequests.load(), 2) << "a start after the setup";
}

TEST_F(ControllerUpdates, SecondCheckDuringTheStagingStartsNoSecondOne) {
    auto c = make();
    ASSERT_TRUE(queue.runUntil([&] { return c->updateStaging(); }, 60s));
    c->checkForUpdate();
    settle(*c);
    EXPECT_EQ(archiveRequests.load(), 1);
    EXPECT_EQ(stages().size(), 1u);
    EXPECT_TRUE(c->preparedUpdate());
}

TEST_F(ControllerUpdates, WhatTheCheckChooses) {
    struct Case {
        const char* name;
        std::optional<std::pair<std::string, std::string>> localCopy;
        bool askServer;
        bool serverAnswers;
        std::optional<std::string> chosenVersion;
        bool fromServer;
    };
    const Case cases[] = {
        {"local newer than the release", std::pair{"1.3", "5"}, true, true, "1.3", false},
        {"switch off: local only", std::pair{"1.2", "3"}, false, true, "1.2", false},
        {"switch off, nothing local", std::nullopt, false, true, std::nullopt, false},
        {"server unreachable", std::nullopt, true, false, std::nullopt, false},
        {"local older than the running copy", std::pair{"0.9", "1"}, true, false, std::nullopt, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(local);
        fs::create_directories(local);
        if (test.localCopy)
            ws.app(local, "Copy.app", test.localCopy->first, test.localCopy->second, key);
        defaults.setBoolean("pamuli.CheckUpdatesOnLaunch", test.askServer);
        serveManifest = test.serverAnswers;
        manifestRequests = 0;
        archiveRequests = 0;
        auto c = make();
        settle(*c);
        // Only the server's answer counts as a check of the newest version.
        EXPECT_EQ(c->lastUpdateCheck().has_value(), test.askServer && test.serverAnswers);
        EXPECT_EQ(c->availableUpdate().has_value(), test.chosenVersion.has_value());
        if (c->availableUpdate() && test.chosenVersion) {
            EXPECT_EQ(c->availableUpdate()->version, *test.chosenVersion);
            EXPECT_EQ(c->availableUpdate()->manifest.has_value(), test.fromServer);
        }
        EXPECT_EQ(manifestRequests > 0, test.askServer && test.serverAnswers);
        // A server that could not be asked is reported, never taken for "nothing newer".
        EXPECT_EQ(c->updateCheckFailure(), test.askServer && !test.serverAnswers
                                               ? "更新サーバーを確認できませんでした。" +
                                                     std::string(Hushwright::AppUpdateFetcher::noResponseMessage)
                                               : "");
        EXPECT_EQ(archiveRequests.load(), 0);
        EXPECT_FALSE(c->preparedUpdate());
        EXPECT_TRUE(stages().empty());
    }
}

TEST_F(ControllerUpdates, ALocalCopyFromAnotherSignerIsNotOffered) {
    defaults.setBoolean("pamuli.CheckUpdatesOnLaunch", false);
    ws.app(local, "Foreign.app", "9.0", "9", ws.key("other"));
    ws.app(local, "Ours.app", "1.2", "3", key);
    auto c = make();
    settle(*c);
    ASSERT_TRUE(c->availableUpdate());
    EXPECT_EQ(c->availableUpdate()->version, "1.2");
    fs::remove_all(local / "Ours.app");
    c->checkForUpdate();
    settle(*c);
    EXPECT_FALSE(c->availableUpdate());
}

TEST_F(ControllerUpdates, UpdateFolderKeyAndTheSwitchDefault) {
    defaults.setBoolean("pamuli.CheckUpdatesOnLaunch", false);
    ws.app(ws.path / "install", "Newer.app", "2.0", "9", key);  // beside the running copy
    auto c = make();
    settle(*c);
    EXPECT_EQ(c->updateFolder(), local);
    EXPECT_FALSE(c->availableUpdate());

    // An empty text is the folder that holds the running copy.
    c->setUpdateFolder(std::nullopt);
    EXPECT_EQ(defaults.string("pamuli.updateFolder"), "");
    EXPECT_EQ(c->updateFolder(), ws.path / "install");
    settle(*c);
    ASSERT_TRUE(c->availableUpdate());
    EXPECT_EQ(c->availableUpdate()->version, "2.0");
    // A check that finds nothing clears it.
    c->setUpdateFolder(local);
    settle(*c);
    EXPECT_FALSE(c->availableUpdate());

    // Absent or not a Boolean: the server is asked.
    defaults.remove("pamuli.CheckUpdatesOnLaunch");
    EXPECT_TRUE(c->checksForUpdatesOnLaunch());
    defaults.setString("pamuli.CheckUpdatesOnLaunch", "no");
    EXPECT_TRUE(c->checksForUpdatesOnLaunch());
}

TEST_F(ControllerUpdates, ApplyingTheStagedUpdate) {
    auto c = make();
    settle(*c);
    ASSERT_TRUE(c->preparedUpdate());
    const fs::path ticket = c->preparedUpdate()->ticket;

    // While recording: nothing happens and nothing is said.
    c->setState(AppController::State::recording);
    const std::string before = c->statusMessage();
    c->applyPreparedUpdate();
    EXPECT_TRUE(updates->launched.empty());
    EXPECT_EQ(c->statusMessage(), before);
    c->setState(AppController::State::idle);

    c->applyPreparedUpdate();
    EXPECT_EQ(updates->launched, std::vector<fs::path>{ticket});
    EXPECT_EQ(defaults.string("pamuli.lastUpdateTicket"), ticket.string());
    EXPECT_EQ(updates->terminations.load(), 1);
    EXPECT_FALSE(c->permissionChecks().working());  // shut down before quitting
}

TEST_F(ControllerUpdates, AFailedHelperStartForgetsTheStagedUpdateAndSaysWhy) {
    auto c = make();
    settle(*c);
    ASSERT_TRUE(c->preparedUpdate());
    updates->realLaunch = true;  // this test process is not the stage's application
    c->applyPreparedUpdate();
    EXPECT_FALSE(c->preparedUpdate());
    EXPECT_EQ(c->statusMessage(), "現在のアプリと更新準備が一致しません。候補を選び直してください。");
    EXPECT_EQ(updates->terminations.load(), 0);
    EXPECT_EQ(stages().size(), 1u);  // the stage stays on disk
}

TEST_F(ControllerUpdates, DiagnosticControllerNeverChecks) {
    ws.app(local, "Newer.app", "2.0", "9", key);
    auto c = make(true);
    c->checkForUpdate();
    c->prepareUpdateInBackground({"x", "9.0", "9", Hushwright::AppUpdateFetcher::Manifest{}});
    queue.runUntil([] { return false; }, 200ms);
    EXPECT_FALSE(c->updateChecking());
    EXPECT_FALSE(c->updateStaging());
    EXPECT_FALSE(c->availableUpdate());
    EXPECT_EQ(manifestRequests.load(), 0);
}

} // namespace
