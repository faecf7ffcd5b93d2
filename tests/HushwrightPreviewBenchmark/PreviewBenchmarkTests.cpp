// Complete preview benchmark runs on the real Whisper engine (tiny generated
// model) and the Qwen3-ASR engine's folder checks over a scripted recogniser.
// Each simulated 120-second recording takes 15 s of wall time, so these run
// under their own CTest label ("preview-benchmark").
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <fstream>

#include "Hushwright/Diagnostics/DiagnosticFixtures.h"
#include "Hushwright/Diagnostics/PreviewDiagnostics.h"

namespace {

namespace fs = std::filesystem;
using DiagnosticFixtures::runOnQueue;
namespace PreviewDiagnostics = Hushwright::PreviewDiagnostics;

// Runs the preview benchmark for real and checks the JSON report it leaves: the order of its
// phases, the keys of its entries and how it ends when something stops it. BenchRun holds the
// engines, the folders and the environment of one run and keeps its status and printed text, while
// ReportWatcher reads the same report from a second thread as it grows. The key sets below are
// what each entry is compared with, and expectLongRecording checks the values of the simulated
// recordings. The watcher must be finished before its findings are read, because they have no
// lock. The SIGTERM test does without both helpers' run path and forks a child, so that the signal
// reaches the benchmark alone.
const std::set<std::string> longRecordingKeys = {
    "engine",      "phase",          "simulatedAudioSeconds", "simulationSpeed", "wallSeconds", "updateTimesSeconds",
    "maxSnapshotSamples", "peakRSSBytes", "CPUPercent",          "clearedOnStop",  "workerDrained"};

// The keys every entry of a phase carries.
std::set<std::string> keysOf(const std::string& phase) {
    // Built once, on the first call, and shared by later ones. Tests compare whole sets, so a key
    // too many in the report fails just as a missing one does.
    static const std::map<std::string, std::set<std::string>> keys = {
        {"load", {"engine", "phase", "seconds", "coldPreviewSkipped", "peakRSSBytes"}},
        {"partial", {"engine", "phase", "fixture", "audioSeconds", "seconds", "CPUPercent", "text", "peakRSSBytes"}},
        {"final-auto", {"engine", "phase", "fixture", "seconds", "text"}},
        {"final-fixed", {"engine", "phase", "fixture", "text"}},
        {"release-priority", {"engine", "phase", "cancelObserved", "previewDrainSeconds", "finalAfterDrainSeconds", "text"}},
        {"cpu-preview-load", {"engine", "phase", "seconds", "peakRSSBytes"}},
        {"cpu-partial", {"engine", "phase", "fixture", "seconds", "CPUPercent", "text", "peakRSSBytes"}},
        {"cpu-release-priority",
         {"engine", "phase", "cancelObserved", "finalFromReleaseSeconds", "finalDoesNotAwaitPreview",
          "allWorkDrainedSeconds", "text"}},
        {"hybrid-final-load", {"phase", "seconds", "peakRSSBytes"}},
        {"hybrid-final-baseline", {"phase", "seconds", "text"}},
        {"hybrid-preview-load", {"phase", "seconds", "peakRSSBytes"}},
        {"hybrid-partial", {"phase", "fixture", "seconds", "text"}},
        {"hybrid-release-priority",
         {"phase", "finalDoesNotAwaitPreview", "finalFromReleaseSeconds", "allWorkDrainedSeconds", "cancelObserved",
          "text"}},
    };
    // The three long recordings differ by one key: the plain one adds its poll interval, the CPU
    // one is the shared set as it stands, and the hybrid one drops "engine", as the other hybrid
    // phases do. The shared set is const, so the two variants change a copy.
    if (phase == "long-recording") {
        auto k = longRecordingKeys;
        k.insert("configuredPollSeconds");
        return k;
    }
    if (phase == "cpu-long-recording") return longRecordingKeys;
    if (phase == "hybrid-long-recording") {
        auto k = longRecordingKeys;
        k.erase("engine");
        return k;
    }
    // A phase missing from the table throws std::out_of_range, which the test framework reports as
    // a failure, so a new phase needs its keys here first.
    return keys.at(phase);
}

// Reads the report over and over while the run goes on: every reading must be
// a whole, pretty, key-sorted array that never shrinks.
class ReportWatcher {
public:
    // The thread starts inside the constructor and uses the other members at once. Members are
    // built in the order of their declaration, so thread_ has to stay the last one: moved above
    // done_ or file_, it could read them before they exist.
    explicit ReportWatcher(fs::path file) : file_(std::move(file)), thread_([this] { watch(); }) {}
    // Joining here covers a test that leaves early, since destroying a std::thread that is still
    // joinable ends the whole process.
    ~ReportWatcher() { finish(); }
    // May be called more than once: the second call finds nothing to join. After the join the two
    // public members can be read without a lock, because their only writer has ended.
    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Both are written by the watching thread without a lock, so read them only after finish().
    // The set keeps each report length once, however often that length was read.
    std::vector<std::string> problems;
    std::set<std::size_t> sizesSeen;

private:
    void watch() {
        while (!done_) {
            // Before the first entry is written there is no file, and that is no problem: the
            // round is skipped. A file that exists but is empty or cut short does count, because
            // it fails to parse.
            std::ifstream in(file_);
            if (in) {
                const std::string text((std::istreambuf_iterator<char>(in)), {});
                try {
                    const auto report = nlohmann::json::parse(text);
                    // The parsed objects keep their keys sorted, so writing them out again gives
                    // the same bytes only if the file was sorted, indented by two and ended by a
                    // newline. A file with "phase" before "engine" would come back with "engine"
                    // first and be noted.
                    if (report.dump(2) + "\n" != text) problems.push_back("not pretty with sorted keys");
                    // The last element of the set is the greatest length seen so far, so the
                    // comparison is with the longest report and not just the previous reading:
                    // after 4 and 5 entries, a reading of 4 is noted.
                    if (!sizesSeen.empty() && report.size() < *sizesSeen.rbegin()) problems.push_back("shrank");
                    sizesSeen.insert(report.size());
                } catch (const std::exception& e) {
                    problems.push_back(std::string("invalid: ") + e.what());
                }
            }
            // The short pause lets the watcher catch many of the report's lengths without keeping
            // a core busy, which would disturb the run being measured. It can still miss a length
            // when two entries are written close together.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    fs::path file_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// One benchmark run with its inputs and results. The order of the members matters: fixtures and
// report are built from dir, so dir must come before them. A test may change environment or report
// between construction and run().
struct BenchRun {
    DiagnosticFixtures::Engines engines;
    ModelFixtures::TemporaryFolder dir;
    fs::path fixtures = dir.path() / "fixtures";
    fs::path report = dir.path() / "report.json";
    std::map<std::string, std::string> environment;
    // Stays -1 until run() has a result, so a run that never took place can't pass for a success.
    int status = -1;
    std::string out, err;

    void run() {
        std::ostringstream o, e;
        // The options point at the two local streams, which must live until the run has returned.
        // Their text is copied into out and err only after that.
        PreviewDiagnostics::Options options{.engines = engines.factory(),
                                            .environment = DiagnosticFixtures::environmentOf(environment),
                                            .out = &o,
                                            .err = &e,
                                            .stop = {}};
        // The Qwen folder comes before the Whisper model on the command line, although the full
        // report lists Whisper's phases first.
        const std::vector<std::string> args = {"hushwright",      "--diagnose-preview", engines.qwen.string(),
                                               engines.whisper.string(), fixtures.string(),   report.string()};
        status = runOnQueue([&](Platform::MainQueue& q) { return PreviewDiagnostics::run(q, args, options); });
        out = o.str();
        err = e.str();
    }
};

// Checks one long-recording entry of any engine. windowSamples is the most audio a single preview
// may take: the callers pass 128'000 for the plain and hybrid recordings and 64'000 for the CPU
// one. A snapshot above that would mean the preview's input grows with the recording.
void expectLongRecording(const nlohmann::json& entry, std::size_t windowSamples) {
    // Adds the whole entry to each failure's message, since the same checks run on several entries
    // of a report.
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry["simulatedAudioSeconds"], 120);
    EXPECT_EQ(entry["simulationSpeed"], 8);
    EXPECT_TRUE(entry["maxSnapshotSamples"].is_number_integer());
    // Zero would mean that no preview ever took a snapshot, and the upper limit below would then
    // hold without proving anything.
    EXPECT_GT(entry["maxSnapshotSamples"].get<std::size_t>(), 0u);
    EXPECT_LE(entry["maxSnapshotSamples"].get<std::size_t>(), windowSamples);
    EXPECT_TRUE(entry["updateTimesSeconds"].is_array());
    // The times themselves depend on the machine, so only their type is checked. An empty list
    // passes too.
    for (const auto& t : entry["updateTimesSeconds"]) EXPECT_TRUE(t.is_number());
    EXPECT_TRUE(entry["peakRSSBytes"].is_number_integer());
    EXPECT_TRUE(entry["clearedOnStop"].get<bool>());
    // Only the type is checked here: unlike clearedOnStop, this value may be false without failing
    // the test.
    EXPECT_TRUE(entry["workerDrained"].is_boolean());
}

TEST(PreviewBenchmarkRun, CompleteRunWritesBothEnginesPhasesInOrder) {
    BenchRun b;
    // A three-second Japanese fixture: shorter than the 4 and 8 s prefixes.
    DiagnosticFixtures::speechFixtures(b.fixtures, 3);
    // Started before the run, so that it also sees the first, shortest reports.
    ReportWatcher watcher(b.report);
    b.run();
    // Has to come before the checks on watcher below, which read what its thread wrote.
    watcher.finish();
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "Synthetic local preview/language benchmark complete: " + b.report.string() + "\n");
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(watcher.problems, std::vector<std::string>{});
    // Not every one of the 40 lengths has to be seen, as quick entries can fall between two
    // readings. Ten different ones are enough to show that the report is written during the run
    // and not just at its end.
    EXPECT_GE(watcher.sizesSeen.size(), 10u);

    const auto report = DiagnosticFixtures::readJSON(b.report);
    std::vector<std::string> expected;
    // Appends the phases of one engine. Each has 1 load, 3 fixtures of 3 partials and 1 final (12)
    // and 4 closing entries, so 17. The CPU phases add 6, which gives 23 for Whisper and 17 for
    // Qwen, 40 together. The fixed indexes further down follow from this.
    auto engineRun = [&](bool cpuPhases) {
        expected.push_back("load");
        for (int fixture = 0; fixture < 3; ++fixture) {
            for (int i = 0; i < 3; ++i) expected.push_back("partial");
            expected.push_back("final-auto");
        }
        expected.insert(expected.end(), {"final-fixed", "final-fixed", "release-priority", "long-recording"});
        if (cpuPhases)
            expected.insert(expected.end(), {"cpu-preview-load", "cpu-partial", "cpu-partial", "cpu-partial",
                                             "cpu-release-priority", "cpu-long-recording"});
    };
    engineRun(true);
    engineRun(false);
    ASSERT_EQ(report.size(), 40u);
    // The length is asserted first, so expected[i] stays in range. The phase is asserted too,
    // because one wrong phase would shift all later entries and bury the cause under further
    // failures.
    for (std::size_t i = 0; i < report.size(); ++i) {
        const auto& entry = report[i];
        ASSERT_EQ(entry["phase"], expected[i]) << i;
        std::set<std::string> keys;
        for (const auto& [key, value] : entry.items()) keys.insert(key);
        EXPECT_EQ(keys, keysOf(expected[i])) << i;
        // Whisper's entries take the indexes 0 to 22 and Qwen's 23 to 39.
        EXPECT_EQ(entry["engine"], i < 23 ? "whisperTurbo" : "qwen06") << i;
    }

    // Partial previews take at most the fixture's own length; "mixed" is 3 + 4 + 3 s.
    const double partialSeconds[] = {2, 3, 3, 2, 4, 8, 2, 4, 8};
    const char* partialFixtures[] = {"ja", "ja", "ja", "en", "en", "en", "mixed", "mixed", "mixed"};
    // The first partial of each engine, one past its load entry at 0 or 23. The 12 entries from
    // there hold 9 partials and 3 "final-auto" entries, which are skipped. k counts only the
    // partials and so indexes the two tables above. For the "ja" fixture of 3 s, prefixes of 2, 4
    // and 8 s give 2, 3 and 3 s.
    for (std::size_t base : {1u, 24u}) {
        int k = 0;
        for (std::size_t i = base; i < base + 12; ++i) {
            if (report[i]["phase"] != "partial") continue;
            EXPECT_NEAR(report[i]["audioSeconds"].get<double>(), partialSeconds[k], 1e-6) << i;
            EXPECT_EQ(report[i]["fixture"], partialFixtures[k]) << i;
            ++k;
        }
        EXPECT_EQ(k, 9);
        EXPECT_TRUE(report[base - 1]["coldPreviewSkipped"].get<bool>());
    }
    EXPECT_EQ(report[26]["text"], "テスト");  // the Qwen recogniser's text, unchanged
    // Entry 21 is Whisper's "cpu-release-priority". The plain "release-priority" entries have no
    // such key.
    EXPECT_TRUE(report[21]["finalDoesNotAwaitPreview"].get<bool>());
    expectLongRecording(report[16], 128'000);
    EXPECT_EQ(report[16]["configuredPollSeconds"], 2);
    expectLongRecording(report[22], 64'000);
    expectLongRecording(report[39], 128'000);
}

// With this variable set the report holds only Whisper: its usual load, then the six CPU phases.
// The partials, finals and plain long recording of the full run are absent, and so is everything
// from Qwen.
TEST(PreviewBenchmarkRun, CpuOnlyMeasuresWhispersCpuPhases) {
    BenchRun b;
    DiagnosticFixtures::speechFixtures(b.fixtures);
    b.environment = {{"PAMULI_PREVIEW_CPU_ONLY", "1"}};
    b.run();
    ASSERT_EQ(b.status, 0) << b.err;
    const auto report = DiagnosticFixtures::readJSON(b.report);
    const std::vector<std::string> expected = {"load",        "cpu-preview-load",     "cpu-partial",       "cpu-partial",
                                               "cpu-partial", "cpu-release-priority", "cpu-long-recording"};
    ASSERT_EQ(report.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(report[i]["phase"], expected[i]);
        EXPECT_EQ(report[i]["engine"], "whisperTurbo");
    }
    expectLongRecording(report[6], 64'000);
}

// Both variables are set on purpose: the hybrid run must win over the CPU-only one. It also ends
// without the completion line that the full run prints.
TEST(PreviewBenchmarkRun, HybridOnlyWritesItsSevenEntriesAndNoLine) {
    BenchRun b;
    DiagnosticFixtures::speechFixtures(b.fixtures);
    b.environment = {{"PAMULI_PREVIEW_HYBRID_ONLY", "1"}, {"PAMULI_PREVIEW_CPU_ONLY", "1"}};
    b.run();
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(b.err, "");
    const auto report = DiagnosticFixtures::readJSON(b.report);
    const std::vector<std::string> expected = {"hybrid-final-load",       "hybrid-final-baseline", "hybrid-preview-load",
                                               "hybrid-partial",          "hybrid-partial",        "hybrid-release-priority",
                                               "hybrid-long-recording"};
    ASSERT_EQ(report.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(report[i]["phase"], expected[i]);
        std::set<std::string> keys;
        for (const auto& [key, value] : report[i].items()) keys.insert(key);
        EXPECT_EQ(keys, keysOf(expected[i])) << i;
    }
    // The two partials have the same phase and keys, so the fixture name is what tells them apart
    // and proves their order.
    EXPECT_EQ(report[3]["fixture"], "ja");
    EXPECT_EQ(report[4]["fixture"], "en");
    // The scripted recogniser's text shows that the hybrid run takes its previews from the Qwen
    // engine.
    EXPECT_EQ(report[4]["text"], "テスト");
    EXPECT_TRUE(report[5]["finalDoesNotAwaitPreview"].get<bool>());
    expectLongRecording(report[6], 128'000);
}

TEST(PreviewBenchmarkRun, AReportThatCannotBeWrittenEndsAsAFailure) {
    BenchRun b;
    DiagnosticFixtures::speechFixtures(b.fixtures);
    b.environment = {{"PAMULI_PREVIEW_CPU_ONLY", "1"}};
    // The parent folder is missing, so the first write of the report fails. The run must report
    // that and must not create the folder itself, which the last check confirms.
    b.report = b.dir.path() / "no-such-folder" / "report.json";
    b.run();
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(b.err, "Preview benchmark failed: No such file or directory\n");
    EXPECT_FALSE(fs::exists(b.report.parent_path()));
}

// The command-line mode in a child of its own, ended by SIGTERM part way: the
// run stops at its next entry or within the long recording's wait, and ends
// through its failure with the report whole and nothing else left beside it.
TEST(PreviewBenchmarkRun, SigtermEndsTheRunAsAFailureWithAWholeReport) {
    struct Case {
        const char* when;
        // Tells from the current report whether the moment for the signal has come. It is called
        // with whole reports only.
        std::function<bool(const nlohmann::json&)> reached;
        std::optional<std::string> lastBeforeError;
    };
    // The first case names no last entry, because the run may write more between the reading and
    // the signal. In the second, the long recording comes straight after "release-priority" and
    // waits for seconds, so the signal arrives before it can add its own entry. value() gives an
    // empty string for an entry without a phase instead of throwing.
    const Case cases[] = {
        {"after the second entry", [](const nlohmann::json& r) { return r.size() >= 2; }, std::nullopt},
        {"in the long recording's 15 s wait",
         [](const nlohmann::json& r) { return !r.empty() && r.back().value("phase", "") == "release-priority"; },
         "release-priority"},
    };
    for (const auto& [when, reached, lastBeforeError] : cases) {
        SCOPED_TRACE(when);
        BenchRun b;
        DiagnosticFixtures::speechFixtures(b.fixtures);
        // A folder apart from the report's, because the test later lists everything left in b.dir
        // and the error file would count as a leftover.
        ModelFixtures::TemporaryFolder logs;
        const fs::path errors = logs.path() / "stderr.txt";
        const std::vector<std::string> args = {"hushwright", "--diagnose-preview", b.engines.qwen.string(),
                                               b.engines.whisper.string(), b.fixtures.string(), b.report.string()};
        // The signal must reach the benchmark and not the test program. The child gets its own
        // copy of b, with the same paths, so the parent can follow the report on disk.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::ofstream err(errors);
            std::ostringstream out;
            PreviewDiagnostics::Options options{.engines = b.engines.factory(),
                                                .environment = DiagnosticFixtures::environmentOf(b.environment),
                                                .out = &out,
                                                .err = &err,
                                                .stop = {}};
            const int status = PreviewDiagnostics::runToEnd(args, std::move(options));
            // _exit runs no destructors, so text still in the stream's buffer would be lost
            // without this. It is used because the child must not run the clean-up of the parent's
            // objects, such as the temporary folders they share.
            err.flush();
            ::_exit(status);
        }
        auto readReport = [&]() -> std::optional<nlohmann::json> {
            std::ifstream in(b.report);
            if (!in) return std::nullopt;
            // With exceptions off, a bad parse gives a discarded value. A missing or unreadable
            // report then just means to look again in the next round.
            const auto report = nlohmann::json::parse(in, nullptr, false);
            if (report.is_discarded()) return std::nullopt;
            return report;
        };
        int status = -1;
        bool signalled = false, ended = false;
        // Looks every 5 ms for at most five minutes, and ends early once the child has ended. The
        // pause is the loop's step, so it also follows a round in which nothing had changed.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
             !ended && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            // The signal is sent once: signalled becomes true only if kill succeeded, and then the
            // report is no longer read here.
            if (!signalled)
                if (auto report = readReport(); report && reached(*report)) signalled = ::kill(child, SIGTERM) == 0;
            // WNOHANG gives 0 while the child runs and its pid once it has ended, so the loop
            // never blocks on it.
            ended = ::waitpid(child, &status, WNOHANG) == child;
        }
        // A child that outlived the limit is killed and waited for, so that it doesn't run on or
        // stay behind as a zombie when the assertion below ends the test.
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        // Both are needed: a child that ended before the signal was sent would otherwise count as
        // a cancelled run.
        ASSERT_TRUE(ended && signalled);
        ASSERT_TRUE(WIFEXITED(status)) << "not ended by the signal itself";
        EXPECT_EQ(WEXITSTATUS(status), 1);

        const auto report = DiagnosticFixtures::readJSON(b.report);
        ASSERT_TRUE(report.is_array());
        // The smallest report has the two entries awaited in the first case plus the error entry.
        ASSERT_GE(report.size(), 3u);
        // The error entry holds this one key and no phase, which is why the loop below stops
        // before it.
        EXPECT_EQ(report.back(), (nlohmann::json{{"error", "cancelled"}}));
        for (std::size_t i = 0; i + 1 < report.size(); ++i) EXPECT_TRUE(report[i].contains("phase")) << i;
        if (lastBeforeError) {
            EXPECT_EQ(report[report.size() - 2]["phase"], *lastBeforeError);
        }
        std::ifstream err(errors);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(err)), {}), "Preview benchmark failed: cancelled\n");
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(b.dir.path())) left.insert(entry.path().filename());
        EXPECT_EQ(left, (std::set<std::string>{"fixtures", "report.json"})) << "no temporary report left";
    }
}

} // namespace
