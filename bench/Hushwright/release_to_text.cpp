// From the recording key's release to the text in a GTK 3 field, stage by
// stage, through the application's own services on a private desktop (Xvfb,
// openbox, AT-SPI, a PulseAudio server whose pipe source is the microphone) and
// a loopback OpenAI-compatible HTTPS server; 20 dictations, each stage's median
// and p95 (counters "<stage>_p50_ms", "<stage>_p95_ms"):
//  - capture: AudioCapture::finish (the stream's end and the resampler's flush);
//  - wav: the WAV encoding of the samples (inside the request, shown alone);
//  - send: from the request's start to the server holding the whole upload
//    (connection, TLS, upload; the first dictation alone in "send_first_ms"),
//    answer: from there to the text back on the main queue;
//  - pipeline: the transcript pipeline;
//  - store: the history row written before the delivery; reload: the history read back;
//  - delivery: the guarded insertion up to the paste's dispatch (target re-capture and
//    re-checks: "ax_calls" accessibility reads each, "ax_ms" their time; "ax_repeats" the
//    reads that asked an element the same question again, "ax_repeats_in_capture" those
//    within one target capture; "round_trips" the calls to the accessibility bus, each
//    a round trip to another program ("waits" the waits for their replies: calls sent
//    together are awaited once), "captures" the target captures; the receipt's
//    reads after the paste are counted too; "target_capture_round_trips" and "target_capture_*_ms"
//    over the single captures; "front_calls" the frontmost application's lookups on the X
//    display, inside the captures and out, "front_ms" their time);
//  - to_clipboard, to_key: from paste() to the clipboard write's start and to the key post's;
//  - clipboard: the clipboard write; clipboard_read: the reads saving the user's clipboard
//    before it; key: the paste shortcut's post;
//  - receive: from the key post to the receiver's change (its read of the selection);
//  - paste_to_text: from paste() to the receiver's change;
//  - whole: from the release to the receiver's change (goal: p50 <= 200 ms, p95 <= 300 ms).
// The key press (target capture, the microphone's start, the speech fed) is not timed.
//
// BM_ApplicationReleaseToText: the same whole path through the real application
// controller (its key monitor on XInput, its microphone, its OpenAI-compatible
// engine, store and guarded insertion) on the same kind of desktop, the key
// pressed and released through XTEST, 20 dictations of espeak-ng speech:
// "whole" from the release to the text in the field, "request" from the release
// to the server holding the upload, "to_delivery" from there to the delivery's
// first AT-SPI call, "delivery" from there to the key post ("to_clipboard" to the
// clipboard write), "receive" from the key post to the receiver's change;
// "round_trips" and "captures" as above. The machine's load is printed before and after.
//
//   bench/release_to_text.sh   (both, each in its own process: one process reaches
//                               only its first private desktop's accessibility bus)
//   build/bench_release_to_text --benchmark_filter=^BM_ReleaseToText/
//                              (finds bench_gtk_receiver next to itself)
//   HUSHWRIGHT_BENCH_RECEIVER=qt build/bench_release_to_text ...   (a Qt line edit instead)

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerFakes.h"
#include "Hushwright/App/LocalStore.h"
#include "Hushwright/Input/AudioCapture.h"
#include "Hushwright/Input/DictationInputSession.h"
#include "Hushwright/Input/SafeInsertion.h"
#include "Hushwright/Recognition/CloudTranscriber.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialExecutor.h"
#include "VoiceCore/CloudRecognition.h"
#include "VoiceCore/TranscriptProcessor.h"
#include "support/DesktopSession.h"
#include "support/FakeSecretStore.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"
#include "support/Percentile.h"
#include "support/PulseServer.h"
#include "support/ReceiverLines.h"
#include "support/Speech.h"
#include "support/TimedAccessibility.h"
#include "support/XTestKeySender.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <X11/keysym.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

using BenchSupport::CallLog;
using BenchSupport::percentile;
using BenchSupport::ReceiverLines;
using BenchSupport::TimedAccessibility;
using BenchSupport::TimedWorkspace;


// The clipboard write and the key post, time-stamped.
struct PasteStamps {
    Clock::time_point writeStart, writeEnd, keyStart, keyEnd;
    double readMs = 0; // reading the clipboard before our write (the user's contents saved)
};

