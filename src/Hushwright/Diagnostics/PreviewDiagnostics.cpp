/*
 * Measures preview and final speech recognition on recorded fixtures and collects the results in
 * one JSON report. run() loads the audio and builds the main router, then hands it either to
 * engineRun() for one or two engines or to hybrid(), where previews and finals use different
 * engines. The phases run one after another because each is timed. After each phase's entry the
 * report is rewritten and a stop request is turned into a cancellation, which travels up to the
 * one catch in run(). runToEnd() wraps all this and makes SIGTERM such a stop request.
 */
#include "Hushwright/Diagnostics/PreviewDiagnostics.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

#include "AudioCommon/AudioFileLoader.h"
#include "Hushwright/Diagnostics/DiagnosticReport.h"
#include "Hushwright/Diagnostics/RunToEnd.h"
#include "Hushwright/Recognition/RecordingPreview.h"
#include "Platform/Cancellation.h"
#include "Platform/Sleep.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/PreviewAudioWindow.h"

namespace Hushwright::PreviewDiagnostics {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using VoiceCore::EngineID;
using VoiceCore::RecognitionLanguage;
using VoiceCore::RecognitionLanguagePreferences;
using Samples = std::vector<float>;
using namespace std::chrono_literals;

// Samples per second. Lengths below are written as seconds times this rate, so 4 * rate is 64,000
// samples.
constexpr std::size_t rate = 16'000;
constexpr std::size_t longRecordingSamples = 120 * rate;
// Tied to the 15-second sleep in longRecording(): 15 times 8 gives the 120 seconds that the entry
// reports. Change one and the others must follow.
constexpr int simulationSpeed = 8;
// Two seconds of wall time, in which 16 seconds of the simulated recording go by.
constexpr std::uint64_t pollNanoseconds = 2'000'000'000;

// The first `count` samples, or all of them when there are fewer.
Samples prefix(const Samples& samples, std::size_t count) {
    // The count is limited before it moves the iterator, which therefore never passes the end.
    return Samples(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min(count, samples.size())));
}

// The last `count` samples in their original order, or all of them when there are fewer.
Samples suffix(const Samples& samples, std::size_t count) {
    return Samples(samples.end() - static_cast<std::ptrdiff_t>(std::min(count, samples.size())), samples.end());
}

std::string raw(EngineID engine) { return std::string(VoiceCore::rawValue(engine)); }

// The report on disk: every append rewrites it whole; a failed write is
// remembered so that the next append tries again and the end can tell.
struct Report {
    fs::path path;
    std::stop_token stop;
    json entries = json::array();
    std::exception_ptr lastWriteError;

    // A stopped run ends here, with everything so far on disk.
    void append(json entry) {
        // Recorded before the stop is looked at, so a measurement that has just finished is not
        // lost.
        record(std::move(entry));
        Platform::throwIfStopRequested(stop);
    }
    // Does not look at the stop request, which lets run() add its error entry after a
    // cancellation.
    void record(json entry) {
        entries.push_back(std::move(entry));
        try {
            DiagnosticReport::write(path, entries);
            // Clearing is right because the whole array was written: entries whose own write
            // failed are on disk now too.
            lastWriteError = nullptr;
        } catch (...) {
            lastWriteError = std::current_exception();
        }
    }
};

// The 120-second recording: the fixture repeated end to end.
Samples repeatedToLongRecording(const Samples& fixture, bool cutExactly) {
    Samples recording;
    // The last copy can overshoot by less than one fixture, which the extra room covers. A fixture
    // of 7 seconds is repeated 18 times, giving 126 seconds.
    recording.reserve(longRecordingSamples + fixture.size());
    while (recording.size() < longRecordingSamples) recording.insert(recording.end(), fixture.begin(), fixture.end());
    // Cuts those 126 seconds to exactly 1,920,000 samples; without the cut the recording ends on a
    // whole copy.
    if (cutExactly) recording.resize(longRecordingSamples);
    return recording;
}

