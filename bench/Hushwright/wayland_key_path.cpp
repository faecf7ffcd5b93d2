// The recording key's edge, from the key to our process, on X11 and in a
// headless sway session side by side (goal: sway within 50 ms of X11):
// - X11: an XTEST press of right Alt on a private Xvfb, to the key monitor's
//   edge through XInput2 (the X11 road as it is);
// - XWayland: a press through our virtual keyboard in sway with an XWayland
//   window focused, to the same key monitor on XWayland's display;
// - sway binding event: a press through the virtual keyboard with a native
//   GTK 3 window focused, through the settings' `nop` pair, to sway's binding
//   event in our process (over sway's IPC);
// - sway exec binding: the same through a `bindsym --no-repeat`/`--release`
//   exec pair, to the edge in our process: the compositor's share of the
//   exec route, before the recording-key command reaches the running copy.
// Press and release alternate; each iteration is one edge.
//
// Then 30 whole dictations by the application's controller and desktop
// services in this process, with an instant recogniser (a loopback
// OpenAI-compatible service that answers at once, keeping its connection as a
// production endpoint does), on the same roads:
//   - press_to_recording: from the key press to the controller recording;
//   - release_to_text: from the key release to the text in the GTK 3 field
//     (the receiver's own report, time-stamped as it arrives), the iteration's time;
// each the median of the iterations, with "_p95" beside it (of 30, so that the
// first dictation's start-up costs are not the whole tail), and
// first_release_to_text the first dictation's alone. And release_to_text's
// stages, each from the end of the one before (milliseconds, median and "_p95"):
//   - release_to_stopped: the key's edge reaching the controller and the recording's end;
//   - stopped_to_upload: the request, to the server holding the upload;
//   - upload_to_delivery: the answer, the pipeline and the history row, to the
//     delivery's first target capture;
//   - delivery_to_write: the delivery's checks, to the insertion's write (the
//     field's insertText, or the paste shortcut's post); within it
//     captures_before_write (the target captures, "first_capture" the first),
//     route (the route choice in a Wayland session) and recheck (the re-checks
//     of the target, each a capture);
//   - write_to_text: from the write's start to the receiver's change;
//   - ax_calls and ax_ms: the accessibility reads from the release to the text
//     (the frontmost application included, which a Wayland session reads over
//     AT-SPI), round_trips the calls to the accessibility bus, captures the
//     target captures; capture_p50_ms, capture_p95_ms and capture_round_trips
//     over the single captures.
// HUSHWRIGHT_BENCH_TRACE=1 prints each dictation's stages and the reads by
// question. On the sway exec
// binding also press_to_edge and release_to_edge, the compositor's share
// before the command starts (medians). On X11 and XWayland the right Alt key
// reaches the key tap and the text is pasted through the clipboard; in sway
// F12 is bound with the `nop` pair the controller hears from sway's IPC
// (BM_SwayDictation), or runs `hushwright-key press|release` into the
// running-instance socket (BM_SwayExecDictation), and the text goes through
// the field's editable text. sway runs as another user here, so its IPC
// reaches us through a socket of ours that copies it both ways (one thread
// hop). One dictation desktop per process (the accessibility bus is the
// process's; see bench/wayland_key_path.sh):
//
//   bench_wayland_key_path --benchmark_filter='KeyToEdge|ToEdge'
//   bench_wayland_key_path --benchmark_filter=BM_X11Dictation      (and BM_XWaylandDictation, BM_SwayDictation, BM_SwayExecDictation)
// (finds gtk3_receiver and hushwright-key next to itself)

#include <benchmark/benchmark.h>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Hushwright/App/InProcessDictation.h"
#include "Hushwright/App/SessionRoutes.h"
#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/Linux/SwayBindingEvents.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/ManualMainQueue.h"
#include "support/DesktopSession.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"
#include "support/OffscreenApplication.h"
#include "support/Percentile.h"
#include "support/PulseServer.h"
#include "support/ReceiverLines.h"
#include "support/Speech.h"
#include "support/SwaySession.h"
#include "support/TimedAccessibility.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using InProcess = DesktopTesting::InProcessDictation;
using State = InProcess::State;