class TimedPasteboard final : public Platform::Pasteboard {
public:
    TimedPasteboard(Platform::Pasteboard& inner, PasteStamps& stamps) : inner_(inner), stamps_(stamps) {}
    template <class F> auto read(F&& reading) -> decltype(reading()) {
        const auto start = Clock::now();
        auto result = reading();
        if (stamps_.writeStart == Clock::time_point{})
            stamps_.readMs += ms(start, Clock::now());
        return result;
    }
    std::int64_t changeCount() override { return inner_.changeCount(); }
    std::optional<std::size_t> itemCount() override {
        return read([&] { return inner_.itemCount(); });
    }
    std::vector<std::string> types() override {
        return read([&] { return inner_.types(); });
    }
    std::vector<std::string> itemTypes(std::size_t item) override {
        return read([&] { return inner_.itemTypes(item); });
    }
    std::optional<Platform::PasteboardBytes> data(std::size_t item, const std::string& type,
                                                  std::size_t limit) override {
        return read([&] { return inner_.data(item, type, limit); });
    }
    std::int64_t clearContents() override { return inner_.clearContents(); }
    bool writeItems(const std::vector<Platform::PasteboardItem>& items) override {
        const auto start = Clock::now();
        const bool written = inner_.writeItems(items);
        if (stamps_.writeStart == Clock::time_point{}) {
            stamps_.writeStart = start;
            stamps_.writeEnd = Clock::now();
        }
        return written;
    }
    Platform::ClipboardHandOff handOffToManager(double timeoutSeconds) override {
        return inner_.handOffToManager(timeoutSeconds);
    }

private:
    Platform::Pasteboard& inner_;
    PasteStamps& stamps_;
};

class TimedInput final : public Platform::SyntheticInput {
public:
    TimedInput(Platform::SyntheticInput& inner, PasteStamps& stamps) : inner_(inner), stamps_(stamps) {}
    bool eventPostingAllowed() override { return inner_.eventPostingAllowed(); }
    Platform::KeyboardInputSource currentInputSource() override { return inner_.currentInputSource(); }
    bool postPasteShortcut(std::int32_t pid, std::int64_t marker) override {
        stamps_.keyStart = Clock::now();
        const bool posted = inner_.postPasteShortcut(pid, marker);
        stamps_.keyEnd = Clock::now();
        return posted;
    }
    std::unique_ptr<Platform::UnicodeKeystrokes> createUnicodeKeystrokes(const std::u16string& units) override {
        return inner_.createUnicodeKeystrokes(units);
    }
    bool postUnicodeKeystrokes(const Platform::UnicodeKeystrokes& keystrokes, std::int32_t pid) override {
        return inner_.postUnicodeKeystrokes(keystrokes, pid);
    }

private:
    Platform::SyntheticInput& inner_;
    PasteStamps& stamps_;
};

// HUSHWRIGHT_BENCH_RECEIVER=qt types into the Qt line edit of insertion_receiver instead.
std::string receiverPath() {
    const char* kind = std::getenv("HUSHWRIGHT_BENCH_RECEIVER");
    const bool qt = kind && std::string_view(kind) == "qt";
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
            (qt ? "insertion_receiver" : "bench_gtk_receiver"))
        .string();
}

// A second of a voiced tone at the source's 48 kHz.
std::vector<float> speech() {
    std::vector<float> samples(48'000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 2 * M_PI * 220 / 48'000));
    return samples;
}

// The loopback recognition server (the time it holds each whole upload), the
// cloud services that reach it, and the desktop services the insertion uses,
// each AT-SPI call, the clipboard write and the key post timed.
struct Road {
    TestSupport::LoopbackHttpsServer server;
    std::mutex serverMutex;
    std::vector<Clock::time_point> uploaded;
    int textNumber = 0;
    Platform::RunLoopMainQueue queue;
    Platform::SerialExecutor network{"bench.network"};
    std::unique_ptr<Platform::HttpClient> http;
    TestSupport::FakeSecretStore secrets;
    Hushwright::CloudKeychain keys{secrets};
    std::optional<Hushwright::CloudServices> cloud;

    CallLog calls;
    PasteStamps stamps;
    Platform::AtspiAccessibility atspi;
    TimedAccessibility accessibility{atspi, calls};
    Platform::X11Workspace x11workspace;
    TimedWorkspace workspace{x11workspace, calls};
    Platform::X11Pasteboard x11board;
    Platform::X11SyntheticInput x11input;
    TimedPasteboard board{x11board, stamps};
    TimedInput input{x11input, stamps};
    const Hushwright::InputServices services{accessibility, workspace};