// The live preview loop over a recording played at eight times real time;
// the entry's measured keys (the caller adds "phase" and what else it needs).
Platform::Future<json> longRecording(Platform::MainQueue& queue, EngineRouter& router, EngineID engine,
                                     std::string path, Samples audio, int windowSeconds,
                                     RecognitionLanguagePreferences languages, std::stop_token runStop) {
    struct Bookkeeping {
        Samples recording;
        Platform::TimePoint start;
        std::vector<double> updateTimes;
        std::size_t largestSnapshot = 0;
    };
    // Shared with the callbacks given to the preview, so the recording and the measurements live
    // as long as any of them does.
    auto book = std::make_shared<Bookkeeping>();
    book->recording = std::move(audio);
    auto preview = std::make_unique<RecordingPreview>(queue);
    book->start = Platform::Clock::now();
    const double cpuStart = cpu();

    // Set before start() so that the first update is not missed. Empty texts are left out, and
    // times are wall seconds: an update at 3 seconds belongs to 24 seconds of audio.
    preview->onText = [book](const std::string& text) {
        if (!text.empty()) book->updateTimes.push_back(DiagnosticReport::secondsSince(book->start));
    };
    auto snapshot = [book, windowSeconds]() -> std::optional<Samples> {
        const double elapsed = DiagnosticReport::secondsSince(book->start);
        // Plays the recording by the clock instead of feeding it: after 2 seconds 2 * 8 * 16,000 =
        // 256,000 samples count as heard. The next line stops at the recording's end.
        const auto visible = static_cast<std::size_t>(elapsed * simulationSpeed * static_cast<double>(rate));
        const std::span<const float> heard(book->recording.data(), std::min(visible, book->recording.size()));
        auto window = VoiceCore::PreviewAudioWindow::snapshot(heard, true, false, windowSeconds);
        // A poll that yields no window counts as zero, so the maximum stays 0 when no window was
        // ever produced.
        book->largestSnapshot = std::max(book->largestSnapshot, window ? window->size() : std::size_t{0});
        return window;
    };
    // The router is held by reference and so must outlive the preview's worker; the draining below
    // is there for that.
    auto infer = [&router, engine, path, languages](Samples samples, std::stop_token stop) {
        return router.preview(std::move(samples), engine, path, languages, std::move(stop));
    };
    preview->start(pollNanoseconds, snapshot, [&router] { router.cancelPreview(); }, infer);

    // A flag, because co_await is not allowed inside a catch block, and the loop must still be
    // stopped and drained before the cancellation goes on.
    bool stopped = false;
    try {
        co_await Platform::sleepFor(queue, 15s, runStop);
    } catch (const Platform::CancellationError&) {
        stopped = true;
    }
    preview->stop();
    // Waits up to about two seconds, 100 times 20 ms, for the worker to end. The stop token is
    // left out on purpose here, as a requested stop would cut the draining short. Whether it was
    // enough shows in workerDrained.
    for (int i = 0; i < 100 && preview->hasWorker(); ++i) co_await Platform::sleepFor(queue, 20ms);
    // Only once the loop has let go of the router.
    if (stopped) throw Platform::CancellationError();

    const double cpuNow = cpu();
    // The time includes the draining, so it can lie above 15 seconds, and the CPU share covers
    // that stretch too.
    const double wall = DiagnosticReport::secondsSince(book->start);
    json entry = {{"simulatedAudioSeconds", 120},
                  {"simulationSpeed", simulationSpeed},
                  {"wallSeconds", wall},
                  {"updateTimesSeconds", book->updateTimes},
                  {"maxSnapshotSamples", book->largestSnapshot},
                  {"peakRSSBytes", DiagnosticReport::peakRSSBytes()},
                  {"CPUPercent", wall > 0 ? (cpuNow - cpuStart) / wall * 100.0 : 0.0},
                  {"clearedOnStop", preview->text().empty()},
                  {"workerDrained", !preview->hasWorker()}};
    co_return entry;
}