constexpr const char* recognised = "今日はいい天気です";

std::string besideMe(const char* program) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string();
}

// Edges through the key monitor on `display`, each sent by `send(down)`.
void monitorEdges(benchmark::State& state, const std::string& display, const std::function<bool(bool)>& send) {
    Platform::ManualMainQueue queue;
    Platform::Linux::XInputKeyEventSource source(display);
    Hushwright::ShortcutMonitor monitor(queue, source);
    monitor.key = Hushwright::ShortcutMonitor::Key::rightOption;
    Hushwright::CheckCancellation cancellation;
    monitor.applyPrepared(monitor.makeStartWork()(cancellation));
    bool down = false;
    for (auto _ : state) {
        down = !down;
        if (!send(down)) {
            state.SkipWithError("the key could not be sent");
            break;
        }
        if (!queue.runUntil([&] { return monitor.pressed() == down; }, 2000ms)) {
            state.SkipWithError("edge not seen");
            break;
        }
    }
    if (down) send(false);
    monitor.stop();
}

void BM_X11KeyToEdge(benchmark::State& state) {
    TestSupport::VirtualDisplay display;
    if (!display.running()) {
        state.SkipWithError(display.error().c_str());
        return;
    }
    TestSupport::XTestKeySender keys(display.name());
    monitorEdges(state, display.name(), [&](bool down) {
        if (down) keys.press(XK_Alt_R);
        else keys.release(XK_Alt_R);
        return true;
    });
}

// A program that stays on the accessibility bus but answers nothing (stopped),
// as a hung program on a user's desktop does; continued before it is ended.
struct SilentApplication {
    std::unique_ptr<TestSupport::ChildProcess> process;
    void reset() {
        if (process) ::kill(process->pid(), SIGCONT);
        process.reset();
    }
    ~SilentApplication() { reset(); }
};

// A session with a GTK 3 receiver focused, natively or on XWayland; none when it cannot run.
// `application`: with the accessibility bus, and this process the session's application.
// HUSHWRIGHT_BENCH_SILENT_APPLICATION=1 adds a silent application to the bus.
std::unique_ptr<TestSupport::SwaySession> swayWithReceiver(benchmark::State& state, bool onXWayland,
                                                           std::unique_ptr<TestSupport::ChildProcess>& receiver,
                                                           bool application = false) {
    static SilentApplication silent;
    silent.reset();
    if (auto why = TestSupport::SwaySession::unavailableReason()) {
        state.SkipWithError(why->c_str());
        return nullptr;
    }
    auto sway = std::make_unique<TestSupport::SwaySession>(TestSupport::SwaySessionOptions{.accessibility = application});
    if (!sway->running()) {
        state.SkipWithError(sway->error().c_str());
        return nullptr;
    }
    if (application)
        sway->exportToEnvironment();
    if (const char* wanted = std::getenv("HUSHWRIGHT_BENCH_SILENT_APPLICATION"); application && wanted &&
        std::string(wanted) == "1") {
        silent.process = sway->start({besideMe("gtk3_receiver")}, false);
        if (!silent.process->waitForLine("ready")) {
            state.SkipWithError("the silent application did not start");
            return nullptr;
        }
        ::kill(silent.process->pid(), SIGSTOP);
    }
    receiver = sway->start({besideMe("gtk3_receiver")}, onXWayland);
    if (!receiver->waitForLine("ready") || !sway->focusWindowOf(receiver->pid())) {
        state.SkipWithError("the receiver did not get the focus");
        return nullptr;
    }
    return sway;
}

void BM_XWaylandKeyToEdge(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, true, receiver);
    if (!sway) return;
    monitorEdges(state, sway->x11Display(), [&](bool down) {
        return down ? sway->keyboard().press(KEY_RIGHTALT) : sway->keyboard().release(KEY_RIGHTALT);
    });
}

