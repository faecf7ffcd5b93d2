// The dedicated input probe on a private X display, window manager and
// accessibility bus: the shipped input receiver (or a windowless stand-in
// that writes a given report), the real accessibility, clipboard and
// synthetic input backends. After every run the user's clipboard text is back,
// the probe folder is gone and no receiver is left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "Hushwright/App/CrossAppInputProbe.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/MainQueue.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"

#if defined(HUSHWRIGHT_INPUT_RECEIVER_BUNDLE) && defined(HUSHWRIGHT_FAKE_INPUT_RECEIVER)

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Hushwright::CrossAppInputProbe;
using Code = VoiceCore::InputDiagnostic::Code;

// The real accessibility with the trust answer overridden.
class Untrusted final : public Platform::Accessibility {
public:
    explicit Untrusted(Platform::Accessibility& real) : real_(real) {}
    bool isProcessTrusted() override { return false; }
    bool secureEventInputEnabled() override { return real_.secureEventInputEnabled(); }
    Platform::AXElementRef systemWide() override { return real_.systemWide(); }
    Platform::AXElementRef application(std::int32_t pid) override { return real_.application(pid); }

private:
    Platform::Accessibility& real_;
};

// Processes whose executable lies inside `folder`.
std::vector<pid_t> processesIn(const fs::path& folder) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().starts_with(folder.string())) found.push_back(std::stoi(name));
    }
    return found;
}

struct InputProbe : ::testing::Test {
    std::unique_ptr<TestSupport::DesktopSession> session;
    std::unique_ptr<Platform::AtspiAccessibility> accessibility;
    std::unique_ptr<Untrusted> untrusted;
    std::unique_ptr<Platform::X11Workspace> workspace;
    std::unique_ptr<Platform::X11Pasteboard> board;
    std::unique_ptr<Platform::X11SyntheticInput> input;
    std::unique_ptr<Hushwright::InputServices> services;
    Platform::RunLoopMainQueue queue;
    ModelFixtures::TemporaryFolder runtime;  // stands in for $XDG_RUNTIME_DIR
    ModelFixtures::TemporaryFolder bundles;
    fs::path receiver = HUSHWRIGHT_INPUT_RECEIVER_BUNDLE;
    std::vector<VoiceCore::InputDiagnostic> seen;
    std::uint64_t epoch = 7;
    bool epochMovesOnEveryRead = false;

    void SetUp() override {
        session = std::make_unique<TestSupport::DesktopSession>();
        ASSERT_TRUE(session->ready()) << session->error();
        session->useInThisProcess();
        // The receiver inherits these: Qt's accessibility bridge on, on this display.
        ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("NO_AT_BRIDGE", "0", 1);
        ::unsetenv("PAMULI_FAKE_RECEIVER_REPORT");
        ASSERT_TRUE(session->setClipboard("user text"));
        accessibility = std::make_unique<Platform::AtspiAccessibility>();
        untrusted = std::make_unique<Untrusted>(*accessibility);
        workspace = std::make_unique<Platform::X11Workspace>();
        board = std::make_unique<Platform::X11Pasteboard>();
        input = std::make_unique<Platform::X11SyntheticInput>();
        ASSERT_TRUE(workspace->connected() && board->connected() && input->connected());
        services = std::make_unique<Hushwright::InputServices>(Hushwright::InputServices{*accessibility, *workspace});
    }
    void TearDown() override {
        board.reset();
        input.reset();
        workspace.reset();
    }

    // A copy of a receiver bundle: `executable` as bin/Receiver, `identifier` in info.json.
    fs::path bundle(const fs::path& executable, const std::string& identifier) {
        const auto made = bundles.path() / ("copy" + std::to_string(++copies)) / "PamuliInputReceiver.app";
        fs::create_directories(made / "bin");
        fs::copy_file(executable, made / "bin" / "Receiver");
        ModelFixtures::writeFile(made / "info.json", "{\"CFBundleIdentifier\": \"" + identifier + "\"}");
        return made;
    }
    fs::path fake(const std::string& report) {
        ::setenv("PAMULI_FAKE_RECEIVER_REPORT", report.c_str(), 1);
        return bundle(HUSHWRIGHT_FAKE_INPUT_RECEIVER, std::string(CrossAppInputProbe::receiverIdentifier));
    }

    Platform::Future<std::string> start(bool delayed, std::stop_token stop = {}, bool trusted = true) {
        CrossAppInputProbe::Services probe{
            .queue = queue,
            .input = trusted ? *services : untrustedServices(),
            .environment = [this] { return Hushwright::SelectionInsertionEnvironment::system(*services, *board, *input); },
            .receiverBundle = receiver,
            .folderParent = runtime.path()};
        auto readEpoch = [this] { return epochMovesOnEveryRead ? ++epoch : epoch; };
        return CrossAppInputProbe::run(probe, readEpoch, delayed,
                                       [this](const VoiceCore::InputDiagnostic& d) { seen.push_back(d); }, stop);
    }
    std::string finish(Platform::Future<std::string> future) {
        EXPECT_TRUE(queue.runUntil([&] { return future.ready(); }, 3min));
        return future.outcome().value();
    }
    std::string probe(bool delayed = true) { return finish(start(delayed)); }

