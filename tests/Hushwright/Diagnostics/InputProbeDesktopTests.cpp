// The dedicated input probe on a private X display, window manager and
// accessibility bus: the shipped input receiver (or a windowless stand-in
// that writes a given report), the real accessibility, clipboard and
// synthetic input backends. After every run the user's clipboard text is back,
// the probe folder is gone and no receiver is left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Hushwright/App/CrossAppInputProbe.h"
#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/MainQueue.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"
#include "support/XTestKeySender.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/keysym.h>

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
    std::shared_ptr<void> holdReads(const Platform::AXElementRef& focusHint) override {
        return real_.holdReads(focusHint);
    }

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

// Receivers, children of this process, that have ended but were never reaped,
// as "pid (command)"; with `anyState` those in every state: one that is ending
// has no executable any more and is no zombie yet.
std::vector<std::string> zombieReceivers(bool anyState = false) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the command may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t parent = 0;
        const std::string command = line.substr(line.find('(') + 1, close - line.find('(') - 1);
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            (anyState || state == 'Z') &&
            parent == ::getpid() && (command == "Receiver" || command == "Late"))
            found.push_back(line.substr(0, close + 1));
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
    std::vector<std::chrono::steady_clock::time_point> seenAt;
    std::uint64_t epoch = 7;
    bool epochMovesOnEveryRead = false;
    std::function<std::uint64_t()> epochSource;  // replaces the counter above when set
    std::function<void()> beforeSend;

    void SetUp() override {
        session = std::make_unique<TestSupport::DesktopSession>();
        ASSERT_TRUE(session->ready()) << session->error();
        session->useInThisProcess();
        // The receiver inherits these: Qt's accessibility bridge on, on this display.
        ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("NO_AT_BRIDGE", "0", 1);
        for (const char* name : {"PAMULI_FAKE_RECEIVER_REPORT", "PAMULI_FAKE_RECEIVER_DELAY_MS",
                                 "PAMULI_FAKE_RECEIVER_EXEC", "PAMULI_FAKE_RECEIVER_CRASH_MS"})
            ::unsetenv(name);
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
    // The shipped receiver, started `delay` late by the stand-in it replaces in place.
    fs::path late(std::chrono::milliseconds delay) {
        const auto made = fake("");
        ::unsetenv("PAMULI_FAKE_RECEIVER_REPORT");
        fs::copy_file(fs::path(HUSHWRIGHT_INPUT_RECEIVER_BUNDLE) / "bin" / "Receiver", made / "bin" / "Late");
        ::setenv("PAMULI_FAKE_RECEIVER_DELAY_MS", std::to_string(delay.count()).c_str(), 1);
        ::setenv("PAMULI_FAKE_RECEIVER_EXEC", (made / "bin" / "Late").c_str(), 1);
        return made;
    }

    Platform::Future<std::string> start(bool delayed, std::stop_token stop = {}, bool trusted = true) {
        CrossAppInputProbe::Services probe{
            .queue = queue,
            .input = trusted ? *services : untrustedServices(),
            .environment = [this] { return Hushwright::SelectionInsertionEnvironment::system(*services, *board, *input); },
            .receiverBundle = receiver,
            .folderParent = runtime.path(),
            .beforeSend = beforeSend};
        auto readEpoch = [this] {
            if (epochSource) return epochSource();
            return epochMovesOnEveryRead ? ++epoch : epoch;
        };
        return CrossAppInputProbe::run(
            probe, readEpoch, delayed,
            [this](const VoiceCore::InputDiagnostic& d) {
                seen.push_back(d);
                seenAt.push_back(std::chrono::steady_clock::now());
            },
            stop);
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
        // The clipboard's own restore and the receiver's exit may take a while on a loaded machine.
        queue.runUntil(
            [&] {
                return processesIn(bundleFolder).empty() && zombieReceivers(/*anyState=*/true).empty() &&
                       session->readClipboard() == "user text";
            },
            2min);
        EXPECT_EQ(session->readClipboard(), "user text");
        EXPECT_EQ(processesIn(bundleFolder), std::vector<pid_t>{});
        EXPECT_EQ(zombieReceivers(), std::vector<std::string>{}) << "an ended receiver is reaped";
    }
    // The report of the one probe folder, empty while there is none.
    std::string report() const {
        for (const auto& entry : fs::directory_iterator(runtime.path()))
            if (std::ifstream in{entry.path() / "receiver.json"})
                return std::string((std::istreambuf_iterator<char>(in)), {});
        return {};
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

// The refused program is left running, yet reaped once it ends (here: ended by
// the test), so a second probe in the same process finds nothing left over.
TEST_F(InputProbe, AnotherProgramUnderTheReceiversNameIsRefusedLeftAloneAndReaped) {
    const fs::path shipped = receiver;
    receiver = bundle(fs::path(HUSHWRIGHT_INPUT_RECEIVER_BUNDLE) / "bin" / "Receiver", "local.personal.Other");
    EXPECT_EQ(probe(), CrossAppInputProbe::identityText);
    EXPECT_TRUE(fs::is_empty(runtime.path()));
    const auto running = processesIn(receiver.parent_path());
    EXPECT_EQ(running.size(), 1u) << "the probe never ends what it could not identify";
    for (pid_t pid : running) ::kill(pid, SIGTERM);
    EXPECT_TRUE(queue.runUntil(
        [&] { return processesIn(receiver.parent_path()).empty() && zombieReceivers(/*anyState=*/true).empty(); },
        1min))
        << "the refused program was never reaped";

    receiver = shipped;
    EXPECT_EQ(probe(), CrossAppInputProbe::successText);
    expectNothingLeft(receiver.parent_path());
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

// A key typed on the desktop after a stage's capture, seen by the recording-key
// monitor's tap as the application's own monitor sees it, stops that stage.
TEST_F(InputProbe, ARealKeyBetweenCaptureAndPasteBlocksThatStage) {
    Platform::Linux::XInputKeyEventSource source(session->displayName());
    Hushwright::ShortcutMonitor monitor(queue, source);
    monitor.key = Hushwright::ShortcutMonitor::Key::rightOption;
    Hushwright::CheckCancellation cancellation;
    monitor.applyPrepared(monitor.makeStartWork()(cancellation));
    ASSERT_TRUE(monitor.tapEnabled());
    auto recorder = monitor.sharedActivityRecorder();
    epochSource = [recorder] { return recorder->epoch(); };
    TestSupport::XTestKeySender keys(session->displayName());
    ASSERT_TRUE(keys.connected());

    struct Case {
        int typedBefore;  // the stage whose delivery the key precedes
        std::string_view result;
    };
    for (const auto& [typedBefore, result] :
         {Case{1, CrossAppInputProbe::firstBlockedText}, Case{2, CrossAppInputProbe::secondBlockedText}}) {
        SCOPED_TRACE(typedBefore);
        seen.clear();
        int stage = 0;
        beforeSend = [&, typedBefore = typedBefore] {
            if (++stage != typedBefore) return;
            const auto before = recorder->epoch();
            keys.tap(XK_F5);  // leaves the field as it is: only the activity check can stop the stage
            // The tap's thread records it; the probe's turn waits for that, not for a time.
            for (auto until = std::chrono::steady_clock::now() + 1min;
                 recorder->epoch() == before && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(5ms);
        };
        EXPECT_EQ(probe(/*delayed=*/false), result);
        EXPECT_EQ(stage, typedBefore);
        EXPECT_EQ(count(Code::activityChanged), 1u);
        expectNothingLeft(receiver.parent_path());
    }
    monitor.stop();
}

// "ready" may come after some of the fifty readings and still start the
// stages; a receiver that is not up within them ends with the generic text
// and is ended itself.
TEST_F(InputProbe, AReceiverThatStartsLate) {
    struct Case {
        std::chrono::milliseconds delay;
        std::string_view result;
    };
    for (const auto& [delay, result] :
         {Case{1000ms, CrossAppInputProbe::successText}, Case{8000ms, CrossAppInputProbe::failedText}}) {
        SCOPED_TRACE(delay.count());
        seen.clear();
        seenAt.clear();
        receiver = late(delay);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(), result);
        if (result == CrossAppInputProbe::successText) {
            ASSERT_FALSE(seenAt.empty());
            EXPECT_GE(seenAt.front() - begun, delay) << "the first capture waited for the late ready";
        } else {
            EXPECT_EQ(count(Code::captured), 0u);
        }
        expectNothingLeft(receiver.parent_path());
    }
}

// A receiver that dies while the probe waits for it: the generic text, the
// dead receiver reaped, the folder gone and the clipboard back.
TEST_F(InputProbe, AReceiverThatDiesMidRunEndsWithTheGenericText) {
    {
        SCOPED_TRACE("dies before it is ready");
        ::setenv("PAMULI_FAKE_RECEIVER_CRASH_MS", "1000", 1);
        receiver = fake("{}");
        EXPECT_EQ(probe(), CrossAppInputProbe::failedText);
        EXPECT_EQ(count(Code::captured), 0u);
        expectNothingLeft(receiver.parent_path());
    }
    {
        SCOPED_TRACE("killed after the first text arrived, while the probe waits for the second stage");
        receiver = HUSHWRIGHT_INPUT_RECEIVER_BUNDLE;
        seen.clear();
        auto running = start(true);
        bool killed = false;
        // The probe opens the second stage in the turn that reads "firstMatched"; this
        // check runs between turns, so the receiver dies before it can answer it.
        ASSERT_TRUE(queue.runUntil(
            [&] {
                if (report().find("\"firstMatched\":true") == std::string::npos) return false;
                for (pid_t pid : processesIn(receiver.parent_path())) killed = ::kill(pid, SIGKILL) == 0 || killed;
                return true;
            },
            3min));
        EXPECT_TRUE(killed);
        EXPECT_EQ(finish(std::move(running)), CrossAppInputProbe::failedText);
        EXPECT_EQ(count(Code::recognized), 1u) << "only the first stage ran";
        expectNothingLeft(receiver.parent_path());
    }
}

// The probe trusts a process id only while it runs bin/Receiver of the
// resource's bundle. Its receiver is its own child, whose id stays taken until
// the probe reaps it, so the id cannot pass to another program mid-run; any
// other program under an id is refused all the same.
TEST(InputProbeIdentity, OnlyTheBundlesOwnReceiverIsRecognised) {
    ModelFixtures::TemporaryFolder folder;
    auto copy = [&](const std::string& name, const std::string& identifier) {
        const auto made = folder.path() / name / "PamuliInputReceiver.app";
        fs::create_directories(made / "bin");
        fs::copy_file(HUSHWRIGHT_FAKE_INPUT_RECEIVER, made / "bin" / "Receiver");
        ModelFixtures::writeFile(made / "info.json", "{\"CFBundleIdentifier\": \"" + identifier + "\"}");
        return made;
    };
    const auto bundle = copy("a", std::string(CrossAppInputProbe::receiverIdentifier));
    const auto other = copy("b", std::string(CrossAppInputProbe::receiverIdentifier));
    const auto foreign = copy("c", "local.personal.Other");
    TestSupport::ChildProcess receiver({(bundle / "bin" / "Receiver").string(), folder.path().string()}, {});
    TestSupport::ChildProcess sleeper({"sleep", "600"}, {});
    ASSERT_TRUE(receiver.running() && sleeper.running());
    // posix_spawn returns once the child runs its program.
    EXPECT_TRUE(CrossAppInputProbe::runsReceiver(receiver.pid(), bundle));

    struct Case {
        const char* what;
        std::int32_t pid;
        fs::path bundle;
    };
    const pid_t receiverPID = receiver.pid();
    const Case refused[] = {{"another program", sleeper.pid(), bundle},
                            {"this process", ::getpid(), bundle},
                            {"the receiver of another copy", receiverPID, other},
                            {"its own copy under another identifier", receiverPID, foreign},
                            {"no process", 0, bundle},
                            {"a negative id", -1, bundle}};
    for (const auto& [what, pid, against] : refused)
        EXPECT_FALSE(CrossAppInputProbe::runsReceiver(pid, against)) << what;

    receiver.stop();  // ended and reaped: the id is free for anyone
    EXPECT_FALSE(CrossAppInputProbe::runsReceiver(receiverPID, bundle));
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