    Road() {
        server.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(serverMutex);
            uploaded.push_back(Clock::now());
            res.set_content(R"({"text":"配信)" + std::to_string(textNumber++) + R"(です"})", "application/json");
        });
        // As a production server answers: without it, the reply's second segment waits
        // for the client's delayed acknowledgement (40 ms), which no real endpoint costs.
        server.routes().set_tcp_nodelay(true);
        server.start();
        http = Platform::makeHttpClient({.caBundle = server.caBundle()});
        keys.setKey("sk-bench", VoiceCore::CloudProvider::openAICompatible);
        cloud.emplace(Hushwright::CloudServices{queue, network, *http, keys, server.url("/v1"), nullptr});
    }
    std::size_t uploads() {
        std::lock_guard lock(serverMutex);
        return uploaded.size();
    }
    // When the server held the upload of a request made after `before` uploads; `otherwise` without one.
    Clock::time_point heldAfter(std::size_t before, Clock::time_point otherwise) {
        std::lock_guard lock(serverMutex);
        return uploaded.size() > before ? uploaded.back() : otherwise;
    }
};

// Until the receiver's field is the focused, permitted target.
void waitForTarget(const Hushwright::InputServices& services, pid_t receiver) {
    for (int i = 0; i < 300; ++i) {
        auto t = Hushwright::InputTarget::capture(services, false);
        if (t.permitted && t.processID == receiver)
            break;
        std::this_thread::sleep_for(50ms);
    }
}