// Edges of F12 through the virtual keyboard, each counted once `edges` has moved on.
void swayEdges(benchmark::State& state, TestSupport::SwaySession& sway, const std::atomic<int>& edges) {
    bool down = false;
    int seen = 0;
    for (auto _ : state) {
        down = !down;
        if (!(down ? sway.keyboard().press(KEY_F12) : sway.keyboard().release(KEY_F12))) {
            state.SkipWithError("the key could not be sent");
            break;
        }
        ++seen;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (edges < seen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (edges < seen) {
            state.SkipWithError("edge not seen");
            break;
        }
    }
    if (down) sway.keyboard().release(KEY_F12);
}

void BM_SwayBindingToEdge(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, false, receiver);
    if (!sway) return;
    std::atomic<int> edges{0};
    if (!sway->bindToCaller("F12", [&](bool) { ++edges; })) {
        state.SkipWithError("the binding was refused");
        return;
    }
    swayEdges(state, *sway, edges);
}

// The `nop` pair the settings show, whose binding events reach this process
// over sway's IPC (through the socket of ours that carries it): no process per edge.
bool bindNopLines(TestSupport::SwaySession& sway) {
    return sway.command("bindsym --no-repeat F12 " + std::string(Hushwright::swayPressCommand)) &&
           sway.command("bindsym --release F12 " + std::string(Hushwright::swayReleaseCommand));
}

void BM_SwayBindingEventToEdge(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, false, receiver);
    if (!sway) return;
    std::atomic<int> edges{0};
    std::string why;
    auto events = Platform::Linux::SwayBindingEvents::connect(
        sway->callerSwaySocket(),
        {.binding = [&](const std::string& command) { if (Hushwright::swayBindingEdge(command)) ++edges; }, .ended = {}},
        &why);
    if (!events || !bindNopLines(*sway)) {
        state.SkipWithError(("no binding events: " + why).c_str());
        return;
    }
    swayEdges(state, *sway, edges);
}

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

using Span = std::pair<Clock::time_point, Clock::time_point>;

// One dictation's stages as they were stamped on their way from the key's release.
struct Stages {
    bool recording = false; // stamps only from the release to the text
    Clock::time_point release, stopped, transcribing;
    std::atomic<Clock::rep> uploaded{0}; // stamped on the server's thread
    std::vector<Span> routes, rechecks, compositions, writes;

    void start(Clock::time_point at) {
        recording = true;
        release = at;
        stopped = transcribing = {};
        uploaded = 0;
        routes.clear();
        rechecks.clear();
        compositions.clear();
        writes.clear();
    }
};

// `call`, its span stamped into `into` while the stages record.
template <class F> auto stamped(Stages& stages, std::vector<Span> Stages::*into, F call) {
    return [&stages, into, call](auto&&... args) {
        const auto start = Clock::now();
        auto result = call(std::forward<decltype(args)>(args)...);
        if (stages.recording)
            (stages.*into).emplace_back(start, Clock::now());
        return result;
    };
}

// The time spent in `spans` that began before `before`.
double spent(const std::vector<Span>& spans, Clock::time_point before) {
    double total = 0;
    for (const auto& [from, to] : spans)
        if (from < before)
            total += ms(from, to);
    return total;
}

// The microphone, the recogniser and the speech of every dictation; set up after the desktop's variables.
// The controller's target captures go through timed accessibility, and its insertion's
// route choice, re-checks and write are stamped, so that each dictation's stages show.
struct Dictations {
    ModelFixtures::TemporaryFolder folder;
    TestSupport::Speech speech = TestSupport::speak(folder.path(), "今日はいい天気です");
    TestSupport::PulseServer pulse{{.rate = speech.rate, .channels = 1, .format = "s16le"}};
    TestSupport::LoopbackHttpsServer server;
    std::unique_ptr<InProcess> dictation;
    // When each dictation's key was pressed and released.
    std::vector<Clock::time_point> pressedAt, releasedAt;
    Stages stages;
    BenchSupport::CallLog calls;
    std::optional<BenchSupport::TimedAccessibility> timed;
    std::optional<BenchSupport::TimedWorkspace> timedWorkspace;
    std::optional<Hushwright::InputServices> services;