// Both durations count from the same moment of release, so allWorkDrainedSeconds is the longer
// one: it also includes the wait for the preview.
struct Released {
    bool cancelObserved = false;
    double finalFromReleaseSeconds = 0;
    double allWorkDrainedSeconds = 0;
    std::string text;
};

// The key released while a preview runs on `previewRouter`: the preview is
// cancelled and, without waiting for it, the final recognition runs on
// `finalRouter` (a router of its own, so it never queues behind the preview).
Platform::Future<Released> releaseBesidePreview(Platform::MainQueue& queue, EngineRouter& previewRouter,
                                                EngineRouter& finalRouter, EngineID engine, std::string path,
                                                Samples previewSamples, Samples finalSamples,
                                                RecognitionLanguagePreferences languages) {
    std::stop_source task;
    // The future is kept and not awaited yet, so that the release can fall while the preview is
    // under way.
    auto preview = previewRouter.preview(std::move(previewSamples), engine, path, languages, task.get_token());
    co_await Platform::sleepFor(queue, 30ms);
    const auto release = Platform::Clock::now();
    // The preview is told twice, through its router and through its own stop token, and both come
    // before the final recognition begins.
    previewRouter.cancelPreview();
    task.request_stop();
    Released out;
    // Awaited before the preview. Swapping the two would put the preview's winding down into
    // finalFromReleaseSeconds and hide what this phase measures.
    out.text = co_await finalRouter.transcribe(std::move(finalSamples), languages);
    out.finalFromReleaseSeconds = DiagnosticReport::secondsSince(release);
    // The preview is awaited even though its text is dropped, because its samples and router may
    // still be in use until it ends. Ending normally leaves cancelObserved false.
    try {
        (void)co_await preview;
    } catch (...) {
        out.cancelObserved = true;
    }
    out.allWorkDrainedSeconds = DiagnosticReport::secondsSince(release);
    co_return out;
}

// Share of one core: 1.5 CPU seconds within 0.5 seconds of wall time give 300, so values above 100
// are normal. No elapsed time gives 0 instead of a division by zero.
double cpuPercentSince(Platform::TimePoint start, double cpuStart) {
    const double cpuNow = cpu();
    const double wall = DiagnosticReport::secondsSince(start);
    return wall > 0 ? (cpuNow - cpuStart) / wall * 100.0 : 0.0;
}

struct Fixtures {
    Samples ja, en, mixed;
    // Every name other than "ja" and "en" yields the mixed fixture. The result is a reference, so
    // the fixtures must outlive its use.
    const Samples& named(const std::string& name) const { return name == "ja" ? ja : name == "en" ? en : mixed; }
};

const RecognitionLanguagePreferences bothLanguages(RecognitionLanguage::japanese, RecognitionLanguage::english);

