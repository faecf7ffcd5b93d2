// The recording-key fixture as the harness runs it: the real application
// with "--verify-fn-input" on a private X display, window manager and
// accessibility bus, against each Fn receiver started from its bundle copied
// into a fixture folder. The Fn key is a real XTEST key reaching the XInput2
// monitor; the user's clipboard text is checked after every run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Hushwright/App/FnInputFixture.h"
#include "Platform/Linux/X11Desktop.h"
#include "support/ClipboardOwners.h"
#include "support/DesktopSession.h"
#include "Platform/Linux/XTestKeys.h"
#include "support/ModelFixtures.h"

#include <X11/Xlib.h>
#include <sys/stat.h>

#if defined(HUSHWRIGHT_FN_RECEIVERS) && defined(HUSHWRIGHT_APP) && defined(HUSHWRIGHT_DIAGNOSTIC_APP)

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace Fixture = Hushwright::FnInputFixture;

// Put on the clipboard before every test. The tests compare against this exact text afterwards, so
// anything a run leaves there shows as a difference.
constexpr auto userClipboard = "the user's own clipboard";

// Running, and not a zombie waiting to be reaped.
bool running(pid_t pid) {
    // The entry disappears once the process has been reaped, so a failed open or read means the
    // process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one. In "412 (a) b) Z 1" it finds the one before " Z", and the state
    // letter is two characters further on: 'Z', so not running.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A missing file reads as an empty string, the same as an empty file.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The status stays -1 when the program was ended by a signal or did not end in time. Exit codes
// lie between 0 and 255, so -1 cannot be mistaken for one.
struct Outcome {
    int status = -1;
    std::string output;
};

class FnFixture : public ::testing::Test {
protected:
    void SetUp() override {
        session = std::make_unique<TestSupport::DesktopSession>();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // session that is not ready.
        ASSERT_TRUE(session->ready()) << session->error();
        session->useInThisProcess();
        ASSERT_TRUE(session->setClipboard(userClipboard));
    }
    // Drops the receivers while the display session and the folders they were started from still
    // exist.
    void TearDown() override { receivers.clear(); }

    // A fixture folder holding a copy of one receiver's bundle.
    fs::path fixtureFolder(const std::string& kind, const std::string& name) {
        const fs::path folder = root.path() / name;
        fs::create_directories(folder);
        // Each test works on its own copy, so it can rewrite info.json or rename the executable
        // without changing the built bundle that other tests copy from.
        fs::copy(fs::path(HUSHWRIGHT_FN_RECEIVERS) / kind / Fixture::receiverBundleName,
                 folder / Fixture::receiverBundleName, fs::copy_options::recursive);
        return folder;
    }

    // Started as the harness starts it; returns once its window carries the bundle identifier.
    pid_t startReceiver(const std::string& kind, const fs::path& folder, const std::string& executable = "Receiver") {
        const fs::path bin = folder / Fixture::receiverBundleName / "bin";
        std::vector<std::string> argv{(bin / executable).string()};
        // The class option gives the terminal's window the identifier the wait below looks for,
        // and the translation makes Ctrl+V paste from the clipboard. The -e option takes the whole
        // rest of the command line, so the reader and its folder have to come last.
        if (kind == "terminal")
            argv.insert(argv.end(), {"-class", std::string(Fixture::receiverIdentifier), "-xrm",
                                     "*VT100.translations: #override Ctrl<Key>v: insert-selection(CLIPBOARD)", "-e",
                                     (bin / "reader").string(), folder.string()});
        // The handle is kept in the fixture so that the receiver outlives this call. It stays a
        // child of the test process.
        receivers.push_back(std::make_unique<TestSupport::ChildProcess>(argv, session->environment()));
        const pid_t pid = receivers.back()->pid();
        Platform::X11Workspace workspace(session->displayName());
        const auto deadline = std::chrono::steady_clock::now() + 2min;
        // Any bundle identifier ends the wait; its value is not compared. When the two minutes
        // pass without one, the process identifier is returned all the same, and the failure shows
        // in the checks of the calling test.
        while (std::chrono::steady_clock::now() < deadline) {
            const auto app = workspace.runningApplication(pid);
            if (app && app->bundleID)
                break;
            std::this_thread::sleep_for(50ms);
        }
        return pid;
    }

    // Runs the program to its end and gives back its output and exit code. The output is read
    // first, for up to three minutes, and only then is the exit status polled, for up to one more.
    Outcome verify(std::vector<std::string> arguments, const std::string& program = HUSHWRIGHT_APP) {
        arguments.insert(arguments.begin(), program);
        TestSupport::ChildProcess child(arguments, session->environment());
        Outcome outcome;
        outcome.output = child.readAll(3min);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 1min;
        while (std::chrono::steady_clock::now() < deadline) {
            // With WNOHANG the call returns 0 while the child still runs, so the loop goes on. A
            // child can be reaped only once, so the loop must stop at the first success and keep
            // the status from that call.
            if (::waitpid(child.pid(), &status, WNOHANG) == child.pid()) {
                outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return outcome;
    }

    // Members are destroyed in reverse order: receivers first, then the folder, then the session
    // they ran on. Keep the session declared first.
    std::unique_ptr<TestSupport::DesktopSession> session;
    ModelFixtures::TemporaryFolder root;
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> receivers;
};

// When the file was last written, on the system clock.
std::chrono::system_clock::time_point writtenAt(const fs::path& file) {
    // The time is taken from stat, not from the filesystem library, whose file clock need not be
    // the system clock used for the key release. A file that cannot be examined gives the clock's
    // epoch.
    struct stat facts {};
    if (::stat(file.c_str(), &facts) != 0)
        return {};
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(facts.st_mtim.tv_sec) + std::chrono::nanoseconds(facts.st_mtim.tv_nsec)));
}

nlohmann::json senderReport(const fs::path& folder) {
    // The last argument turns exceptions off: a missing or malformed report becomes a discarded
    // value. Tests therefore assert is_object() before calling value(), which throws on anything
    // but an object.
    return nlohmann::json::parse(readText(folder / "sender.json"), nullptr, false);
}

TEST_F(FnFixture, AnFnPressReachesTheGtkReceiverAndTheClipboardComesBack) {
    const std::string kind = "gtk";
    const fs::path folder = fixtureFolder(kind, "pamuli-fn-fixture-" + kind);
    const pid_t pid = startReceiver(kind, folder);
    // Started before the run and alive until the end of the test, because it has to hold the
    // restored text after the fixture's process has gone.
    TestSupport::ClipboardManager manager(session->displayName());
    ASSERT_TRUE(manager.running());
    // The first key release on the display is the Fn key's.
    Display* display = XOpenDisplay(session->displayName().c_str());
    // This check has to come before the thread starts: a fatal failure returns from the test, and
    // destroying a thread that was not joined would terminate the whole process.
    ASSERT_NE(display, nullptr);
    std::optional<std::chrono::system_clock::time_point> released;
    std::thread watcher;
    {
        // Created here, not in the thread, so that it exists before the run can release the key.
        // The thread's copy becomes the last owner when this block ends, so the watch is destroyed
        // with the thread's function, before the display is closed.
        auto watch = std::make_shared<Platform::Linux::XTestKeys::ReleaseWatch>(display);
        watcher = std::thread([watch, &released] {
            // When no release comes within three minutes the time stays empty, and the measurement
            // below is left out without failing the test.
            if (watch->wait(1, 3min))
                released = std::chrono::system_clock::now();
        });
    }
    const auto outcome = verify({"--verify-fn-input", folder.string(), std::to_string(pid)});
    // Joining first makes it valid to read the release time without a lock and to close the
    // connection the watch was using.
    watcher.join();
    XCloseDisplay(display);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    // The value is the receiver file's write time minus the key release. A release at 12.000 s and
    // a file written at 12.180 s give 180.
    if (released)
        // For the desktop benchmark (bench/desktop_checks.py); nothing here depends on it.
        RecordProperty("releaseToMatchedMilliseconds",
                       int(std::chrono::duration_cast<std::chrono::milliseconds>(writtenAt(folder / "receiver.json") -
                                                                                 *released)
                               .count()));
    const auto report = senderReport(folder);
    ASSERT_TRUE(report.is_object()) << outcome.output;
    // Each lookup's default is the opposite of the expected value, here false where true is
    // wanted, so a key absent from the report fails like a wrong one.
    for (const char* key : {"fnDownStartedRecording", "fnUpCompletedRecognition", "receiverMatched",
                            "realKeyboardMonitorEnabled", "fixedStorageReceipt", "clipboardRestoredAfterReceipt"})
        EXPECT_EQ(report.value(key, false), true) << key << "\n" << outcome.output;
    EXPECT_EQ(report.value("receiverPasteEvent", false), true) << "the text came by the clipboard paste";
    EXPECT_EQ(report.value("receiverInputEvent", true), false) << "and was not typed";
    EXPECT_EQ(report.value("clipboardRestoredAfterReceiverClosed", true), false);
    // Six keys from the loop and the three checked singly make nine. A key added to the report
    // fails here until the count, and preferably a check of its own, is added.
    EXPECT_EQ(report.size(), 9u);
    // Standard output: the trace, then the same report.
    EXPECT_NE(outcome.output.find(readText(folder / "trace.json")), std::string::npos);
    EXPECT_NE(outcome.output.find(readText(folder / "sender.json")), std::string::npos);
    // Compared byte for byte: no spaces and no closing newline.
    EXPECT_EQ(readText(folder / "saved.json"), R"({"fixedRecognitionSaved":true})");
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    // The receiver may end a little after the run, so it gets up to a minute. It is a child of
    // this process and can remain a zombie until reaped, which is why running() must count a
    // zombie as ended.
    while (running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running(pid)) << "the receiver is asked to quit";
    // The fixture's process has ended; the clipboard manager keeps what it restored.
    EXPECT_EQ(session->readClipboard(), userClipboard);
}

// Without a clipboard manager the restored clipboard ends with the process
// that restored it, so the report does not claim it is back.
TEST_F(FnFixture, WithoutAClipboardManagerTheRestoreIsNotReportedAsKept) {
    const std::string kind = "gtk";
    const fs::path folder = fixtureFolder(kind, "pamuli-fn-fixture-unkept");
    const pid_t pid = startReceiver(kind, folder);
    const auto outcome = verify({"--verify-fn-input", folder.string(), std::to_string(pid)});
    // A restore that is not kept does not change the exit code: it is 0, as with a clipboard
    // manager, and only the report tells the two apart.
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    const auto report = senderReport(folder);
    ASSERT_TRUE(report.is_object()) << outcome.output;
    EXPECT_EQ(report.value("receiverMatched", false), true) << outcome.output;
    EXPECT_EQ(report.value("clipboardRestoredAfterReceipt", true), false);
    EXPECT_NE(session->readClipboard(), userClipboard);
}

// xterm exports no accessibility at all, so the guarded insertion never takes
// it as a target: the press fails at the capture, nothing is pasted there, and
// the evidence is still written. (Qt 6.4's Quick text field, which shows its
// text without editable text as browsers' fields do, is a paste target now.)
TEST_F(FnFixture, ReceiversTheGuardedInsertionRefusesEndWithTwoAndTheEvidence) {
    for (const std::string kind : {"terminal"}) {
        SCOPED_TRACE(kind);
        const fs::path folder = fixtureFolder(kind, "pamuli-fn-fixture-" + kind);
        const pid_t pid = startReceiver(kind, folder);
        const auto outcome = verify({"--verify-fn-input", folder.string(), std::to_string(pid)});
        // The guards in the next test also end with 2, but they leave no files. Here the report
        // and the trace must exist, which shows that the run got past them.
        EXPECT_EQ(outcome.status, 2) << outcome.output;
        const auto report = senderReport(folder);
        ASSERT_TRUE(report.is_object()) << outcome.output;
        EXPECT_EQ(report.value("realKeyboardMonitorEnabled", false), true);
        for (const char* key : {"fnDownStartedRecording", "fnUpCompletedRecognition", "receiverMatched",
                                "fixedStorageReceipt", "clipboardRestoredAfterReceipt",
                                "clipboardRestoredAfterReceiverClosed"})
            EXPECT_EQ(report.value(key, true), false) << key;
        // The search includes the space after the colon, so it depends on how the trace is laid
        // out as well as on its content.
        EXPECT_NE(readText(folder / "trace.json").find("\"permitted\": false"), std::string::npos);
        const auto deadline = std::chrono::steady_clock::now() + 1min;
        while (running(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(running(pid));
        // No clipboard manager is started in this test, so the text is still there only if the run
        // left the clipboard with its first owner.
        EXPECT_EQ(session->readClipboard(), userClipboard);
    }
}

TEST_F(FnFixture, EveryGuardEndsWithStatusTwoNothingPrintedAndTheReceiverLeftRunning) {
    const fs::path folder = fixtureFolder("quick", "pamuli-fn-fixture-guards");
    const pid_t pid = startReceiver("quick", folder);
    const std::string id = std::to_string(pid);

    // The link has the required prefix and leads to a valid folder, so being a link is the only
    // thing left to refuse.
    const fs::path link = root.path() / "pamuli-fn-fixture-link";
    fs::create_directory_symlink(folder, link);
    // Another identifier, and an executable of another name, each in a fixture folder of its own.
    const fs::path foreign = fixtureFolder("quick", "pamuli-fn-fixture-foreign");
    {
        // Rewritten before the receiver starts, so the process belongs to a bundle that already
        // has the other identifier.
        std::ofstream info(foreign / Fixture::receiverBundleName / "info.json", std::ios::trunc);
        info << R"({"CFBundleIdentifier": "local.personal.Other", "CFBundleExecutable": "Receiver"})";
    }
    const std::string foreignID = std::to_string(startReceiver("quick", foreign));
    const fs::path renamed = fixtureFolder("quick", "pamuli-fn-fixture-renamed");
    // Renamed before the start, so that the running process has the other executable name from the
    // beginning.
    fs::rename(renamed / Fixture::receiverBundleName / "bin" / "Receiver",
               renamed / Fixture::receiverBundleName / "bin" / "Other");
    const std::string renamedID = std::to_string(startReceiver("quick", renamed, "Other"));

    // Cases run the real application unless they name another program, as the diagnostic copy
    // does.
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string program = HUSHWRIGHT_APP;
    };
    const std::vector<Case> cases = {
        {"three arguments", {"--verify-fn-input", folder.string()}},
        {"five arguments", {"--verify-fn-input", folder.string(), id, "more"}},
        {"the diagnostic copy", {"--verify-fn-input", folder.string(), id}, HUSHWRIGHT_DIAGNOSTIC_APP},
        {"pid 1", {"--verify-fn-input", folder.string(), "1"}},
        {"a negative pid", {"--verify-fn-input", folder.string(), "-5"}},
        {"a pid with letters", {"--verify-fn-input", folder.string(), "2x"}},
        {"a pid past 32 bits", {"--verify-fn-input", folder.string(), "2147483648"}},
        {"a folder without the prefix", {"--verify-fn-input", root.path().string(), id}},
        {"a folder reached through a link", {"--verify-fn-input", link.string(), id}},
        {"the receiver of another folder", {"--verify-fn-input", foreign.string(), id}},
        {"a wrong identifier", {"--verify-fn-input", foreign.string(), foreignID}},
        {"an executable not named Receiver", {"--verify-fn-input", renamed.string(), renamedID}},
    };
    // All cases share the first receiver. One that ended it would make the later cases fail for
    // the wrong reason, so it is checked after each run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = verify(c.arguments, c.program);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.output, "");
        EXPECT_TRUE(running(pid));
        EXPECT_FALSE(fs::exists(folder / "sender.json") || fs::exists(folder / "trace.json"));
    }
}

// The key code XF86Fn is mapped to on the display, 0 for none (a new connection: no cached mapping).
unsigned fnKeycode(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    // A display that cannot be opened also gives 0, the same answer as an unmapped key.
    if (!display)
        return 0;
    const unsigned code = XKeysymToKeycode(display, 0x100811D0);  // XF86Fn
    XCloseDisplay(display);
    return code;
}

// Stopped by SIGTERM mid-run, it still gives the spare key code back and ends the receiver.
TEST_F(FnFixture, ASigtermMidRunUnmapsTheSpareKeyAndEndsTheReceiver) {
    // With such a key the code is never 0: the wait below would end before the run had mapped
    // anything, and the final check for 0 could not pass.
    if (fnKeycode(session->displayName()) != 0)
        GTEST_SKIP() << "this keyboard has XF86Fn of its own: no spare key code is mapped";
    const fs::path folder = fixtureFolder("gtk", "pamuli-fn-fixture-sigterm");
    const pid_t pid = startReceiver("gtk", folder);
    // Started directly, since verify() returns only after the program has ended and the signal has
    // to arrive while it runs.
    TestSupport::ChildProcess child({HUSHWRIGHT_APP, "--verify-fn-input", folder.string(), std::to_string(pid)},
                                    session->environment());
    auto deadline = std::chrono::steady_clock::now() + 2min;
    // The mapping is the sign, visible from outside, that the run is under way. A signal sent
    // earlier would leave nothing to undo.
    while (fnKeycode(session->displayName()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(fnKeycode(session->displayName()), 0u) << "the run never mapped its key code";
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    int status = 0;
    deadline = std::chrono::steady_clock::now() + 1min;
    bool ended = false;
    // The comparison is evaluated before the assignment, so the flag tells whether this call
    // reaped the child. The status has a meaning only when it is true.
    while (!(ended = ::waitpid(child.pid(), &status, WNOHANG) == child.pid()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended) << "the run did not end on SIGTERM";
    // The process must die of the signal itself. A handler that cleaned up and then exited with a
    // code such as 143 would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "it ends as terminated";
    EXPECT_EQ(fnKeycode(session->displayName()), 0u) << "the spare key code still means XF86Fn";
    deadline = std::chrono::steady_clock::now() + 1min;
    while (running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running(pid)) << "the receiver was left running";
}

TEST(FnFixtureArguments, ProcessIdentifiers) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    // One sign at most, then decimal digits to the end of the text, within the signed 32-bit
    // range: 2147483647 is accepted, 2147483648 is not. Negative numbers parse, so refusing -5 as
    // a process, as the guard test expects, is a separate step.
    const Case cases[] = {
        {"42", 42},       {"+42", 42},   {"-5", -5},    {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"2147483648", {}}, {"2x", {}},  {"", {}},      {"+", {}},                  {"+-5", {}},
        {" 5", {}},       {"5 ", {}},    {"0x10", {}},  {"--5", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fixture::parseProcessID(c.text), c.value) << c.text;
}

// Xvfb keeps XInputExtension whatever it is told, so the monitor without a
// tap is shown the way a desktop without a display gives it.
TEST_F(FnFixture, WithoutADisplayItSaysTheMonitorIsUnavailableAndEndsTheReceiver) {
    const fs::path folder = fixtureFolder("quick", "pamuli-fn-fixture-nodisplay");
    const pid_t pid = startReceiver("quick", folder);
    auto environment = session->environment();
    // Only this copy loses the display. The receiver was started earlier with the full
    // environment, so its window is up and only the run is without a display.
    std::erase_if(environment, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    TestSupport::ChildProcess child({HUSHWRIGHT_APP, "--verify-fn-input", folder.string(), std::to_string(pid)},
                                    environment);
    // The whole output is this one line, where the guards print nothing.
    EXPECT_EQ(child.readAll(2min), std::string(Fixture::unavailableLine) + "\n");
    EXPECT_FALSE(fs::exists(folder / "sender.json"));
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    // The receiver has to end even though the run had no display, unlike in the guard cases, which
    // leave it running.
    while (running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running(pid));
}

} // namespace

#endif