void BM_ReleaseToText(benchmark::State& state) {
    TestSupport::DesktopSession desktop;
    if (!desktop.ready()) {
        state.SkipWithError(desktop.error().c_str());
        return;
    }
    desktop.useInThisProcess();
    TestSupport::PulseServer pulse({.rate = 48'000, .channels = 1, .format = "float32le"});
    if (!pulse.running()) {
        state.SkipWithError(pulse.error().c_str());
        return;
    }
    auto receiver = desktop.startReceiver(receiverPath());
    if (!receiver->waitForLine("ready", 60s)) {
        state.SkipWithError("the GTK receiver did not start");
        return;
    }

    Road road;
    auto& queue = road.queue;
    auto& cloud = *road.cloud;

    ModelFixtures::TemporaryFolder folder;
    Hushwright::LocalStore store(folder.path());

    auto& calls = road.calls;
    auto& stamps = road.stamps;
    const auto& services = road.services;
    Hushwright::SafeInsertion insertion(queue, Hushwright::SelectionInsertionEnvironment::system(services, road.board, road.input));
    Clock::time_point dispatchedAt;
    insertion.onPasteDispatched = [&] { dispatchedAt = Clock::now(); };

    Platform::Linux::PulseMicrophoneAuthorization authorization(pulse.address());
    Hushwright::AudioCapture capture(std::make_unique<Platform::Linux::PulseAudioEngine>(pulse.address()),
                                     authorization);
    const auto tone = speech();

    waitForTarget(services, receiver->pid());
    ReceiverLines lines(*receiver);
    auto arrival = [&](const std::string& wanted) -> std::optional<Clock::time_point> {
        const auto deadline = Clock::now() + 3s;
        while (Clock::now() < deadline) {
            if (auto at = lines.shown(wanted))
                return at;
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    };

    std::map<std::string, std::vector<double>> stage;
    std::vector<double> axCalls, axRepeats, axRepeatsInCapture, axMs, roundTrips, waits, captures;
    std::vector<double> fronts, frontMs;
    double sendFirst = 0;
    int delivered = 0, dictations = 0;
    std::string expected;
    for (auto _ : state) {
        // The key press: target, microphone, speech (not timed).
        Hushwright::DictationInputSession session(true, [] { return std::uint64_t{0}; }, {}, {}, {}, {}, &services);
        capture.start(true);
        pulse.feed(tone);
        pulse.waitFed();
        std::this_thread::sleep_for(300ms);
        calls.reset();
        stamps = {};
        dispatchedAt = {};

        // The release.
        const auto release = Clock::now();
        std::vector<float> samples;
        try {
            samples = capture.finish();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        const auto captured = Clock::now();
        const std::size_t before = road.uploads();
        auto requesting = Hushwright::CloudTranscriber::transcribe(
            samples, VoiceCore::CloudProvider::openAICompatible, "m", "", VoiceCore::RecognitionLanguagePreferences{},
            {}, cloud);
        queue.runUntil([&] { return requesting.ready(); }, 20s);
        const auto answered = Clock::now();
        if (!requesting.ready() || !requesting.outcome().hasValue()) {
            state.SkipWithError("the request failed");
            break;
        }
        const Clock::time_point held = road.heldAfter(before, answered);
        const auto processed = VoiceCore::TranscriptProcessor::process(requesting.outcome().value(), {}, true);
        const auto pipelined = Clock::now();
        VoiceCore::TranscriptRecord record;
        record.id = VoiceCore::UUID::random();
        record.finalText = processed.finalText;
        record.rawText = processed.rawText;
        record.insertionResult = VoiceCore::InsertionResult::notAttempted;
        store.putRecord(record);
        const auto stored = Clock::now();
        benchmark::DoNotOptimize(store.records().size());
        const auto reloaded = Clock::now();

        calls.recording = true;
        const auto tripsBefore = Platform::AtspiAccessibility::roundTrips();
        const auto waitsBefore = Platform::AtspiAccessibility::waits();
        const auto pasteStart = Clock::now();
        auto delivering = session.deliver(processed.finalText, true, false, insertion);
        queue.runUntil([&] { return delivering.ready(); }, 20s);
        calls.recording = false;
        const auto trips = Platform::AtspiAccessibility::roundTrips() - tripsBefore;
        const auto waited = Platform::AtspiAccessibility::waits() - waitsBefore;
        expected += processed.finalText;
        ++dictations;
        const auto arrived = arrival(expected);
        const bool dispatched = delivering.ready() && delivering.outcome().value().isDispatched();
        if (!arrived || !dispatched) {
            expected = lines.last();
            continue;
        }
        ++delivered;

        state.PauseTiming();
        const auto wavStart = Clock::now();
        benchmark::DoNotOptimize(VoiceCore::CloudRecognition::wav(samples, 16000).size());
        stage["wav"].push_back(ms(wavStart, Clock::now()));
        state.ResumeTiming();

        stage["capture"].push_back(ms(release, captured));
        stage["send"].push_back(ms(captured, held));
        stage["answer"].push_back(ms(held, answered));
        if (dictations == 1)
            sendFirst = ms(captured, held);
        stage["pipeline"].push_back(ms(answered, pipelined));
        stage["store"].push_back(ms(pipelined, stored));
        stage["reload"].push_back(ms(stored, reloaded));
        stage["delivery"].push_back(ms(pasteStart, dispatchedAt == Clock::time_point{} ? stamps.keyEnd : dispatchedAt));
        stage["to_clipboard"].push_back(ms(pasteStart, stamps.writeStart));
        stage["to_key"].push_back(ms(pasteStart, stamps.keyStart));
        stage["clipboard"].push_back(ms(stamps.writeStart, stamps.writeEnd));
        stage["clipboard_read"].push_back(stamps.readMs);
        stage["key"].push_back(ms(stamps.keyStart, stamps.keyEnd));
        stage["receive"].push_back(ms(stamps.keyEnd, *arrived));
        stage["paste_to_text"].push_back(ms(pasteStart, *arrived));
        stage["whole"].push_back(ms(release, *arrived));
        // The frontmost lookups ask the X display, not the accessibility bus.
        axCalls.push_back(calls.calls - calls.fronts);
        axRepeats.push_back(calls.repeats);
        axRepeatsInCapture.push_back(calls.repeatsInCapture);
        axMs.push_back(calls.milliseconds - calls.frontMs);
        fronts.push_back(calls.fronts);
        frontMs.push_back(calls.frontMs);
        roundTrips.push_back(static_cast<double>(trips));
        waits.push_back(static_cast<double>(waited));
        captures.push_back(calls.captures);
    }
    for (const auto& [name, values] : stage) {
        state.counters[name + "_p50_ms"] = percentile(values, 0.5);
        state.counters[name + "_p95_ms"] = percentile(values, 0.95);
    }
    state.counters["send_first_ms"] = sendFirst;
    state.counters["ax_calls"] = percentile(axCalls, 0.5);
    state.counters["ax_repeats"] = percentile(axRepeats, 0.5);
    state.counters["ax_repeats_in_capture"] = percentile(axRepeatsInCapture, 0.5);
    state.counters["ax_ms"] = percentile(axMs, 0.5);
    state.counters["front_calls"] = percentile(fronts, 0.5);
    state.counters["front_ms"] = percentile(frontMs, 0.5);
    state.counters["round_trips"] = percentile(roundTrips, 0.5);
    state.counters["captures"] = percentile(captures, 0.5);
    state.counters["waits"] = percentile(waits, 0.5);
    state.counters["target_capture_round_trips"] = percentile(calls.captureTrips, 0.5);
    state.counters["target_capture_waits"] = percentile(calls.captureWaits, 0.5);
    state.counters["target_capture_p50_ms"] = percentile(calls.captureMs, 0.5);
    state.counters["target_capture_p95_ms"] = percentile(calls.captureMs, 0.95);
    state.counters["delivered"] = delivered;
    state.counters["dictations"] = dictations;
    if (std::getenv("HUSHWRIGHT_BENCH_CALLS"))
        for (const auto& [name, tally] : calls.byName)
            std::fprintf(stderr, "%6d %9.1f ms  %s\n", tally.first, tally.second, name.c_str());
}
BENCHMARK(BM_ReleaseToText)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void BM_ApplicationReleaseToText(benchmark::State& state) {
    std::fprintf(stderr, "load before: %s\n", loadAverage().c_str());
    ModelFixtures::TemporaryFolder folder;
    TestSupport::DesktopSession desktop;
    if (!desktop.ready()) {
        state.SkipWithError(desktop.error().c_str());
        return;
    }
    desktop.useInThisProcess();
    if (!desktop.setClipboard("user text")) {
        state.SkipWithError("xclip failed");
        return;
    }
    auto receiver = desktop.startReceiver(receiverPath());
    if (!receiver->waitForLine("ready", 60s)) {
        state.SkipWithError("the receiver did not start");
        return;
    }
    const auto speech = TestSupport::speak(folder.path(), "はい、そうです");
    if (speech.samples.empty()) {
        state.SkipWithError("espeak-ng made no speech");
        return;
    }
    TestSupport::PulseServer pulse({.rate = speech.rate, .channels = 1, .format = "s16le"});
    if (!pulse.running()) {
        state.SkipWithError(pulse.error().c_str());
        return;
    }

    Road road;
    auto& queue = road.queue;
    auto& calls = road.calls;
    auto& stamps = road.stamps;
    const auto& services = road.services;
    Platform::Linux::XInputKeyEventSource keySource(desktop.displayName());
    TestSupport::XTestKeySender keys(desktop.displayName());
    Platform::Linux::PulseMicrophoneAuthorization access(pulse.address());
    if (!keys.connected()) {
        state.SkipWithError("no XTEST");
        return;
    }

    ControllerTesting::FakeProbes probes;
    ControllerTesting::Recorder recorder;
    Platform::MemoryUserDefaults defaults;
    Hushwright::ServiceFactory factory;
    factory.makeShortcutMonitor = [&] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keySource); };
    factory.makeInsertion = [&] {
        return std::make_unique<Hushwright::SafeInsertion>(
            queue, Hushwright::SelectionInsertionEnvironment::system(services, road.board, road.input));
    };
    factory.makeAudio = [&] {
        return std::make_unique<Hushwright::AudioCapture>(
            std::make_unique<Platform::Linux::PulseAudioEngine>(pulse.address()), access);
    };
    factory.makeEngines = [&] { return std::make_unique<Hushwright::EngineRouter>(queue, false); };
    factory.makeIndicator = [&] { return std::make_unique<ControllerTesting::IndicatorProxy>(recorder); };
    factory.makeRecordingPreview = [&] { return std::make_unique<Hushwright::RecordingPreview>(queue); };
    Hushwright::AppSettings settings;
    settings.shortcut = Hushwright::RecordingKey::rightOption;
    settings.memoryPolicy = VoiceCore::MemoryPolicy::everySession;
    settings.recordingPreviewEnabled = false;
    settings.engine = VoiceCore::EngineID::openAICompatible;
    settings.cloudBaseURL = road.server.url("/v1");
    Hushwright::ControllerServices controllerServices{.mainQueue = queue, .factory = std::move(factory)};
    controllerServices.probes = &probes;
    controllerServices.defaults = &defaults;
    controllerServices.loadSettings = [settings] { return settings; };
    controllerServices.openStore = [&] { return std::make_unique<Hushwright::LocalStore>(folder.path() / "store"); };
    controllerServices.cloudKey = [&](VoiceCore::CloudProvider p) { return road.keys.key(p); };
    controllerServices.dictation.input = &services;
    controllerServices.dictation.cloud = &*road.cloud;
    Hushwright::AppController controller(std::move(controllerServices), false);
    using State = Hushwright::AppController::State;
    if (!queue.runUntil([&] { return controller.shortcutAvailable() && !controller.isBusy(); }, 15s)) {
        state.SkipWithError("the key monitor never started");
        return;
    }

    waitForTarget(services, receiver->pid());
    ReceiverLines lines(*receiver);

    std::map<std::string, std::vector<double>> stage;
    std::vector<double> roundTrips, captures;
    int delivered = 0, dictations = 0;
    std::string expected;
    const std::vector<std::int16_t> tail(speech.rate / 2, 0);
    for (auto _ : state) {
        state.PauseTiming();
        // The key monitor and the previous dictation settle first.
        queue.runUntil([&] { return !controller.isBusy() && !controller.jobRunning(); }, 10s);
        queue.runUntil([] { return false; }, 300ms);
        bool recording = false;
        for (int attempt = 0; attempt < 3 && !recording; ++attempt) {
            keys.press(XK_Alt_R);
            recording = queue.runUntil([&] { return controller.state() == State::recording; }, 3s);
            if (!recording) {
                keys.release(XK_Alt_R);
                queue.runUntil([] { return false; }, 500ms);
            }
        }
        if (!recording) {
            state.SkipWithError(("dictation " + std::to_string(dictations + 1) +
                                 " never recorded: " + controller.statusMessage())
                                    .c_str());
            break;
        }
        pulse.feed(std::span<const std::int16_t>(speech.samples));
        pulse.feed(std::span<const std::int16_t>(tail));
        pulse.waitFed();
        queue.runUntil([] { return false; }, 300ms);
        const std::size_t before = road.uploads();
        calls.reset();
        stamps = {};
        calls.recording = true;
        const auto tripsBefore = Platform::AtspiAccessibility::roundTrips();
        state.ResumeTiming();

        const auto release = Clock::now();
        keys.release(XK_Alt_R);
        std::optional<Clock::time_point> arrived;
        queue.runUntil(
            [&] {
                if (!arrived && !controller.lastText().empty())
                    arrived = lines.shown(expected + controller.lastText());
                return arrived && !controller.jobRunning() && controller.state() != State::recording;
            },
            30s);
        calls.recording = false;
        const auto trips = Platform::AtspiAccessibility::roundTrips() - tripsBefore;
        ++dictations;
        if (!arrived) {
            expected = lines.last();
            std::fprintf(stderr, "dictation %d: no text (%s)\n", dictations, controller.statusMessage().c_str());
            continue;
        }
        expected += controller.lastText();
        ++delivered;
        const Clock::time_point held = road.heldAfter(before, release);
        stage["whole"].push_back(ms(release, *arrived));
        stage["request"].push_back(ms(release, held));
        if (calls.first != Clock::time_point{})
            stage["to_delivery"].push_back(ms(held, calls.first));
        roundTrips.push_back(static_cast<double>(trips));
        captures.push_back(calls.captures);
        if (stamps.writeStart != Clock::time_point{})
            stage["to_clipboard"].push_back(ms(calls.first, stamps.writeStart));
        if (stamps.keyEnd != Clock::time_point{}) {
            stage["delivery"].push_back(ms(calls.first, stamps.keyEnd));
            stage["receive"].push_back(ms(stamps.keyEnd, *arrived));
        }
    }
    for (const auto& [name, values] : stage) {
        state.counters[name + "_p50_ms"] = percentile(values, 0.5);
        state.counters[name + "_p95_ms"] = percentile(values, 0.95);
    }
    state.counters["round_trips"] = percentile(roundTrips, 0.5);
    state.counters["captures"] = percentile(captures, 0.5);
    state.counters["delivered"] = delivered;
    state.counters["dictations"] = dictations;
    std::fprintf(stderr, "load after: %s\n", loadAverage().c_str());
}
BENCHMARK(BM_ApplicationReleaseToText)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
