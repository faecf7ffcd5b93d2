// The measuring modes as the application runs them: the real executable with
// its own model checks, which refuse the tiny generated Whisper file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "DiagnosticFixtures.h"
#include "Hushwright/App/Application.h"

#if defined(HUSHWRIGHT_APP)

namespace {

namespace fs = std::filesystem;

// Starts the built executables through the shell and judges them from outside, by exit status,
// output and the files they leave. runApp quotes the arguments, sends both output streams to files
// and gathers the result in a ProcessRun, whose status stays -1 unless the process exited
// normally. The windowed modes build their own command, because they need a changed environment
// and another executable.
struct ProcessRun {
    int status = -1;
    std::string out, err;
};

// Arguments are put in single quotes, so none may contain one. The folder must exist, and a second
// run in it overwrites the captured output. Standard input is empty, so the application cannot
// wait for a terminal.
ProcessRun runApp(const std::vector<std::string>& arguments, const fs::path& folder) {
    std::string command = "'" + std::string(HUSHWRIGHT_APP) + "'";
    for (const auto& a : arguments) command += " '" + a + "'";
    const auto out = folder / "stdout.txt", err = folder / "stderr.txt";
    command += " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
    const int raw = std::system(command.c_str());
    auto read = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // std::system returns a wait status, not the exit code, and WEXITSTATUS has a meaning only
    // after a normal exit.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(out), read(err)};
}

TEST(DiagnoseProcess, TheApplicationsOwnModelCheckRefusesTheTinyFile) {
    // The application insists on the real model's size and geometry.
    DiagnosticFixtures::Engines engines;
    ModelFixtures::TemporaryFolder dir;
    const auto pcm = dir.path() / "audio.f32";
    const auto report = dir.path() / "report.json";
    DiagnosticFixtures::writePCM(pcm, DiagnosticFixtures::tone());
    const auto r = runApp({"--diagnose", engines.qwen.string(), engines.whisper.string(), pcm.string(), report.string()},
                          dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Local model diagnostics failed: ") && r.err.ends_with("\n")) << r.err;
    // The file name in the message shows that the Whisper file was refused, not the Qwen folder or
    // the audio.
    EXPECT_NE(r.err.find("ggml-tiny.bin"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(report));
}

TEST(DiagnoseProcess, PreviewBenchmarkWithoutEnglishFixtureFailsWithOneEntry) {
    DiagnosticFixtures::Engines engines;
    ModelFixtures::TemporaryFolder dir;
    const auto fixtures = dir.path() / "fixtures";
    DiagnosticFixtures::speechFixtures(fixtures);
    fs::remove(fixtures / "en.aiff");
    const auto report = dir.path() / "model-benchmark.json";
    const auto r = runApp(
        {"--diagnose-preview", engines.qwen.string(), engines.whisper.string(), fixtures.string(), report.string()},
        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto entries = DiagnosticFixtures::readJSON(report);
    ASSERT_EQ(entries.size(), 1u);
    // The failure is told twice in the same words, in the report's only entry and on standard
    // error.
    EXPECT_EQ(r.err, "Preview benchmark failed: " + entries[0]["error"].get<std::string>() + "\n");
}

#if defined(HUSHWRIGHT_DIAGNOSTIC_APP)
// Without a display, or with a DISPLAY whose server is gone, the windowed test
// modes refuse with status 2 instead of being aborted by Qt.
TEST(DiagnoseProcess, TheWindowedModesWithoutAReachableDisplayAreRefused) {
    ModelFixtures::TemporaryFolder dir;
    const auto folder = dir.path() / "receipt";
    struct Case {
        const char* display;  // the environment's display part
        std::vector<std::string> arguments;
        std::string err;  // standard error, whole
    };
    const std::string noDisplay = std::string(Hushwright::Application::noDisplayMessage) + "\n";
    // QT_QPA_PLATFORM is removed too: a value such as "offscreen" inherited from the test run
    // would let Qt start without a display.
    const std::string unset = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";
    const std::string stale = "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4711";
    // Both modes meet both display states. The verifying mode has to stay silent, while the
    // preview has to print the message.
    const std::vector<Case> cases = {
        {"unset", {"--verify-menu-popover", folder.string()}, ""},
        {"stale", {"--verify-menu-popover", folder.string()}, ""},
        {"unset", {"--preview-ui"}, noDisplay},
        {"stale", {"--preview-ui"}, noDisplay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.display) + " " + c.arguments[0]);
        std::string command = (std::string(c.display) == "unset" ? unset : stale) + " '" +
                              std::string(HUSHWRIGHT_DIAGNOSTIC_APP) + "'";
        for (const auto& a : c.arguments) command += " '" + a + "'";
        const auto err = dir.path() / "stderr.txt";
        command += " >/dev/null 2>'" + err.string() + "' </dev/null";
        const int raw = std::system(command.c_str());
        // An abort would show as a signal or as a shell status above 128, never as 2.
        EXPECT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 2);
        std::ifstream in(err);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.err);
        EXPECT_FALSE(fs::exists(folder));
    }
}
#endif

} // namespace

#endif