    std::string start() {
        if (speech.samples.empty())
            return "espeak-ng made no speech";
        if (!pulse.running())
            return pulse.error();
        server.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& res) {
            stages.uploaded = Clock::now().time_since_epoch().count();
            res.set_content(std::string(R"({"text":")") + recognised + "\"}", "application/json");
        });
        // As a production endpoint answers: without no-delay the reply's second segment waits
        // for the client's delayed acknowledgement (40 ms), and the test server's default of
        // five requests a connection had every fifth dictation pay a new TLS handshake on top.
        server.routes().set_tcp_nodelay(true).set_keep_alive_max_count(1000);
        server.start();
        offscreenApplication();
        dictation = std::make_unique<InProcess>(DesktopTesting::InProcessDictationOptions{
            .pulseServer = pulse.address(), .baseURL = server.url("/v1"), .caBundle = server.caBundle(),
            .folder = folder.path(),
            .adjust = [this](Hushwright::ControllerServices& s, Hushwright::DesktopServices& desktop) {
                timed.emplace(desktop.accessibility, calls);
                timedWorkspace.emplace(desktop.inputServices.workspace, calls);
                services.emplace(Hushwright::InputServices{*timed, *timedWorkspace});
                s.dictation.input = &*services;
                s.factory.makeInsertion = [this, &desktop] {
                    auto env = desktop.insertionEnvironment();
                    if (env.route)
                        env.route = stamped(stages, &Stages::routes, env.route);
                    env.focused = stamped(stages, &Stages::rechecks, env.focused);
                    if (env.editableText)
                        env.editableText = stamped(stages, &Stages::writes, env.editableText);
                    if (env.clipboardPaste) {
                        env.clipboardPaste->composition =
                            stamped(stages, &Stages::compositions, env.clipboardPaste->composition);
                        env.clipboardPaste->send = stamped(stages, &Stages::writes, env.clipboardPaste->send);
                    }
                    return std::make_unique<Hushwright::SafeInsertion>(desktop.queue, std::move(env));
                };
            }});
        if (!dictation->start())
            return dictation->error();
        QObject::connect(&dictation->controller(), &Hushwright::AppController::stateChanged, &dictation->controller(),
                         [this] {
                             if (!stages.recording)
                                 return;
                             const auto now = Clock::now();
                             const auto state = dictation->controller().state();
                             if (state == State::loading && stages.stopped == Clock::time_point{})
                                 stages.stopped = now;
                             if (state == State::transcribing && stages.transcribing == Clock::time_point{})
                                 stages.transcribing = now;
                         });
        return {};
    }

    // Dictations into `receiver`, each key edge sent by `key(down)`.
    void run(benchmark::State& state, TestSupport::ChildProcess& receiver, const std::function<bool(bool)>& key) {
        const bool trace = std::getenv("HUSHWRIGHT_BENCH_TRACE") != nullptr;
        BenchSupport::ReceiverLines lines(receiver);
        std::vector<double> pressed, released;
        std::map<std::string, std::vector<double>> stage;
        std::string field;
        for (auto _ : state) {
            const auto press = Clock::now();
            pressedAt.push_back(press);
            if (!key(true)) {
                state.SkipWithError("the key could not be pressed");
                break;
            }
            if (!InProcess::spin([&] { return dictation->controller().state() == State::recording; }, 10s)) {
                state.SkipWithError(("no recording: " + dictation->controller().statusMessage()).c_str());
                break;
            }
            pressed.push_back(ms(press, Clock::now()));
            InProcess::play(pulse, speech);
            calls.reset();
            const auto capturesBefore = calls.captureSpans.size();
            const auto tripsBefore = Platform::AtspiAccessibility::roundTrips();
            const auto release = Clock::now();
            stages.start(release);
            calls.recording = true;
            releasedAt.push_back(release);
            if (!key(false)) {
                state.SkipWithError("the key could not be released");
                break;
            }
            // The field keeps every dictation's text; GTK 3 may show one in two steps.
            field += recognised;
            std::optional<Clock::time_point> arrived;
            InProcess::spin([&] { return (arrived = lines.shown(field)).has_value(); }, 10s);
            calls.recording = stages.recording = false;
            const auto trips = Platform::AtspiAccessibility::roundTrips() - tripsBefore;
            if (!arrived) {
                auto rows = dictation->storedRecords();
                state.SkipWithError(("no text: " + dictation->controller().statusMessage() + " / " +
                                     (rows.empty() ? std::string() : rows[0].errorMessage.value_or("")) +
                                     " / last " + lines.last())
                                        .c_str());
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(*arrived - release).count());
            released.push_back(ms(release, *arrived));

            // The stages, each from the end of the one before.
            const Clock::time_point uploaded{Clock::duration(stages.uploaded.load())};
            const std::vector<Span> captures(calls.captureSpans.begin() + static_cast<std::ptrdiff_t>(capturesBefore),
                                             calls.captureSpans.end());
            const auto delivery = captures.empty() ? uploaded : captures.front().first;
            const auto write = stages.writes.empty() ? *arrived : stages.writes.front().first;
            stage["release_to_stopped"].push_back(ms(release, stages.stopped));
            stage["stopped_to_upload"].push_back(ms(stages.stopped, uploaded));
            stage["upload_to_delivery"].push_back(ms(uploaded, delivery));
            stage["delivery_to_write"].push_back(ms(delivery, write));
            stage["write_to_text"].push_back(ms(write, *arrived));
            stage["captures_before_write"].push_back(spent(captures, write));
            if (!captures.empty())
                stage["first_capture"].push_back(ms(captures.front().first, captures.front().second));
            stage["route"].push_back(spent(stages.routes, write));
            stage["recheck"].push_back(spent(stages.rechecks, write));
            stage["ax_calls"].push_back(calls.calls);
            stage["ax_ms"].push_back(calls.milliseconds);
            stage["round_trips"].push_back(static_cast<double>(trips));
            stage["captures"].push_back(static_cast<double>(captures.size()));
            if (trace) {
                std::fprintf(stderr,
                             "dictation %zu: stopped %.1f, upload %.1f, delivery %.1f (request to answer and store), "
                             "write %.1f (captures",
                             released.size(), ms(release, stages.stopped), ms(release, uploaded), ms(release, delivery),
                             ms(release, write));
                for (const auto& [from, to] : captures)
                    std::fprintf(stderr, " %.1f@%.1f", ms(from, to), ms(release, from));
                std::fprintf(stderr, "; route %.1f, re-check %.1f), text %.1f ms; %d calls, %llu trips\n",
                             spent(stages.routes, write), spent(stages.rechecks, write), ms(release, *arrived),
                             calls.calls, static_cast<unsigned long long>(trips));
            }
            dictation->waitForEnd();
        }
        state.counters["press_to_recording_ms"] = BenchSupport::percentile(pressed, 0.5);
        state.counters["press_to_recording_p95_ms"] = BenchSupport::percentile(pressed, 0.95);
        state.counters["release_to_text_ms"] = BenchSupport::percentile(released, 0.5);
        state.counters["release_to_text_p95_ms"] = BenchSupport::percentile(released, 0.95);
        // In the figures above too: a user's first dictation counts.
        if (!released.empty())
            state.counters["first_release_to_text_ms"] = released.front();
        for (const auto& [name, values] : stage) {
            state.counters[name] = BenchSupport::percentile(values, 0.5);
            state.counters[name + "_p95"] = BenchSupport::percentile(values, 0.95);
        }
        state.counters["capture_p50_ms"] = BenchSupport::percentile(calls.captureMs, 0.5);
        state.counters["capture_p95_ms"] = BenchSupport::percentile(calls.captureMs, 0.95);
        state.counters["capture_round_trips"] = BenchSupport::percentile(calls.captureTrips, 0.5);
        if (trace)
            for (const auto& [name, tally] : calls.byName)
                std::fprintf(stderr, "%6d %9.1f ms (longest %6.1f)  %s\n", tally.first, tally.second,
                             calls.longest[name], name.c_str());
    }
};