// Whisper's preview phases on a router without the GPU, the final recognition
// staying on the main router.
Platform::Future<void> cpuPhases(Platform::MainQueue& queue, EngineRouter& mainRouter, std::string path,
                                 const Fixtures& fixtures, Report& report, EngineFactory engines) {
    const std::string whisper = raw(EngineID::whisperTurbo);
    // A second router beside the main one. The main router must still have its engine loaded,
    // since the final recognition below names neither engine nor path.
    EngineRouter cpuRouter(queue, /*whisperGPU=*/false, std::move(engines));
    auto start = Platform::Clock::now();
    co_await cpuRouter.load(EngineID::whisperTurbo, path);
    report.append({{"engine", whisper},
                   {"phase", "cpu-preview-load"},
                   {"seconds", DiagnosticReport::secondsSince(start)},
                   {"peakRSSBytes", DiagnosticReport::peakRSSBytes()}});
    for (const std::string name : {"ja", "en", "mixed"}) {
        // Cut before the clock starts, so copying the samples is not part of the measured time.
        auto samples = prefix(fixtures.named(name), 4 * rate);
        start = Platform::Clock::now();
        const double cpuStart = cpu();
        auto text = co_await cpuRouter.preview(std::move(samples), EngineID::whisperTurbo, path, bothLanguages);
        // Taken first, before the CPU share and the entry are worked out, so that neither adds to
        // the time.
        const double seconds = DiagnosticReport::secondsSince(start);
        report.append({{"engine", whisper},
                       {"phase", "cpu-partial"},
                       {"fixture", name},
                       {"seconds", seconds},
                       {"CPUPercent", cpuPercentSince(start, cpuStart)},
                       {"text", text.value_or("")},
                       {"peakRSSBytes", DiagnosticReport::peakRSSBytes()}});
    }
    // Preview and final recognition get the same first four seconds, on different routers.
    const auto released = co_await releaseBesidePreview(queue, cpuRouter, mainRouter, EngineID::whisperTurbo, path,
                                                        prefix(fixtures.ja, 4 * rate), prefix(fixtures.ja, 4 * rate),
                                                        bothLanguages);
    report.append({{"engine", whisper},
                   {"phase", "cpu-release-priority"},
                   {"cancelObserved", released.cancelObserved},
                   {"finalFromReleaseSeconds", released.finalFromReleaseSeconds},
                   {"finalDoesNotAwaitPreview", true},
                   {"allWorkDrainedSeconds", released.allWorkDrainedSeconds},
                   {"text", released.text}});
    // Whole copies of the fixture, not cut to 120 seconds, with a window of 4 seconds where the
    // other long recordings use 8.
    auto entry = co_await longRecording(queue, cpuRouter, EngineID::whisperTurbo, path,
                                        repeatedToLongRecording(fixtures.ja, false), 4, bothLanguages,
                                        report.stop);
    entry["engine"] = whisper;
    entry["phase"] = "cpu-long-recording";
    report.append(std::move(entry));
    co_await cpuRouter.unload();
}

