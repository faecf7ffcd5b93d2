// The measuring modes as the application runs them: the real executable with
// its own model checks, which refuse the tiny generated Whisper file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "DiagnosticFixtures.h"

#if defined(HUSHWRIGHT_APP)

namespace {

namespace fs = std::filesystem;

struct ProcessRun {
    int status = -1;
    std::string out, err;
};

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
    EXPECT_EQ(r.err, "Preview benchmark failed: " + entries[0]["error"].get<std::string>() + "\n");
}

#if defined(HUSHWRIGHT_DIAGNOSTIC_APP)
TEST(DiagnoseProcess, ThePopoverCheckWithoutAStatusAreaIsRefused) {
    ModelFixtures::TemporaryFolder dir;
    const auto folder = dir.path() / "receipt";
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" +
                                std::string(HUSHWRIGHT_DIAGNOSTIC_APP) + "' --verify-menu-popover '" + folder.string() +
                                "' >/dev/null 2>&1 </dev/null";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 2);
    EXPECT_FALSE(fs::exists(folder));
}
#endif

} // namespace

#endif
