// The preview benchmark's quick paths: argument count, fixtures that cannot be
// used, the fixture loader's conversion, and which variant the environment
// variables choose (each run stopped at its first preview by an engine that
// refuses previews). The full runs are in tests/HushwrightPreviewBenchmark.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "AudioCommon/AudioFileLoader.h"
#include "DiagnosticFixtures.h"
#include "Hushwright/Diagnostics/PreviewDiagnostics.h"

namespace {

namespace fs = std::filesystem;
using DiagnosticFixtures::runOnQueue;
namespace PreviewDiagnostics = Hushwright::PreviewDiagnostics;

// What one run leaves besides its report file. The two streams are kept apart so that a test can
// demand silence on one while the other carries the message.
struct Outcome {
    int status;
    std::string out, err;
};

// Members are initialised in declaration order, so `dir` has to stay above `fixtures` and
// `report`, whose paths are built from it. Nothing here fills the fixtures folder; a test that
// needs the audio calls speechFixtures() itself.
struct BenchFixture {
    DiagnosticFixtures::Engines engines;
    ModelFixtures::TemporaryFolder dir;
    fs::path fixtures = dir.path() / "fixtures";
    fs::path report = dir.path() / "report.json";
    std::map<std::string, std::string> environment;

    // Six entries, program name and flag included. The argument count test depends on that number
    // and on the report path coming last.
    std::vector<std::string> arguments() const {
        return {"hushwright", "--diagnose-preview", engines.qwen.string(), engines.whisper.string(), fixtures.string(),
                report.string()};
    }
    Outcome bench(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        // Built anew for each run, so a test may change `environment` between two calls. The
        // options point at the local streams, which are therefore read only once the run has
        // handed back its status.
        PreviewDiagnostics::Options options{.engines = engines.factory(),
                                            .environment = DiagnosticFixtures::environmentOf(environment),
                                            .out = &out,
                                            .err = &err,
                                            .stop = {}};
        const int status = runOnQueue([&](Platform::MainQueue& q) { return PreviewDiagnostics::run(q, args, options); });
        return {status, out.str(), err.str()};
    }
    Outcome bench() { return bench(arguments()); }
};

// Reduces a report to the order of its phases. An entry without a phase counts as "error" whatever
// else it holds, so one comparison checks both which steps ran and where the run ended.
std::vector<std::string> phases(const nlohmann::json& report) {
    std::vector<std::string> out;
    for (const auto& entry : report) out.push_back(entry.contains("phase") ? entry["phase"] : "error");
    return out;
}

TEST(PreviewBenchmark, WrongArgumentCountsEndQuietlyWithoutAReport) {
    BenchFixture f;
    // One below and one above the six arguments of a proper call.
    for (std::size_t count : {5u, 7u}) {
        auto args = f.arguments();
        // With "extra" there are seven real strings, so resize(7) keeps them all and resize(5)
        // drops "extra" and the report path. Without it, resize(7) would pad with an empty string.
        args.push_back("extra");
        args.resize(count);
        const auto r = f.bench(args);
        // Status 2 marks a call that was wrong, as opposed to 1 for a run that began and failed,
        // which does leave a report.
        EXPECT_EQ(r.status, 2) << count;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(f.report));
    }
}

TEST(PreviewBenchmark, UnusableFixturesLeaveOneErrorEntry) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;  // empty: any description
    };
    const Case cases[] = {
        {"no en.aiff", [](const fs::path& dir) { fs::remove(dir / "en.aiff"); }, ""},
        {"empty ja.aiff",
         [](const fs::path& dir) {
             // Trimming to nothing leaves a well-formed audio file without samples, so it is the
             // emptiness that must be refused, not the format. A failed ASSERT returns from this
             // lambda only; the case itself goes on.
             ASSERT_EQ(DiagnosticFixtures::shell("sox -n -r 16000 -c 1 '" + (dir / "ja.aiff").string() + "' trim 0 0"),
                       0);
         },
         "診断音声が空です"},
        {"ja.aiff that is no audio", [](const fs::path& dir) { ModelFixtures::writeFile(dir / "ja.aiff", "not audio"); },
         ""},
    };
    for (const auto& c : cases) {
        // A new folder for each case, because `make` damages the fixtures and a report left by the
        // case before could pass for this one's.
        BenchFixture f;
        DiagnosticFixtures::speechFixtures(f.fixtures);
        c.make(f.fixtures);
        const auto r = f.bench();
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        const auto report = DiagnosticFixtures::readJSON(f.report);
        ASSERT_EQ(report.size(), 1u) << c.name;
        // The entry holds the error and nothing else, so no phase was recorded before the fixtures
        // were refused.
        ASSERT_EQ(report[0].size(), 1u) << c.name;
        ASSERT_TRUE(report[0]["error"].is_string()) << c.name;
        const std::string error = report[0]["error"];
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        // The text is taken from the report, so this also holds for the cases that leave the
        // description open: report and error stream must say the same thing.
        EXPECT_EQ(r.err, "Preview benchmark failed: " + error + "\n") << c.name;
    }
}