Platform::Future<void> engineRun(Platform::MainQueue& queue, EngineRouter& router, EngineID engine, std::string path,
                                 const Fixtures& fixtures, bool cpuOnly, Report& report, EngineFactory engines) {
    const std::string name = raw(engine);
    // Asked for before the load: a router without the engine is expected to return no text, which
    // the load entry reports as coldPreviewSkipped. After the load this would test nothing.
    const auto cold = co_await router.preview(prefix(fixtures.ja, 2 * rate), engine, path, bothLanguages);
    auto start = Platform::Clock::now();
    co_await router.load(engine, path);
    report.append({{"engine", name},
                   {"phase", "load"},
                   {"seconds", DiagnosticReport::secondsSince(start)},
                   {"coldPreviewSkipped", !cold.has_value()},
                   {"peakRSSBytes", DiagnosticReport::peakRSSBytes()}});
    // With cpuOnly just the cold preview and the load are measured here, and then the phases of
    // cpuPhases() for Whisper.
    if (!cpuOnly) {
        for (const std::string fixture : {"ja", "en", "mixed"}) {
            const Samples& whole = fixtures.named(fixture);
            for (const std::size_t seconds : {2, 4, 8}) {
                auto samples = prefix(whole, seconds * rate);
                // Computed from the samples really taken, because a short fixture gives less than
                // asked: one of 5 seconds yields 2, 4 and 5.
                const double audioSeconds = static_cast<double>(samples.size()) / 16000.0;
                start = Platform::Clock::now();
                const double cpuStart = cpu();
                auto text = co_await router.preview(std::move(samples), engine, path, bothLanguages);
                const double elapsed = DiagnosticReport::secondsSince(start);
                report.append({{"engine", name},
                               {"phase", "partial"},
                               {"fixture", fixture},
                               {"audioSeconds", audioSeconds},
                               {"seconds", elapsed},
                               {"CPUPercent", cpuPercentSince(start, cpuStart)},
                               {"text", text.value_or("")},
                               {"peakRSSBytes", DiagnosticReport::peakRSSBytes()}});
            }
            start = Platform::Clock::now();
            // The final recognition gets the whole fixture, while the previews above saw only its
            // beginning.
            auto text = co_await router.transcribe(whole, bothLanguages);
            report.append({{"engine", name},
                           {"phase", "final-auto"},
                           {"fixture", fixture},
                           {"seconds", DiagnosticReport::secondsSince(start)},
                           {"text", std::move(text)}});
        }
        // One preferred language and no second, for comparison with final-auto, which offers both.
        // The mixed fixture holds two languages and is left out. No time is reported.
        for (const auto& [fixture, language] :
             {std::pair{"ja", RecognitionLanguage::japanese}, std::pair{"en", RecognitionLanguage::english}}) {
            auto text = co_await router.transcribe(fixtures.named(fixture),
                                                   RecognitionLanguagePreferences(language, std::nullopt));
            report.append({{"engine", name}, {"phase", "final-fixed"}, {"fixture", fixture}, {"text", std::move(text)}});
        }

        // Release priority on the one router: the final recognition follows the drained preview.
        std::stop_source task;
        // Unlike releaseBesidePreview(), this phase has a single router, so the preview is awaited
        // to its end before the final recognition is asked for.
        auto preview = router.preview(prefix(fixtures.ja, 8 * rate), engine, path, bothLanguages, task.get_token());
        co_await Platform::sleepFor(queue, 30ms);
        const auto release = Platform::Clock::now();
        router.cancelPreview();
        task.request_stop();
        bool cancelObserved = false;
        try {
            (void)co_await preview;
        } catch (...) {
            cancelObserved = true;
        }
        const double drain = DiagnosticReport::secondsSince(release);
        // Counts in neither figure: the drain was read before it, and the clock restarts after it.
        co_await router.load(engine, path);
        start = Platform::Clock::now();
        auto text = co_await router.transcribe(prefix(fixtures.ja, 4 * rate), bothLanguages);
        report.append({{"engine", name},
                       {"phase", "release-priority"},
                       {"cancelObserved", cancelObserved},
                       {"previewDrainSeconds", drain},
                       {"finalAfterDrainSeconds", DiagnosticReport::secondsSince(start)},
                       {"text", std::move(text)}});

        auto entry = co_await longRecording(queue, router, engine, path, repeatedToLongRecording(fixtures.ja, true), 8,
                                            bothLanguages, report.stop);
        entry["engine"] = name;
        entry["phase"] = "long-recording";
        // Written by hand and must match pollNanoseconds, 2,000,000,000 ns.
        entry["configuredPollSeconds"] = 2;
        report.append(std::move(entry));
    }
    // Must come before the unload, because its release phase runs the final recognition on this
    // router with the engine loaded above.
    if (engine == EngineID::whisperTurbo) co_await cpuPhases(queue, router, path, fixtures, report, engines);
    co_await router.unload();
}

// Only the exact value "1" switches an option on; "true", "0", an unset variable and a missing
// lookup function all leave it off.
bool variableSet(const Options& options, const char* name) {
    const char* value = options.environment ? options.environment(name) : nullptr;
    return value && std::string_view(value) == "1";
}

} // namespace

std::vector<float> loadAudio(const std::filesystem::path& file) {
    try {
        return AudioCommon::AudioFileLoader::load(file, static_cast<int>(rate));
    } catch (const AudioCommon::AudioFileReadError&) {
        // Read errors and lack of memory keep their own type. These handlers must stand before the
        // general one, which would otherwise report them as a corrupt file.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw CorruptAudioFile();
    }
}

double cpu() { return DiagnosticReport::cpuSeconds(); }

