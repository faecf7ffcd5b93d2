// The local engine check on the real Whisper engine (tiny generated model) and
// the Qwen3-ASR engine's own folder checks: argument count, the raw audio's
// length and sample rules, the report's four runs, and failures part way.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "DiagnosticFixtures.h"
#include "Hushwright/Diagnostics/Diagnostics.h"

namespace {

namespace fs = std::filesystem;
using DiagnosticFixtures::runOnQueue;
using Hushwright::Diagnostics::run;

// Runs the local engine check inside the test process, with small engines in place of the real
// models, and compares status, output and report. DiagnoseFixture supplies the model files, a
// folder and the paths; a test writes or spoils the inputs and then calls diagnose, which drives
// the mode's coroutine to its end and returns an Outcome. The audio file is not created by the
// fixture, so a test that needs one must write it first.
struct Outcome {
    int status;
    std::string out, err;
};

struct DiagnoseFixture {
    DiagnosticFixtures::Engines engines;
    ModelFixtures::TemporaryFolder dir;
    // Both paths are built from dir, so dir has to be declared before them.
    fs::path pcm = dir.path() / "audio.f32";
    fs::path report = dir.path() / "report.json";

    Outcome diagnose(std::vector<std::string> arguments) {
        std::ostringstream out, err;
        Hushwright::Diagnostics::Options options{.engines = engines.factory(), .out = &out, .err = &err};
        // The lambda and the options refer to local variables, which is sound because runOnQueue
        // returns only after the status is there or its time is up. In the latter case the status
        // is -1.
        const int status = runOnQueue([&](Platform::MainQueue& q) { return run(q, arguments, options); });
        return {status, out.str(), err.str()};
    }
    Outcome diagnose() {
        return diagnose({"hushwright", "--diagnose", engines.qwen.string(), engines.whisper.string(), pcm.string(),
                         report.string()});
    }
};

TEST(Diagnose, WrongArgumentCountsPrintTheUsageAndReadNothing) {
    DiagnoseFixture f;
    for (std::size_t count : {5u, 7u}) {
        std::vector<std::string> arguments{"hushwright", "--diagnose", f.engines.qwen.string(),
                                           f.engines.whisper.string(), f.pcm.string(), f.report.string(), "extra"};
        // Six arguments are right. Cutting the list of seven to five drops the report path, and
        // leaving it at seven keeps "extra".
        arguments.resize(count);
        const auto r = f.diagnose(arguments);
        // The audio file does not exist, and trying to read it would end with status 1, so status
        // 2 also shows that the count is checked first.
        EXPECT_EQ(r.status, 2) << count;
        EXPECT_EQ(r.err, "Usage: Hushwright --diagnose QWEN_DIRECTORY WHISPER_FILE PCM_F32LE_16K_MONO REPORT_JSON\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(f.report));
    }
}

TEST(Diagnose, RawAudioLengthAndSampleRules) {
    const std::string lengthLine = "Local model diagnostics failed: モデルを読み込めませんでした: 診断PCMの長さが不正です\n";
    const std::string normalLine =
        "Local model diagnostics failed: モデルを読み込めませんでした: 診断PCMは正規化Float32である必要があります\n";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::string bytes;
        std::string line;  // empty: passes the audio checks
    };
    // Copies the floats' memory as it is, which matches the expected little-endian format on a
    // little-endian machine.
    auto floats = [](std::vector<float> v) {
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    };
    // The limit is 120 s × 16,000 samples × 4 bytes = 7,680,000 bytes, and the row above it has
    // one sample more. Ten bytes are not a whole number of floats. 1.0000001f becomes the next
    // float above one, so the range ends exactly at one.
    const Case cases[] = {
        {"empty", "", lengthLine},
        {"ten bytes", std::string(10, '\0'), lengthLine},
        {"over 120 s", std::string(7'680'004, '\0'), lengthLine},
        {"exactly 120 s of silence", std::string(7'680'000, '\0'), ""},
        {"NaN", floats({0.1f, nan, 0.2f}), normalLine},
        {"infinity", floats({-inf}), normalLine},
        {"just above one", floats({0.0f, 1.0000001f}), normalLine},
        {"exactly plus and minus one", floats({-1.0f, 1.0f, 0.5f}), ""},
    };
    for (const auto& c : cases) {
        DiagnoseFixture f;
        ModelFixtures::writeFile(f.pcm, c.bytes);
        // A missing Whisper file: audio that passes fails only at the load.
        const auto r = f.diagnose({"hushwright", "--diagnose", f.engines.qwen.string(),
                                   (f.dir.path() / "missing.bin").string(), f.pcm.string(), f.report.string()});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // Status 1 is expected in every row, so only the message tells whether the audio passed:
        // it must be some failure other than the two audio lines.
        if (c.line.empty()) {
            EXPECT_TRUE(r.err.starts_with("Local model diagnostics failed: ")) << c.name;
            EXPECT_NE(r.err, lengthLine) << c.name;
            EXPECT_NE(r.err, normalLine) << c.name;
        } else {
            EXPECT_EQ(r.err, c.line) << c.name;
        }
        EXPECT_FALSE(fs::exists(f.report)) << c.name;
    }
}

TEST(Diagnose, AnUnreadableAudioFileFailsWithTheSystemsWords) {
    DiagnoseFixture f;
    // The fixture names an audio file but nothing has written it.
    const auto r = f.diagnose();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Local model diagnostics failed: No such file or directory\n");
}

TEST(Diagnose, BothEnginesRunTwiceIntoASortedReport) {
    DiagnoseFixture f;
    DiagnosticFixtures::writePCM(f.pcm, DiagnosticFixtures::tone(24000));
    const auto r = f.diagnose();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Local model diagnostics passed; see " + f.report.string() + "\n");
    EXPECT_EQ(r.err, "");

    std::ifstream in(f.report);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto report = nlohmann::json::parse(text);
    // The JSON library keeps object keys sorted, so writing the parsed report again gives the same
    // text only if the file had sorted keys, an indent of two and one final newline.
    EXPECT_EQ(report.dump(2) + "\n", text);  // pretty, keys sorted
    ASSERT_EQ(report.size(), 4u);
    // Whisper runs first although its path comes second on the command line.
    const std::pair<const char*, int> order[] = {{"whisperTurbo", 1}, {"whisperTurbo", 2}, {"qwen06", 1}, {"qwen06", 2}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& run = report[i];
        EXPECT_EQ(run["engine"], order[i].first);
        EXPECT_EQ(run["run"], order[i].second);
        // The comparison above would also accept 1.0, since the library compares numbers by value.
        EXPECT_TRUE(run["run"].is_number_integer());
        for (const char* key : {"load_seconds", "inference_seconds", "audio_seconds"})
            EXPECT_TRUE(run[key].is_number()) << key;
        // 24,000 samples at 16,000 per second.
        EXPECT_EQ(run["audio_seconds"], 1.5);
        EXPECT_TRUE(run["transcript"].is_string());
        EXPECT_EQ(run.size(), 6u);
    }
    // Each engine is loaded once for its two runs, so both entries carry the same load time.
    EXPECT_EQ(report[0]["load_seconds"], report[1]["load_seconds"]);
    EXPECT_EQ(report[2]["load_seconds"], report[3]["load_seconds"]);
    // The transcript exactly as the router gave it.
    EXPECT_EQ(report[2]["transcript"], "テスト");
    // The recogniser was called once per run, with no extra call.
    EXPECT_EQ(f.engines.recogniser.model->sampleCounts.size(), 2u);
}

TEST(Diagnose, FailuresPartWayKeepTheRunsWrittenSoFar) {
    struct Case {
        const char* name;
        std::function<void(DiagnoseFixture&)> spoil;
        std::size_t runsWritten;
        std::string line;  // the whole line, or only its start when it ends with ": "
    };
    // Whisper's two runs come first, so a Qwen failure at the load or in its first transcript
    // leaves two entries, and one in its second transcript leaves three. A report that cannot be
    // written fails at the first run and leaves none.
    const Case cases[] = {
        {"Qwen folder that does not load",
         [](DiagnoseFixture& f) { fs::remove(f.engines.qwen / "config.json"); }, 2,
         "Local model diagnostics failed: "},
        {"Qwen transcript of white space only",
         [](DiagnoseFixture& f) { f.engines.recogniser.model->text = " \n\t"; }, 2,
         "Local model diagnostics failed: 音声を文字にできませんでした。もう一度話してください\n"},
        // The report is rewritten after every run, not once per engine.
        {"Qwen's second transcript of white space only",
         [](DiagnoseFixture& f) { f.engines.recogniser.model->texts = {"テスト", " "}; }, 3,
         "Local model diagnostics failed: 音声を文字にできませんでした。もう一度話してください\n"},
        {"report folder missing",
         [](DiagnoseFixture& f) { f.report = f.dir.path() / "no-such-folder" / "report.json"; }, 0,
         "Local model diagnostics failed: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        DiagnoseFixture f;
        DiagnosticFixtures::writePCM(f.pcm, DiagnosticFixtures::tone());
        // Spoiling comes after the valid audio is written and before the run, so the change is the
        // only thing wrong. Each case has a fixture of its own, so nothing carries over.
        c.spoil(f);
        const auto r = f.diagnose();
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // The size check asks for at least one character of reason between the fixed start and the
        // newline.
        if (c.line.ends_with(": ")) {
            EXPECT_TRUE(r.err.starts_with(c.line) && r.err.ends_with("\n") && r.err.size() > c.line.size() + 1)
                << c.name << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, c.line) << c.name;
        }
        // With no report there is nothing to parse, so the case ends here.
        if (c.runsWritten == 0) {
            EXPECT_FALSE(fs::exists(f.report)) << c.name;
            continue;
        }
        const auto report = DiagnosticFixtures::readJSON(f.report);
        ASSERT_EQ(report.size(), c.runsWritten) << c.name;
        for (std::size_t i = 0; i < report.size(); ++i)
            EXPECT_EQ(report[i]["engine"], i < 2 ? "whisperTurbo" : "qwen06") << c.name;
    }
}

} // namespace