void BM_X11Dictation(benchmark::State& state) {
    TestSupport::DesktopSession session;
    if (!session.ready()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    session.useInThisProcess();
    auto receiver = session.startReceiver(besideMe("gtk3_receiver"));
    if (!receiver->waitForLine("ready")) {
        state.SkipWithError("the receiver did not start");
        return;
    }
    Dictations dictations;
    if (auto why = dictations.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    TestSupport::XTestKeySender keys(session.displayName());
    dictations.run(state, *receiver, [&](bool down) {
        if (down) keys.press(XK_Alt_R);
        else keys.release(XK_Alt_R);
        return true;
    });
}

void BM_XWaylandDictation(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, true, receiver, true);
    if (!sway) return;
    Dictations dictations;
    if (auto why = dictations.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    dictations.run(state, *receiver, [&](bool down) {
        return down ? sway->keyboard().press(KEY_RIGHTALT) : sway->keyboard().release(KEY_RIGHTALT);
    });
}

void BM_SwayDictation(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, false, receiver, true);
    if (!sway) return;
    // sway runs as another user here; the application hears it through a socket of this user's.
    ::setenv("SWAYSOCK", sway->callerSwaySocket().c_str(), 1);
    Dictations dictations;
    if (auto why = dictations.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (!dictations.dictation->hearsSwayBindings() || !bindNopLines(*sway)) {
        state.SkipWithError("no binding events from sway");
        return;
    }
    dictations.run(state, *receiver, [&](bool down) {
        return down ? sway->keyboard().press(KEY_F12) : sway->keyboard().release(KEY_F12);
    });
}

void BM_SwayExecDictation(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, false, receiver, true);
    if (!sway) return;
    Dictations dictations;
    if (auto why = dictations.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The binding's command runs as this user, as a user's own compositor runs it.
    const auto env = sway->environment();
    std::mutex mutex;
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> commands;
    std::vector<Clock::time_point> pressEdges, releaseEdges;
    if (!sway->bindToCaller("F12", [&](bool pressed) {
            std::lock_guard lock(mutex);
            (pressed ? pressEdges : releaseEdges).push_back(Clock::now());
            commands.push_back(std::make_unique<TestSupport::ChildProcess>(
                std::vector<std::string>{besideMe("hushwright-key"), pressed ? "press" : "release"},
                env));
        })) {
        state.SkipWithError("the binding was refused");
        return;
    }
    dictations.run(state, *receiver, [&](bool down) {
        return down ? sway->keyboard().press(KEY_F12) : sway->keyboard().release(KEY_F12);
    });
    sway->stop();  // no edge arrives once the commands' list is gone
    // sway's share of each edge: from the key to the binding's edge in this process, before the command starts.
    std::vector<double> toPressEdge, toReleaseEdge;
    for (std::size_t i = 0; i < std::min(pressEdges.size(), dictations.pressedAt.size()); ++i)
        toPressEdge.push_back(ms(dictations.pressedAt[i], pressEdges[i]));
    for (std::size_t i = 0; i < std::min(releaseEdges.size(), dictations.releasedAt.size()); ++i)
        toReleaseEdge.push_back(ms(dictations.releasedAt[i], releaseEdges[i]));
    state.counters["press_to_edge_ms"] = BenchSupport::percentile(toPressEdge, 0.5);
    state.counters["release_to_edge_ms"] = BenchSupport::percentile(toReleaseEdge, 0.5);
}

BENCHMARK(BM_X11KeyToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XWaylandKeyToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwayBindingToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwayBindingEventToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_X11Dictation)->Iterations(30)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_XWaylandDictation)->Iterations(30)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SwayDictation)->Iterations(30)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SwayExecDictation)->Iterations(30)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