Platform::Future<void> hybrid(Platform::MainQueue& queue, EngineRouter& router, std::string qwenPath,
                              std::string whisperPath, std::vector<float> ja, std::vector<float> en,
                              VoiceCore::RecognitionLanguagePreferences languages, Append append,
                              EngineFactory engines, std::stop_token stop) {
    // The previews get a router of their own, so a final recognition on `router` does not have to
    // wait for them.
    EngineRouter previewRouter(queue, /*whisperGPU=*/true, std::move(engines));
    auto start = Platform::Clock::now();
    co_await router.load(EngineID::whisperTurbo, whisperPath);
    append({{"phase", "hybrid-final-load"},
            {"seconds", DiagnosticReport::secondsSince(start)},
            {"peakRSSBytes", DiagnosticReport::peakRSSBytes()}});

    start = Platform::Clock::now();
    // Taken before the preview engine is loaded and on the same first four seconds as the release
    // phase, so the two times show what a preview running alongside costs.
    auto baseline = co_await router.transcribe(prefix(ja, 4 * rate), languages);
    append({{"phase", "hybrid-final-baseline"}, {"seconds", DiagnosticReport::secondsSince(start)}, {"text", baseline}});

    start = Platform::Clock::now();
    co_await previewRouter.load(EngineID::qwen06, qwenPath);
    append({{"phase", "hybrid-preview-load"},
            {"seconds", DiagnosticReport::secondsSince(start)},
            {"peakRSSBytes", DiagnosticReport::peakRSSBytes()}});

    // Pairs hold pointers, so the recordings are not copied into the list; both live in this
    // coroutine until it ends.
    for (const auto& [fixture, samples] : {std::pair<const char*, const Samples*>{"ja", &ja}, {"en", &en}}) {
        start = Platform::Clock::now();
        auto text = co_await previewRouter.preview(prefix(*samples, 8 * rate), EngineID::qwen06, qwenPath, languages);
        append({{"phase", "hybrid-partial"},
                {"fixture", fixture},
                {"seconds", DiagnosticReport::secondsSince(start)},
                {"text", text.value_or("")}});
    }

    // The preview gets 8 seconds of audio and the final recognition 4, the same piece as the
    // baseline.
    const auto released = co_await releaseBesidePreview(queue, previewRouter, router, EngineID::qwen06, qwenPath,
                                                        prefix(ja, 8 * rate), prefix(ja, 4 * rate), languages);
    append({{"phase", "hybrid-release-priority"},
            {"finalDoesNotAwaitPreview", true},
            {"finalFromReleaseSeconds", released.finalFromReleaseSeconds},
            {"allWorkDrainedSeconds", released.allWorkDrainedSeconds},
            {"cancelObserved", released.cancelObserved},
            {"text", released.text}});

    auto entry = co_await longRecording(queue, previewRouter, EngineID::qwen06, qwenPath,
                                        repeatedToLongRecording(ja, true), 8, languages, stop);
    entry["phase"] = "hybrid-long-recording";
    // When called from run(), this throws once a stop was requested, and the unloading below is
    // then not reached.
    append(std::move(entry));

    co_await previewRouter.unload();
    co_await router.unload();
}