TEST(PreviewBenchmark, FixturesBecomeSixteenKilohertzMonoWithTheirTail) {
    ModelFixtures::TemporaryFolder dir;
    const auto stereo = dir.path() / "stereo.wav";
    // Three seconds of a 44.1 kHz stereo tone: the resampler's tail must not be lost.
    ASSERT_EQ(DiagnosticFixtures::shell("sox -n -r 44100 -c 2 '" + stereo.string() + "' synth 3 sine 440"), 0);
    const auto samples = PreviewDiagnostics::loadAudio(stereo);
    // Three seconds at 16,000 samples each make 48,000; the two samples of tolerance leave room
    // for rounding in the resampler.
    EXPECT_NEAR(static_cast<double>(samples.size()), 48000.0, 2.0);
    // The last 100 samples span 6.25 ms, more than two periods of the 440 Hz tone, so a peak must
    // fall among them. A tail padded with silence would pass the length check but fail here.
    EXPECT_GT(*std::max_element(samples.end() - 100, samples.end()), 0.1f);

    const auto aiff = dir.path() / "three.aiff";
    DiagnosticFixtures::speech(aiff, "ja", "こんにちは", 3);
    EXPECT_NEAR(static_cast<double>(PreviewDiagnostics::loadAudio(aiff).size()), 48000.0, 2.0);

    EXPECT_THROW(PreviewDiagnostics::loadAudio(dir.path() / "missing.aiff"), AudioCommon::AudioFileReadError);
}

TEST(PreviewBenchmark, ATruncatedFixtureGivesWhatItHolds) {
    ModelFixtures::TemporaryFolder dir;
    const auto aiff = dir.path() / "cut.aiff";
    DiagnosticFixtures::speech(aiff, "ja", "こんにちは", 3);
    // Half the bytes go while the start of the file stays as it was. The loader may return the
    // shorter audio or throw; returning the full 48,000 samples is the failure.
    fs::resize_file(aiff, fs::file_size(aiff) / 2);
    try {
        const auto samples = PreviewDiagnostics::loadAudio(aiff);
        EXPECT_LT(samples.size(), 48000u);
    } catch (const std::exception& e) {
        SUCCEED() << e.what();
    }
}

TEST(PreviewBenchmark, OnlyTheValueOneSetsAVariableAndHybridWins) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::vector<std::string> phases;
    };
    // The phases expected from each variant. Each list ends in "error" because the engine refuses
    // the first preview, so what stands before it shows which variant was chosen.
    const std::vector<std::string> full = {"load", "error"};
    const std::vector<std::string> cpuOnly = {"load", "cpu-preview-load", "error"};
    const std::vector<std::string> hybrid = {"hybrid-final-load", "hybrid-final-baseline", "hybrid-preview-load",
                                             "error"};
    const Case cases[] = {
        {{}, full},
        {{{"PAMULI_PREVIEW_CPU_ONLY", "1"}}, cpuOnly},
        {{{"PAMULI_PREVIEW_CPU_ONLY", "true"}}, full},
        {{{"PAMULI_PREVIEW_CPU_ONLY", "01"}}, full},
        {{{"PAMULI_PREVIEW_HYBRID_ONLY", "1"}}, hybrid},
        {{{"PAMULI_PREVIEW_HYBRID_ONLY", "1"}, {"PAMULI_PREVIEW_CPU_ONLY", "1"}}, hybrid},
        {{{"PAMULI_PREVIEW_HYBRID_ONLY", "yes"}, {"PAMULI_PREVIEW_CPU_ONLY", "1"}}, cpuOnly},
    };
    BenchFixture f;
    DiagnosticFixtures::speechFixtures(f.fixtures);
    f.engines.refusePreviews = true;
    for (const auto& c : cases) {
        // The fixture and its report path are shared by the cases, so each run must replace the
        // last report; appended entries would break the comparison of phases.
        f.environment = c.environment;
        const auto r = f.bench();
        const auto report = DiagnosticFixtures::readJSON(f.report);
        EXPECT_EQ(phases(report), c.phases) << testing::PrintToString(c.environment);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("Preview benchmark failed: ")) << r.err;
        EXPECT_EQ(r.out, "");
        // The phase names alone do not show which engine did the work, so the entries that name
        // one are checked too.
        if (c.phases == cpuOnly) {
            for (const auto& entry : report) {
                if (entry.contains("engine")) {
                    EXPECT_EQ(entry["engine"], "whisperTurbo");
                }
            }
        }
    }
}

} // namespace