    // What every run leaves: the slot empty, no folder, the clipboard back, no receiver running.
    void expectNothingLeft(const fs::path& bundleFolder) {
        EXPECT_FALSE(CrossAppInputProbe::currentCleanup());
        EXPECT_TRUE(fs::is_empty(runtime.path()));
        // The clipboard's own restore and the receiver's exit may take a moment.
        queue.runUntil([&] { return processesIn(bundleFolder).empty() && session->readClipboard() == "user text"; },
                       10s);
        EXPECT_EQ(session->readClipboard(), "user text");
        EXPECT_EQ(processesIn(bundleFolder), std::vector<pid_t>{});
    }
    std::size_t count(Code code) const {
        return std::count_if(seen.begin(), seen.end(), [&](const auto& d) { return d.code == code; });
    }

private:
    Hushwright::InputServices& untrustedServices() {
        untrustedInput = std::make_unique<Hushwright::InputServices>(Hushwright::InputServices{*untrusted, *workspace});
        return *untrustedInput;
    }
    std::unique_ptr<Hushwright::InputServices> untrustedInput;
    int copies = 0;
};

TEST_F(InputProbe, TwoTextsReachTheReceiverThroughTheDictationsTail) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(), CrossAppInputProbe::successText);
    // For the desktop benchmark (bench/desktop_checks.py); nothing here depends on it.
    RecordProperty("probeMilliseconds",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                           .count()));
    // Per stage the probe's own capture and the session's, then the placeholder recognition and save.
    EXPECT_GE(count(Code::captured), 4u);
    EXPECT_EQ(count(Code::recognized), 2u);
    EXPECT_EQ(count(Code::saved), 2u);
    expectNothingLeft(receiver.parent_path());
}

TEST_F(InputProbe, RefusalsBeforeAnythingStarts) {
    EXPECT_EQ(finish(start(true, {}, /*trusted=*/false)), CrossAppInputProbe::untrustedText);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, Code::axUntrusted);
    EXPECT_EQ(seen[0].trusted, false);

    seen.clear();
    receiver = bundles.path() / "nowhere" / "PamuliInputReceiver.app";
    EXPECT_EQ(probe(), CrossAppInputProbe::missingReceiverText);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

TEST_F(InputProbe, AnotherProgramUnderTheReceiversNameIsRefusedAndLeftAlone) {
    receiver = bundle(fs::path(HUSHWRIGHT_INPUT_RECEIVER_BUNDLE) / "bin" / "Receiver", "local.personal.Other");
    EXPECT_EQ(probe(), CrossAppInputProbe::identityText);
    EXPECT_TRUE(fs::is_empty(runtime.path()));
    const auto running = processesIn(receiver.parent_path());
    EXPECT_EQ(running.size(), 1u) << "the probe never ends what it could not identify";
    for (pid_t pid : running) ::kill(pid, SIGTERM);
}

TEST_F(InputProbe, ReportsThatNeverSayReadyEndWithTheGenericText) {
    const std::vector<std::string> reports = {"", "{\"ready\": \"yes\"}", "{\"ready\": true, \"note\": \"x\"}",
                                              "[true]", "{\"ready\": true" + std::string(70'000, ' ') + "}"};
    for (const auto& report : reports) {
        SCOPED_TRACE(report.substr(0, 40));
        receiver = fake(report);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(), CrossAppInputProbe::failedText);
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 4s);  // the whole wait, about 5 s
        expectNothingLeft(receiver.parent_path());
    }
}

TEST_F(InputProbe, InputBetweenCaptureAndPasteBlocksTheDirectStage) {
    epochMovesOnEveryRead = true;
    EXPECT_EQ(probe(/*delayed=*/false), CrossAppInputProbe::firstBlockedText);
    expectNothingLeft(receiver.parent_path());
}

TEST_F(InputProbe, CancelledMidWaitTheCleanupRunsTwiceHarmlessly) {
    receiver = fake("{}");
    std::stop_source stop;
    auto running = start(true, stop.get_token());
    queue.runUntil([&] { return !processesIn(receiver.parent_path()).empty(); }, 10s);
    queue.runUntil([] { return false; }, 300ms);
    ASSERT_TRUE(CrossAppInputProbe::currentCleanup());
    // As the controller does: cancel the task, then run the clean-up at once.
    stop.request_stop();
    CrossAppInputProbe::currentCleanup()();
    EXPECT_TRUE(fs::is_empty(runtime.path()));
    EXPECT_EQ(finish(std::move(running)), CrossAppInputProbe::cancelledText);
    expectNothingLeft(receiver.parent_path());
}

} // namespace

#endif