Platform::Future<int> run(Platform::MainQueue& queue, std::vector<std::string> arguments, Options options) {
    std::ostream& out = options.out ? *options.out : std::cout;
    std::ostream& err = options.err ? *options.err : std::cerr;
    // Exactly six: the last four are the Qwen path, the Whisper path, the fixture folder and the
    // report file. Any other count ends with 2 before a report exists.
    if (arguments.size() != 6) co_return 2;
    const std::string qwenPath = arguments[2];
    const std::string whisperPath = arguments[3];
    const fs::path folder = fs::absolute(arguments[4]);
    Report report;
    report.path = fs::absolute(arguments[5]);
    report.stop = options.stop;

    // Kept past the try block, so the router and the fixtures are already gone when the error
    // entry is written as the report's last.
    std::exception_ptr failure;
    bool hybridOnly = false;
    try {
        Fixtures fixtures;
        fixtures.ja = loadAudio(folder / "ja.aiff");
        // Repeating nothing never fills the long recording.
        if (fixtures.ja.empty()) throw std::runtime_error("診断音声が空です");
        fixtures.en = loadAudio(folder / "en.aiff");
        const std::size_t piece = 4 * rate;
        // Japanese, English, Japanese: three pieces of 4 seconds make 12 seconds, or 192,000
        // samples. A fixture shorter than a piece goes in whole.
        fixtures.mixed = prefix(fixtures.ja, piece);
        const auto english = prefix(fixtures.en, piece);
        const auto ending = suffix(fixtures.ja, piece);
        fixtures.mixed.insert(fixtures.mixed.end(), english.begin(), english.end());
        fixtures.mixed.insert(fixtures.mixed.end(), ending.begin(), ending.end());

        EngineRouter router(queue, /*whisperGPU=*/true, options.engines);
        const bool cpuOnly = variableSet(options, "PAMULI_PREVIEW_CPU_ONLY");
        // Wins over the CPU-only setting, which has no effect on the hybrid run.
        hybridOnly = variableSet(options, "PAMULI_PREVIEW_HYBRID_ONLY");
        if (hybridOnly) {
            co_await hybrid(queue, router, qwenPath, whisperPath, fixtures.ja, fixtures.en, bothLanguages,
                            [&report](json entry) { report.append(std::move(entry)); }, options.engines,
                            options.stop);
        } else {
            // Whisper is unloaded at the end of its run before Qwen is loaded on the same router.
            co_await engineRun(queue, router, EngineID::whisperTurbo, whisperPath, fixtures, cpuOnly, report,
                               options.engines);
            if (!cpuOnly)
                co_await engineRun(queue, router, EngineID::qwen06, qwenPath, fixtures, false, report, options.engines);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto description = DiagnosticReport::describe(failure);
        // Uses record() because append() would throw again after a requested stop and lose the
        // exit status.
        report.record({{"error", description}});
        err << "Preview benchmark failed: " << description << "\n" << std::flush;
        co_return 1;
    }
    // A report that never reached the disk is no complete run.
    if (report.lastWriteError) {
        // Only the latest write counts: an earlier failure made good by a later append does not
        // fail the run.
        err << "Preview benchmark failed: " << DiagnosticReport::describe(report.lastWriteError) << "\n" << std::flush;
        co_return 1;
    }
    // A hybrid run ends without this line, so there success shows only in status 0 and the report.
    if (!hybridOnly) out << "Synthetic local preview/language benchmark complete: " << report.path.string() << "\n" << std::flush;
    co_return 0;
}

namespace {

std::atomic<bool> terminationRequested{false};
// A signal handler may touch an atomic only when it is lock-free; one that used a lock could
// deadlock with the code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Only sets the flag. Requesting the stop runs callbacks, which is not allowed in a signal
// handler, so that is left to the second callback in runToEnd().
void requestTermination(int) { terminationRequested.store(true); }

} // namespace

int runToEnd(const std::vector<std::string>& arguments, Options options) {
    // Killed by SIGTERM, a run could leave its report's temporary file behind;
    // stopped, it ends through its failure with the report whole.
    terminationRequested.store(false);
    struct sigaction wanted {}, previous {};
    wanted.sa_handler = requestTermination;
    sigemptyset(&wanted.sa_mask);
    // System calls interrupted by the signal are resumed where the platform supports it, instead
    // of failing with EINTR in the middle of a measurement or a write.
    wanted.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &wanted, &previous);
    std::stop_source stop;
    // Replaces whatever stop token the caller put into the options.
    options.stop = stop.get_token();
    // The first callback moves the options away, so it can serve one run only. The second turns a
    // noted SIGTERM into a stop request; repeating that request has no further effect.
    const int status = DiagnosticRun::toEnd(
        [&](Platform::MainQueue& queue) { return run(queue, arguments, std::move(options)); },
        [&] {
            if (terminationRequested.load()) stop.request_stop();
        });
    ::sigaction(SIGTERM, &previous, nullptr);
    // The earlier SIGTERM handling is put back only after the run has ended, so the signal is
    // noted for as long as the report can still be written.
    return status;
}

} // namespace Hushwright::PreviewDiagnostics
